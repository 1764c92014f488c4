/*
 * Keeps one instance per lock file with flock. TryInstanceLock returns a FileLock owning the
 * locked descriptor, a null pointer when another holder has the lock, or an error when opening or
 * locking fails.
 */
#include "platform/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace velmora::platform {

namespace {
class FileLock : public InstanceLock {
 public:
  explicit FileLock(int fd) : fd_(fd) {}
  ~FileLock() override { ::close(fd_); }  // closing releases the lock

 private:
  int fd_;
};
}  // namespace

Result<std::unique_ptr<InstanceLock>> TryInstanceLock(const std::string& path) {
  // Close-on-exec: a spawned window must not inherit the agent's lock.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return Error::New("open " + path + ": " + std::strerror(errno));
  // Non-blocking, so a held lock is reported at once. An interrupted call is retried.
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int e = errno;
    if (e == EINTR) continue;
    ::close(fd);
    if (e == EWOULDBLOCK) return std::unique_ptr<InstanceLock>();
    return Error::New("flock " + path + ": " + std::strerror(e));
  }
  return std::unique_ptr<InstanceLock>(std::make_unique<FileLock>(fd));
}

}  // namespace velmora::platform
