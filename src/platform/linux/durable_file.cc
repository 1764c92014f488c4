/*
 * Writes files that exist only once finished: GrowingFile creates a new owner-only file, appends
 * whole batches of pieces, reads back written ranges and unlinks the file when destroyed unless
 * Keep was called. WriteNewFile runs the sequence Create, Append, optional Sync, Close, Keep; any
 * failure returns early and the destructor removes the partial file. Append either writes a whole
 * batch or truncates back to where it started, and the length is updated only after a batch
 * succeeds.
 */
#include "platform/durable_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace velmora::platform {

Error WriteNewFile(const std::string& path, const std::vector<std::string_view>& pieces,
                   bool flush_to_disk) {
  // O_EXCL in Create makes this fail if the path already exists.
  ASSIGN_OR_RETURN(std::unique_ptr<GrowingFile> file, GrowingFile::Create(path));
  RETURN_IF_ERROR(file->Append(pieces, flush_to_disk));
  if (flush_to_disk) RETURN_IF_ERROR(file->Sync());
  RETURN_IF_ERROR(file->Close());
  file->Keep();
  return Error();
}

Result<std::unique_ptr<GrowingFile>> GrowingFile::Create(const std::string& path) {
  // O_EXCL means an existing file is never opened or overwritten, and 0600 makes the new file
  // owner-only.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    int e = errno;
    return Error::New("open " + path + ": " + std::strerror(e));
  }
  return std::unique_ptr<GrowingFile>(new GrowingFile(fd, path));
}

GrowingFile::~GrowingFile() {
  if (fd_ >= 0) ::close(fd_);
  // Without Keep the file is removed even after Close, so an unfinished write leaves nothing
  // behind.
  if (!keep_) ::unlink(path_.c_str());
}

Error GrowingFile::Close() {
  // Setting fd_ to -1 first keeps the destructor and any later call from using the descriptor
  // again.
  const int fd = std::exchange(fd_, -1);
  if (fd >= 0 && ::close(fd) != 0) {
    return Error::New("close " + path_ + ": " + std::strerror(errno));
  }
  return Error();
}

Error GrowingFile::Append(const std::vector<std::string_view>& pieces, bool flush_to_disk) {
  if (fd_ < 0) return Error::New("write " + path_ + ": file is closed");
  // 4 << 20 is 4 MiB: the largest size of one pwrite and the stretch size for write-back hints.
  constexpr off_t kWritebackStep = 4 << 20;
  // Writing starts at the committed length; a failed append truncates back to this point.
  const off_t start = Length();
  off_t at = start;
  for (std::string_view piece : pieces) {
    const char* p = piece.data();
    size_t left = piece.size();
    while (left > 0) {
      // For example, a 5 MiB piece is written as 4 MiB at its offset and then 1 MiB; short writes
      // continue from where they stopped.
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
      // Writing back each stretch as soon as it is written lets the disk
      // work while the rest is copied, so a later Sync waits for little.
      if (flush_to_disk && at - queued_ >= kWritebackStep) {
        ::sync_file_range(fd_, queued_, at - queued_, SYNC_FILE_RANGE_WRITE);  // a hint only
        // In the 5 MiB example the hint covers the first 4 MiB; the last 1 MiB is left to Sync.
        queued_ = at;
      }
    }
  }
  // Length moves only after every piece is written, so it never covers part of a batch.
  length_.store(at, std::memory_order_release);
  return Error();
}

Error GrowingFile::ReadAt(int64_t offset, std::span<char> out) const {
  if (fd_ < 0) return Error::New("read " + path_ + ": file is closed");
  // The range must lie within the committed length: with length 10, offset 9 and 2 bytes give 11
  // and fail.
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
    // A read that ends early means the file is shorter than the committed length.
    if (n == 0) return Error::New("read " + path_ + ": unexpected end of file");
    done += static_cast<size_t>(n);
  }
  return Error();
}

Error GrowingFile::Sync() {
  if (fd_ < 0) return Error::New("fsync " + path_ + ": file is closed");
  // fdatasync flushes the data and the metadata needed to read it back, such as the file size.
  if (::fdatasync(fd_) != 0) return Error::New("fsync " + path_ + ": " + std::strerror(errno));
  return Error();
}

}  // namespace velmora::platform
