// The live progress line of a backup or restore on a terminal: one line
// on standard error, rewritten at most five times a second. Off a terminal
// nothing is drawn and only the final summary is printed.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

#include "tavro/upload/progress.h"

namespace tavro::cli {

// Byte count as text: "12.3 MiB".
std::string SizeText(int64_t bytes);

class UploadProgressLine final : public upload::Progress {
 public:
  explicit UploadProgressLine(bool live);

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

 private:
  void Draw(bool force);

  const bool live_;
  const std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  std::atomic<int64_t> files_{0}, cached_files_{0}, hashed_{0}, cached_bytes_{0}, uploaded_{0},
      errors_{0}, estimated_bytes_{0};
  std::mutex mu_;
  std::string current_;
  std::chrono::steady_clock::time_point last_draw_{};
  size_t drawn_width_ = 0;
};

}  // namespace tavro::cli
