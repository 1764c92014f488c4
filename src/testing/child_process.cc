/*
 * Forks test children that are killed when the test process dies, and reaps them into a ChildEnd
 * that records either the exit code or the ending signal.
 */
#include "testing/child_process.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace velmora::testing {

pid_t ForkChild(const std::function<int()>& body) {
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  // The parent gets the child's ID, or -1 when fork fails.
  if (pid != 0) return pid;
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  // Checked after the death signal is armed: if the parent has already gone, the child has a new
  // parent and would never receive the signal.
  if (::getppid() != parent) _exit(127);  // the test ended before the signal was set
  _exit(body());
}

std::string ChildEnd::Text() const {
  if (exited) return "exit status " + std::to_string(code);
  return "signal " + std::to_string(signal);
}

ChildEnd WaitChild(pid_t pid) {
  int status = 0;
  pid_t got;
  // Retries a wait interrupted by a signal.
  do {
    got = ::waitpid(pid, &status, 0);
  } while (got < 0 && errno == EINTR);
  ChildEnd end;
  // Any other result, such as a pid that is not a child, is reported as exit code -1.
  if (got != pid) {
    // Not our child, or already reaped: report it as failed.
    end.exited = true;
    end.code = -1;
    return end;
  }
  if (WIFEXITED(status)) {
    end.exited = true;
    end.code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    end.signal = WTERMSIG(status);
  }
  return end;
}

ChildEnd KillChild(pid_t pid) {
  ::kill(pid, SIGKILL);
  return WaitChild(pid);
}

}  // namespace velmora::testing
