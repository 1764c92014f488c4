// Context carries cancellation and a deadline through long operations.
// Derived contexts end when their parent ends; cancelling a child never
// touches the parent. Copies share state, so a Context is passed by value.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <stop_token>
#include <utility>

#include "common/error.h"

namespace velmora {

inline constexpr ErrorKind kCanceled{"context canceled"};
inline constexpr ErrorKind kDeadlineExceeded{"context deadline exceeded"};

class Context {
 public:
  using Clock = std::chrono::steady_clock;
  using CancelFunc = std::function<void()>;

  // A context that never ends.
  static Context Background();
  Context() : Context(Background()) {}

  // A child that ends when `cancel` is called or the parent ends.
  std::pair<Context, CancelFunc> WithCancel() const;
  // A child that also ends at `deadline` (or the parent's, if earlier).
  std::pair<Context, CancelFunc> WithDeadline(Clock::time_point deadline) const;
  std::pair<Context, CancelFunc> WithTimeout(Clock::duration timeout) const;

  // Success while the context lives; kCanceled or kDeadlineExceeded after.
  Error Err() const;
  bool Done() const { return Err().failed(); }

  bool HasDeadline() const;
  Clock::time_point Deadline() const;  // max() when none

  // Sleeps for `d` or until the context ends; returns Err() at wake-up.
  Error SleepFor(Clock::duration d) const;

  // Waits on `cv` (with `lock` held) until `ready()` holds or the context
  // ends, whichever comes first; success means `ready()` held. Wakes at once
  // on cancellation and at the deadline without polling. Queues, semaphores
  // and pools wait through this, so a cancelled caller never stays blocked.
  template <class Lock, class Pred>
  Error Wait(std::condition_variable_any& cv, Lock& lock, Pred ready) const {
    bool got = HasDeadline() ? cv.wait_until(lock, StopToken(), Deadline(), ready)
                             : cv.wait(lock, StopToken(), ready);
    if (got) return Error();
    Error e = Err();
    return e.failed() ? e : Error::New(kCanceled);
  }

  // Requested when the context ends by cancellation or by a deadline that
  // Err() or a wait has seen; std::stop_callback on it runs code at the end
  // and its destructor waits for a running callback.
  std::stop_token StopToken() const;

  struct State;

 private:
  explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::pair<Context, CancelFunc> Derive(Clock::time_point deadline) const;
  std::shared_ptr<State> s_;
};

}  // namespace velmora
