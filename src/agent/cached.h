// A value that is slow to read (a D-Bus round trip) and changes rarely,
// re-read at most once per `ttl`. Thread-safe; concurrent readers of a stale
// value wait for one refresh instead of starting several.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>

namespace velmora::agent {

template <typename T>
class Cached {
 public:
  using Clock = std::chrono::steady_clock;

  Cached(std::chrono::milliseconds ttl, std::function<T()> fetch)
      : ttl_(ttl), fetch_(std::move(fetch)) {}

  T Get() {
    std::lock_guard lock(mu_);
    auto now = Clock::now();
    if (!value_ || now - read_at_ >= ttl_) {
      value_ = fetch_();
      read_at_ = now;
    }
    return *value_;
  }

  // Replaces the value when the caller knows it changed (it wrote it).
  void Set(T value) {
    std::lock_guard lock(mu_);
    value_ = std::move(value);
    read_at_ = Clock::now();
  }

 private:
  std::mutex mu_;
  const std::chrono::milliseconds ttl_;
  const std::function<T()> fetch_;
  std::optional<T> value_;
  Clock::time_point read_at_;
};

}  // namespace velmora::agent
