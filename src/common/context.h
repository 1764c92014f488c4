// Context carries cancellation and a deadline through long operations.
// Derived contexts end when their parent ends; cancelling a child never
// touches the parent. Copies share state, so a Context is passed by value.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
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

  // Runs `fn` once when the context ends (at once if it has ended). The
  // callback runs on the cancelling thread; it must be quick and must not
  // cancel this context. Returns a handle that unregisters on destruction.
  class Registration;
  Registration OnDone(std::function<void()> fn) const;

  struct State;

 private:
  explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::pair<Context, CancelFunc> Derive(Clock::time_point deadline) const;
  std::shared_ptr<State> s_;
};

class Context::Registration {
 public:
  Registration() = default;
  Registration(Registration&&) = default;
  Registration& operator=(Registration&&) = default;
  ~Registration();
  Registration(std::weak_ptr<State> s, uint64_t id) : s_(std::move(s)), id_(id) {}

 private:
  std::weak_ptr<State> s_;
  uint64_t id_ = 0;
};

}  // namespace velmora
