// Live counters of one backup run. The engine's upload tasks update them
// with atomic operations; the agent reads single atomic loads without locks.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace velmora::agent {

class Progress {
 public:
  std::atomic<int64_t> files{0};
  std::atomic<int64_t> cached{0};
  std::atomic<int64_t> hashed{0};
  std::atomic<int64_t> uploaded{0};
  std::atomic<int64_t> errors{0};
  std::atomic<int64_t> est_files{0};
  std::atomic<int64_t> est_bytes{0};

  void SetCurrent(std::string path) {
    std::lock_guard lock(mu_);
    current_ = std::move(path);
  }
  std::string Current() const {
    std::lock_guard lock(mu_);
    return current_;
  }
  // Keeps at most kMaxErrors texts; the counter still counts every error.
  void AddError(std::string text) {
    errors.fetch_add(1, std::memory_order_relaxed);
    std::lock_guard lock(mu_);
    if (err_list_.size() < kMaxErrors) err_list_.push_back(std::move(text));
  }
  std::vector<std::string> ErrorList() const {
    std::lock_guard lock(mu_);
    return err_list_;
  }
  // The kept texts, and a last line telling how many more there were.
  std::vector<std::string> ErrorListWithRest() const {
    std::vector<std::string> out = ErrorList();
    const int64_t rest = errors.load(std::memory_order_relaxed) - static_cast<int64_t>(out.size());
    if (rest > 0) out.push_back("ve " + std::to_string(rest) + " hata daha");
    return out;
  }

  static constexpr size_t kMaxErrors = 20;

 private:
  mutable std::mutex mu_;
  std::string current_;
  std::vector<std::string> err_list_;
};

}  // namespace velmora::agent
