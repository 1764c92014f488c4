/*
 * Forwards the engine's upload callbacks to a job's agent::Progress, so calls from many upload
 * tasks need no lock. Counts and sizes are relaxed atomic stores or additions, each file error
 * goes to AddError with its path, and the current path is throttled.
 */
#include "adapter/backup_progress.h"

#include <string>

namespace velmora::adapter {

void BackupProgress::EstimatedDataSize(int64_t files, int64_t bytes) {
  out_.est_files.store(files, std::memory_order_relaxed);
  out_.est_bytes.store(bytes, std::memory_order_relaxed);
}

// A last of 0 means no update yet, so the first call goes through; with kCurrentEvery at 100 ms, a
// call 50 ms after the last update returns at once.
void BackupProgress::HashingFile(std::string_view path) {
  const int64_t now = std::chrono::steady_clock::now().time_since_epoch().count();
  int64_t last = last_current_.load(std::memory_order_relaxed);
  const int64_t every = std::chrono::nanoseconds(kCurrentEvery).count();
  if (last != 0 && now - last < every) return;
  // One task of the many wins each slot.
  if (!last_current_.compare_exchange_strong(last, now, std::memory_order_relaxed)) return;
  out_.SetCurrent(std::string(path));
}

void BackupProgress::HashedBytes(int64_t n) { out_.hashed.fetch_add(n, std::memory_order_relaxed); }

void BackupProgress::CachedFile(std::string_view, int64_t size) {
  out_.cached.fetch_add(size, std::memory_order_relaxed);
}

void BackupProgress::FinishedFile(std::string_view, const velmora::Error&) {
  out_.files.fetch_add(1, std::memory_order_relaxed);
}

void BackupProgress::Error(std::string_view path, const velmora::Error& err, bool) {
  out_.AddError(std::string(path) + ": " + err.text());
}

}  // namespace velmora::adapter
