// A thread-safe free list of reusable codec states. States are created by a
// factory when the list is empty, reset before every reuse, and returned when
// the lease ends. A state whose reset fails is dropped, never handed out.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace tavro::compression {

template <typename T>
class Pool {
 public:
  // `create` returns null when the state cannot be made (out of memory);
  // `reset` returns false when the state is unusable.
  using Create = std::function<std::unique_ptr<T>()>;
  using Reset = std::function<bool(T&)>;

  class Lease {
   public:
    Lease() = default;
    Lease(Pool* pool, std::unique_ptr<T> item) : pool_(pool), item_(std::move(item)) {}
    Lease(Lease&& other) noexcept = default;
    Lease& operator=(Lease&& other) noexcept {
      Release();
      pool_ = other.pool_;
      item_ = std::move(other.item_);
      return *this;
    }
    ~Lease() { Release(); }

    explicit operator bool() const { return item_ != nullptr; }
    T* get() const { return item_.get(); }
    T* operator->() const { return item_.get(); }
    T& operator*() const { return *item_; }
    // The state is not returned to the pool (after a failure that may have
    // left it inconsistent).
    void Discard() { item_.reset(); }

   private:
    void Release() {
      if (item_ && pool_) pool_->Put(std::move(item_));
    }
    Pool* pool_ = nullptr;
    std::unique_ptr<T> item_;
  };

  Pool(Create create, Reset reset, size_t max_idle = 32)
      : create_(std::move(create)), reset_(std::move(reset)), max_idle_(max_idle) {}
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // A reset state, or an empty lease when a new one could not be created.
  Lease Acquire() {
    for (;;) {
      std::unique_ptr<T> item;
      {
        std::lock_guard<std::mutex> lock(mu_);
        if (idle_.empty()) break;
        item = std::move(idle_.back());
        idle_.pop_back();
      }
      if (!reset_ || reset_(*item)) return Lease(this, std::move(item));
    }
    return Lease(this, create_());
  }

  size_t IdleForTesting() {
    std::lock_guard<std::mutex> lock(mu_);
    return idle_.size();
  }

 private:
  void Put(std::unique_ptr<T> item) {
    std::lock_guard<std::mutex> lock(mu_);
    if (idle_.size() < max_idle_) idle_.push_back(std::move(item));
  }

  Create create_;
  Reset reset_;
  size_t max_idle_;
  std::mutex mu_;
  std::vector<std::unique_ptr<T>> idle_;
};

}  // namespace tavro::compression
