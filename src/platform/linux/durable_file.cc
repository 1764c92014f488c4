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

Result<std::unique_ptr<GrowingFile>> GrowingFile::Create(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    int e = errno;
    return Error::New("open " + path + ": " + std::strerror(e));
  }
  return std::unique_ptr<GrowingFile>(new GrowingFile(fd, path));
}

GrowingFile::~GrowingFile() {
  ::close(fd_);
  if (!keep_) ::unlink(path_.c_str());
}

Error GrowingFile::Append(const std::vector<std::string_view>& pieces, bool flush_to_disk) {
  constexpr off_t kWritebackStep = 4 << 20;
  const off_t start = Length();
  off_t at = start;
  for (std::string_view piece : pieces) {
    const char* p = piece.data();
    size_t left = piece.size();
    while (left > 0) {
      ssize_t n = ::pwrite(fd_, p, std::min<size_t>(left, kWritebackStep), at);
      if (n < 0) {
        if (errno == EINTR) continue;
        int e = errno;
        // All or nothing: a retried append must not find half of this one.
        if (::ftruncate(fd_, start) != 0) {
          return Error::New("write " + path_ + ": " + std::strerror(e) +
                            " (and cutting it back failed: " + std::strerror(errno) + ")");
        }
        return Error::New("write " + path_ + ": " + std::strerror(e));
      }
      p += n;
      left -= static_cast<size_t>(n);
      at += n;
    }
  }
  length_.store(at, std::memory_order_release);
  if (flush_to_disk && at - queued_ >= kWritebackStep) {
    ::sync_file_range(fd_, queued_, at - queued_, SYNC_FILE_RANGE_WRITE);  // a hint only
    queued_ = at;
  }
  return Error();
}

Error GrowingFile::ReadAt(int64_t offset, std::span<char> out) const {
  if (offset < 0 || offset + static_cast<int64_t>(out.size()) > Length()) {
    return Error::New("read " + path_ + ": range beyond the written length");
  }
  size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::pread(fd_, out.data() + done, out.size() - done,
                        static_cast<off_t>(offset + static_cast<int64_t>(done)));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::New("read " + path_ + ": " + std::strerror(errno));
    }
    if (n == 0) return Error::New("read " + path_ + ": unexpected end of file");
    done += static_cast<size_t>(n);
  }
  return Error();
}

Error GrowingFile::Sync() {
  if (::fdatasync(fd_) != 0) return Error::New("fsync " + path_ + ": " + std::strerror(errno));
  return Error();
}

}  // namespace velmora::platform
