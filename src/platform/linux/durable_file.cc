#include "platform/durable_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace velmora::platform {

namespace {
Error Fail(const char* what, const std::string& path, int fd) {
  int e = errno;
  if (fd >= 0) ::close(fd);
  ::unlink(path.c_str());
  return Error::New(std::string(what) + " " + path + ": " + std::strerror(e));
}
}  // namespace

Error WriteNewFile(const std::string& path, const std::vector<std::string_view>& pieces,
                   bool flush_to_disk) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    int e = errno;
    return Error::New("open " + path + ": " + std::strerror(e));
  }
  // Writing back each stretch as soon as it is written lets the disk work
  // while the rest is copied, so the final flush waits for little.
  constexpr off_t kWritebackStep = 4 << 20;
  off_t written = 0, queued = 0;
  for (std::string_view piece : pieces) {
    const char* p = piece.data();
    size_t left = piece.size();
    while (left > 0) {
      ssize_t n = ::write(fd, p, std::min<size_t>(left, kWritebackStep));
      if (n < 0) {
        if (errno == EINTR) continue;
        return Fail("write", path, fd);
      }
      p += n;
      left -= static_cast<size_t>(n);
      written += n;
      if (flush_to_disk && written - queued >= kWritebackStep) {
        ::sync_file_range(fd, queued, written - queued, SYNC_FILE_RANGE_WRITE);  // a hint only
        queued = written;
      }
    }
  }
  if (flush_to_disk && ::fdatasync(fd) != 0) return Fail("fsync", path, fd);
  if (::close(fd) != 0) return Fail("close", path, -1);
  return Error();
}

}  // namespace velmora::platform
