#include "platform/termination.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace velmora::platform {
namespace {

using namespace std::chrono_literals;

// Runs `body` in a child process with a thread that still takes the
// termination signals, as a library's thread started before main does, and
// returns the child's wait status.
int RunInChildWithEarlyThread(void (*body)()) {
  pid_t pid = ::fork();
  if (pid == 0) {
    // Never joined: the child ends with _exit, before its destructor.
    std::thread early([] { std::this_thread::sleep_for(10s); });
    body();
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return status;
}

TEST(TerminationWatch, RequestsReachTheWatchEvenThroughAnUnmaskedThread) {
  int status = RunInChildWithEarlyThread([] {
    std::atomic<int> seen{0};
    auto watch = WatchTermination([&] { seen++; });
    if (watch.failed()) ::_exit(3);
    ::kill(::getpid(), SIGTERM);
    for (int i = 0; i < 500 && seen == 0; i++) std::this_thread::sleep_for(10ms);
    ::_exit(seen == 1 ? 0 : 4);
  });
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(TerminationWatch, AfterTheWatchEndsARequestEndsTheProcess) {
  int status = RunInChildWithEarlyThread([] {
    {
      auto watch = WatchTermination([] {});
      if (watch.failed()) ::_exit(3);
    }
    ::kill(::getpid(), SIGTERM);
    std::this_thread::sleep_for(5s);
    ::_exit(0);  // the request was lost
  });
  ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << WEXITSTATUS(status);
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
}

}  // namespace
}  // namespace velmora::platform
