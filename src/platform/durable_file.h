// Writing a new file, durably or not, for stores that move it into place
// afterwards.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/result.h"

namespace velmora::platform {

// Creates `path`, which must not exist yet, owner-only (0600), writes the
// pieces in order, flushes the data to disk when `flush_to_disk` and closes
// it. On any failure the partial file is removed. The caller renames it
// into place.
Error WriteNewFile(const std::string& path, const std::vector<std::string_view>& pieces,
                   bool flush_to_disk);

// A new file written by appending while it can be read back, for stores
// that move it into place once complete. Owner-only (0600). Removed when
// destroyed unless Keep() was called. Reads may run alongside one appender.
class GrowingFile {
 public:
  // `path` must not exist yet.
  static Result<std::unique_ptr<GrowingFile>> Create(const std::string& path);
  ~GrowingFile();
  GrowingFile(const GrowingFile&) = delete;
  GrowingFile& operator=(const GrowingFile&) = delete;

  // Appends the pieces in order; on failure the file is cut back to its
  // former length, so it holds either all of them or none. With
  // `flush_to_disk` the written stretches are handed to the disk as they
  // fill, so that a later Sync waits for little.
  Error Append(const std::vector<std::string_view>& pieces, bool flush_to_disk);
  // Fills `out` from `offset`; reading past the appended bytes is an error.
  Error ReadAt(int64_t offset, std::span<char> out) const;
  // Returns once the appended data is on disk.
  Error Sync();
  // Closes the file, reporting what closing found (a network file system
  // may report a failed write only then); it can no longer be read or
  // appended to. Not while other calls run.
  Error Close();
  int64_t Length() const { return length_.load(std::memory_order_acquire); }
  const std::string& path() const { return path_; }
  // The file has been moved into place (or is otherwise wanted): the
  // destructor only closes it.
  void Keep() { keep_ = true; }

 private:
  GrowingFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}

  int fd_;  // -1 once closed
  const std::string path_;
  std::atomic<int64_t> length_{0};
  int64_t queued_ = 0;  // bytes handed to the disk so far (appender only)
  bool keep_ = false;
};

}  // namespace velmora::platform
