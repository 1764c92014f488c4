// A pool of reusable objects (hash states, cipher contexts, codec states):
// take one, use it, give it back. Objects come from `make` when none is
// idle; an idle one is passed through `reset` before it is handed out again
// and dropped when that fails, so a broken state is never reused. Objects
// beyond `max_idle` are destroyed on return, so a burst of threads does not
// pin memory. Safe from many threads.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace velmora {

template <typename T, typename Deleter = std::default_delete<T>>
class ObjectPool {
 public:
  using Ptr = std::unique_ptr<T, Deleter>;
  // Returns null when the object cannot be made (out of memory).
  using Make = std::function<Ptr()>;
  // Returns false when the object is unusable; none means nothing to reset.
  using Reset = std::function<bool(T&)>;

  // Holds a taken object and gives it back on destruction.
  class Lease {
   public:
    Lease() = default;
    Lease(ObjectPool* pool, Ptr object) : pool_(pool), object_(std::move(object)) {}
    Lease(Lease&&) noexcept = default;
    Lease& operator=(Lease&& other) noexcept {
      Release();
      pool_ = other.pool_;
      object_ = std::move(other.object_);
      return *this;
    }
    ~Lease() { Release(); }
    T* get() const { return object_.get(); }
    T* operator->() const { return object_.get(); }
    T& operator*() const { return *object_; }
    explicit operator bool() const { return object_ != nullptr; }
    // Drops the object instead of returning it (after a failure left it in
    // an unknown state).
    void Discard() { object_.reset(); }

   private:
    void Release() {
      if (object_ && pool_) pool_->Give(std::move(object_));
    }
    ObjectPool* pool_ = nullptr;
    Ptr object_;
  };

  explicit ObjectPool(Make make, Reset reset = nullptr, size_t max_idle = 64)
      : make_(std::move(make)), reset_(std::move(reset)), max_idle_(max_idle) {}
  ObjectPool(const ObjectPool&) = delete;
  ObjectPool& operator=(const ObjectPool&) = delete;

  // A reset idle object, or a new one; the lease is empty when `make`
  // returned null.
  Lease Take() {
    for (;;) {
      Ptr p;
      {
        std::lock_guard<std::mutex> lock(mu_);
        if (idle_.empty()) break;
        p = std::move(idle_.back());
        idle_.pop_back();
      }
      if (!reset_ || reset_(*p)) return Lease(this, std::move(p));
    }
    return Lease(this, make_());
  }

  size_t IdleForTesting() {
    std::lock_guard<std::mutex> lock(mu_);
    return idle_.size();
  }

 private:
  void Give(Ptr object) {
    std::lock_guard<std::mutex> lock(mu_);
    if (idle_.size() < max_idle_) idle_.push_back(std::move(object));
  }

  const Make make_;
  const Reset reset_;
  const size_t max_idle_;
  std::mutex mu_;
  std::vector<Ptr> idle_;
};

}  // namespace velmora
