// Test support: work run in a process forked from the test, for tests of
// what another client leaves behind, or one killed part way. The child
// dies with the test process, so a failing test leaves none running.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>

namespace velmora::testing {

// Forks; the child runs `body` and ends with its return value as exit
// status, through _exit: no destructor or exit handler of the copied test
// state runs there. Returns the child's ID (-1 when fork fails).
// REQUIRES: no other thread of this process holds a lock `body` needs
// (only the calling thread is copied), so fork before opening anything
// that keeps threads, or after closing it.
pid_t ForkChild(const std::function<int()>& body);

// How a child ended.
struct ChildEnd {
  bool exited = false;  // ended on its own, with `code`
  int code = 0;
  int signal = 0;  // ended by this signal

  bool Succeeded() const { return exited && code == 0; }
  bool Killed() const { return signal != 0; }
  // "exit status 3", "signal 9".
  std::string Text() const;
};

// Waits until `pid` ends.
ChildEnd WaitChild(pid_t pid);
// Sends SIGKILL to `pid` and waits until it ends (it may have ended on its
// own before the signal arrived).
ChildEnd KillChild(pid_t pid);

}  // namespace velmora::testing
