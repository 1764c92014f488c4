#include "platform/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "common/strings.h"

namespace velmora::platform {

namespace {

// Only async-signal-safe calls from here on: the forked child of a
// multi-threaded process may not allocate or take locks.

void WriteErrno(int fd, int err) {
  while (::write(fd, &err, sizeof err) < 0 && errno == EINTR) {
  }
}

void CloseFrom(int first) {
#ifdef SYS_close_range
  if (::syscall(SYS_close_range, first, ~0U, 0) == 0) return;
#endif
  // Kernels without close_range: close every descriptor the limit allows.
  long max = ::sysconf(_SC_OPEN_MAX);
  if (max < 0 || max > 1 << 20) max = 1 << 20;
  for (int fd = first; fd < max; ++fd) ::close(fd);
}

// Runs in the grandchild: standard streams on /dev/null, every other
// descriptor closed except the exec-error pipe (fd 3, closed by exec),
// default signal handling, then exec.
[[noreturn]] void ExecChild(int error_fd, const char* program, char* const argv[]) {
  int report = ::fcntl(error_fd, F_DUPFD_CLOEXEC, 3);
  if (report < 0) _exit(127);
  int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null_fd < 0) {
    WriteErrno(report, errno);
    _exit(127);
  }
  for (int fd = 0; fd <= 2; ++fd) {
    if (null_fd != fd && ::dup2(null_fd, fd) < 0) {
      WriteErrno(report, errno);
      _exit(127);
    }
    ::fcntl(fd, F_SETFD, 0);
  }
  if (report != 3) {
    ::dup2(report, 3);
    report = 3;
  }
  ::fcntl(report, F_SETFD, FD_CLOEXEC);
  CloseFrom(4);

  // Ignored signals and the blocked mask survive exec; the child starts clean.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);

  ::execv(program, argv);
  WriteErrno(report, errno);
  _exit(127);
}

}  // namespace

Result<std::string> ExecutablePath() {
  char buf[PATH_MAX + 1];
  ssize_t n = ::readlink("/proc/self/exe", buf, PATH_MAX);
  if (n < 0) return Error::New(StrCat("çalışan programın yolu bulunamadı: ", std::strerror(errno)));
  return std::string(buf, static_cast<size_t>(n));
}

int CurrentProcessId() { return static_cast<int>(::getpid()); }

// Double fork: the middle process starts a new session, forks the program
// and exits at once; we reap it, and the program, orphaned, is adopted by
// init (or the nearest subreaper), which reaps it when it ends. It is not a
// session leader, so it can never acquire a controlling terminal.
Error SpawnDetached(const std::string& program, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
    return Error::New(StrCat("süreç başlatılamadı: pipe: ", std::strerror(errno)));
  }
  pid_t middle = ::fork();
  if (middle < 0) {
    int e = errno;
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    return Error::New(StrCat("süreç başlatılamadı: fork: ", std::strerror(e)));
  }
  if (middle == 0) {
    ::close(pipe_fds[0]);
    ::setsid();
    pid_t child = ::fork();
    if (child < 0) {
      WriteErrno(pipe_fds[1], errno);
      _exit(1);
    }
    if (child == 0) ExecChild(pipe_fds[1], program.c_str(), argv.data());
    _exit(0);
  }
  ::close(pipe_fds[1]);
  int status = 0;
  while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
  }
  // The pipe closes at a successful exec (close-on-exec) or carries errno.
  int child_errno = 0;
  ssize_t n;
  do {
    n = ::read(pipe_fds[0], &child_errno, sizeof child_errno);
  } while (n < 0 && errno == EINTR);
  ::close(pipe_fds[0]);
  if (n == static_cast<ssize_t>(sizeof child_errno)) {
    return Error::New(StrCat("süreç başlatılamadı: ", program, ": ", std::strerror(child_errno)));
  }
  return Error();
}

}  // namespace velmora::platform
