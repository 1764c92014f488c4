// The live progress line of a backup or restore on a terminal: one line
// on standard error, rewritten at most five times a second. Off a terminal
// nothing is drawn and only the final summary is printed. Entries that fail
// are named on lines of their own either way.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "tavro/upload/progress.h"

namespace tavro::cli {

// Byte count as text: "12.3 MiB".
std::string SizeText(int64_t bytes);

// The entries of a backup or restore that failed, each named on a line of
// its own as it fails, up to a limit: thousands of failures would bury the
// summary. Safe to call from any task.
class FailureLines {
 public:
  explicit FailureLines(int64_t limit = 100) : limit_(limit) {}

  // Counts a failure. Returns "WHAT: PATH: REASON\n" for the first `limit`
  // failures, nothing after.
  std::optional<std::string> Line(std::string_view what, std::string_view path,
                                  const velmora::Error& err);
  // "... and N more\n" for the failures that got no line; "" when all did.
  std::string Rest() const;

 private:
  const int64_t limit_;
  std::atomic<int64_t> count_{0};
};

class UploadProgressLine final : public upload::Progress {
 public:
  // `source`: the folder backed up, before the paths of failed entries.
  UploadProgressLine(bool live, std::string source);

  bool Enabled() const override { return live_; }
  void EstimatedDataSize(int64_t files, int64_t bytes) override;
  void HashingFile(std::string_view path) override;
  void HashedBytes(int64_t n) override;
  void CachedFile(std::string_view path, int64_t size) override;
  void FinishedFile(std::string_view path, const velmora::Error& err) override;
  void Error(std::string_view path, const velmora::Error& err, bool is_ignored) override;
  // Pack and index bytes that reached the storage.
  void Uploaded(int64_t n);

  // Ends the live line.
  void Finish();

  int64_t hashed_bytes() const { return hashed_; }
  int64_t cached_bytes() const { return cached_bytes_; }
  int64_t uploaded_bytes() const { return uploaded_; }
  const FailureLines& failures() const { return failures_; }

 private:
  void Draw(bool force);

  const bool live_;
  const std::string source_;
  FailureLines failures_;
  const std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  std::atomic<int64_t> files_{0}, cached_files_{0}, hashed_{0}, cached_bytes_{0}, uploaded_{0},
      errors_{0}, estimated_bytes_{0};
  std::mutex mu_;
  std::string current_;
  std::chrono::steady_clock::time_point last_draw_{};
  size_t drawn_width_ = 0;
};

}  // namespace tavro::cli
