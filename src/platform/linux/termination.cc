#include "platform/termination.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

namespace velmora::platform {

namespace {

// Where the handler forwards a request that reached a thread which still
// takes the signals: one a library started before main (WebKit's allocator
// does), which no mask set later reaches. -1 while nobody watches.
std::atomic<int> g_forward_fd{-1};

void ForwardSignal(int) {
  int saved = errno;
  int fd = g_forward_fd.load();
  uint64_t one = 1;
  if (fd >= 0) [[maybe_unused]]
    ssize_t n = ::write(fd, &one, sizeof one);
  errno = saved;
}

class SignalWatch : public TerminationWatch {
 public:
  SignalWatch(int signal_fd, int forward_fd, int wake_fd, std::function<void()> fn)
      : signal_fd_(signal_fd), forward_fd_(forward_fd), wake_fd_(wake_fd), fn_(std::move(fn)) {
    thread_ = std::thread([this] { Loop(); });
  }
  ~SignalWatch() override {
    // A request after the watch ends takes the default action again (the
    // process ends) rather than vanishing into a handler nobody reads.
    struct sigaction dfl = {};
    dfl.sa_handler = SIG_DFL;
    for (int s : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(s, &dfl, nullptr);
    g_forward_fd = -1;
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_fd_, &one, sizeof one);
    thread_.join();
    ::close(signal_fd_);
    ::close(forward_fd_);
    ::close(wake_fd_);
  }

 private:
  void Loop() {
    for (;;) {
      pollfd fds[3] = {{signal_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}, {forward_fd_, POLLIN, 0}};
      if (::poll(fds, 3, -1) < 0) continue;
      if (fds[1].revents) return;
      signalfd_siginfo info;
      if (fds[0].revents && ::read(signal_fd_, &info, sizeof info) == sizeof info) fn_();
      uint64_t count = 0;
      if (fds[2].revents && ::read(forward_fd_, &count, sizeof count) == sizeof count) {
        for (uint64_t i = 0; i < count; ++i) fn_();
      }
    }
  }

  const int signal_fd_, forward_fd_, wake_fd_;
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
  int ffd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wfd < 0 || ffd < 0) {
    int e = errno;
    ::close(sfd);
    if (wfd >= 0) ::close(wfd);
    if (ffd >= 0) ::close(ffd);
    return Error::New(std::string("eventfd: ") + std::strerror(e));
  }
  g_forward_fd = ffd;
  struct sigaction sa = {};
  sa.sa_handler = ForwardSignal;
  sa.sa_flags = SA_RESTART;
  sigfillset(&sa.sa_mask);
  for (int s : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(s, &sa, nullptr);
  return std::unique_ptr<TerminationWatch>(
      std::make_unique<SignalWatch>(sfd, ffd, wfd, std::move(on_request)));
}

}  // namespace velmora::platform
