// A pool of reusable objects (hash states, cipher contexts, codec states):
// take one, use it, give it back; the taker resets it before use. Objects
// beyond `max_idle` are destroyed on return, so a burst of threads does not
// pin memory. Safe from many threads.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace velmora {

template <typename T, typename Deleter = std::default_delete<T>>
class ObjectPool {
 public:
  using Ptr = std::unique_ptr<T, Deleter>;

  // Holds a taken object and gives it back on destruction.
  class Lease {
   public:
    Lease(ObjectPool* pool, Ptr object) : pool_(pool), object_(std::move(object)) {}
    Lease(Lease&&) = default;
    Lease& operator=(Lease&&) = delete;
    ~Lease() {
      if (object_) pool_->Give(std::move(object_));
    }
    T* get() const { return object_.get(); }
    T* operator->() const { return object_.get(); }
    T& operator*() const { return *object_; }
    explicit operator bool() const { return object_ != nullptr; }
    // Drops the object instead of returning it (after a failure left it in
    // an unknown state).
    void Discard() { object_.reset(); }

   private:
    ObjectPool* pool_;
    Ptr object_;
  };

  explicit ObjectPool(size_t max_idle = 64) : max_idle_(max_idle) {}
  ObjectPool(const ObjectPool&) = delete;
  ObjectPool& operator=(const ObjectPool&) = delete;

  // An idle object, or one made by `make()` (a callable returning Ptr) when
  // none is idle. The lease is empty when `make()` returned null.
  template <typename Make>
  Lease Take(Make&& make) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (!idle_.empty()) {
        Ptr p = std::move(idle_.back());
        idle_.pop_back();
        return Lease(this, std::move(p));
      }
    }
    return Lease(this, make());
  }

  void Give(Ptr object) {
    std::lock_guard<std::mutex> lock(mu_);
    if (idle_.size() < max_idle_) idle_.push_back(std::move(object));
  }

  size_t IdleForTesting() {
    std::lock_guard<std::mutex> lock(mu_);
    return idle_.size();
  }

 private:
  const size_t max_idle_;
  std::mutex mu_;
  std::vector<Ptr> idle_;
};

}  // namespace velmora
