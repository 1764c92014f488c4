// The engine's upload progress, passed on to a backup job's live counters.
// Counters go through at once (atomic additions); the path being hashed,
// which takes a lock, at most ten times a second.
#pragma once

#include <atomic>
#include <chrono>
#include <string_view>

#include "agent/progress.h"
#include "tavro/upload/progress.h"

namespace velmora::adapter {

class BackupProgress final : public tavro::upload::Progress {
 public:
  explicit BackupProgress(agent::Progress& out) : out_(out) {}

  bool Enabled() const override { return true; }
  void EstimatedDataSize(int64_t files, int64_t bytes) override;
  void HashingFile(std::string_view path) override;
  void HashedBytes(int64_t n) override;
  void CachedFile(std::string_view path, int64_t size) override;
  void FinishedFile(std::string_view path, const velmora::Error& err) override;
  void Error(std::string_view path, const velmora::Error& err, bool is_ignored) override;

  static constexpr std::chrono::milliseconds kCurrentEvery{100};

 private:
  agent::Progress& out_;
  // Steady-clock nanoseconds of the last `current` update.
  std::atomic<int64_t> last_current_{0};
};

}  // namespace velmora::adapter
