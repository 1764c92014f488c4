#include "platform/termination.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

namespace velmora::platform {

namespace {

class SignalWatch : public TerminationWatch {
 public:
  SignalWatch(int signal_fd, int wake_fd, std::function<void()> fn)
      : signal_fd_(signal_fd), wake_fd_(wake_fd), fn_(std::move(fn)) {
    thread_ = std::thread([this] { Loop(); });
  }
  ~SignalWatch() override {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_fd_, &one, sizeof one);
    thread_.join();
    ::close(signal_fd_);
    ::close(wake_fd_);
  }

 private:
  void Loop() {
    for (;;) {
      pollfd fds[2] = {{signal_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) continue;
      if (fds[1].revents) return;
      signalfd_siginfo info;
      if (::read(signal_fd_, &info, sizeof info) == sizeof info) fn_();
    }
  }

  const int signal_fd_, wake_fd_;
  const std::function<void()> fn_;
  std::thread thread_;
};

}  // namespace

Result<std::unique_ptr<TerminationWatch>> WatchTermination(std::function<void()> on_request) {
  sigset_t set;
  sigemptyset(&set);
  for (int s : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&set, s);
  // Blocked here, inherited by every thread started later, so the signals
  // wait in the signalfd instead of ending the process.
  if (int e = ::pthread_sigmask(SIG_BLOCK, &set, nullptr); e != 0) {
    return Error::New(std::string("pthread_sigmask: ") + std::strerror(e));
  }
  int sfd = ::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
  if (sfd < 0) return Error::New(std::string("signalfd: ") + std::strerror(errno));
  int wfd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wfd < 0) {
    int e = errno;
    ::close(sfd);
    return Error::New(std::string("eventfd: ") + std::strerror(e));
  }
  return std::unique_ptr<TerminationWatch>(
      std::make_unique<SignalWatch>(sfd, wfd, std::move(on_request)));
}

}  // namespace velmora::platform
