// The time seam of the wrappers: the retry loop and the throttler read the
// time and sleep through a Clock so that tests can run them on fake time.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.h"

namespace tavro::blob {

class Clock {
 public:
  using Duration = std::chrono::nanoseconds;
  using TimePoint = std::chrono::steady_clock::time_point;
  virtual ~Clock() = default;
  virtual TimePoint Now() = 0;
  // Sleeps for `d` or until `ctx` ends; returns ctx.Err() at wake-up.
  virtual velmora::Error SleepFor(const velmora::Context& ctx, Duration d) = 0;
};

// The steady clock and real sleeps. Thread-safe.
Clock* RealClock();

// Fake time for tests: SleepFor advances the time at once and records the
// sleep. Thread-safe.
class FakeClock : public Clock {
 public:
  TimePoint Now() override;
  velmora::Error SleepFor(const velmora::Context& ctx, Duration d) override;
  void Advance(Duration d);
  std::vector<Duration> Sleeps();
  Duration TotalSlept();

 private:
  std::mutex mu_;
  TimePoint now_{std::chrono::hours(1)};
  std::vector<Duration> sleeps_;
};

// Receives debug log lines; may be empty (lines are dropped).
using DebugLog = std::function<void(std::string_view line)>;

}  // namespace tavro::blob
