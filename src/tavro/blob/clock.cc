/*
 * Provides the real clock, which reads steady_clock and sleeps on the context, and a fake clock
 * whose time, guarded by one mutex, moves only by Advance or SleepFor. SleepFor records each sleep
 * so tests can check the waits.
 */
#include "tavro/blob/clock.h"

#include "common/result.h"

namespace tavro::blob {

namespace {
class SteadyClock : public Clock {
 public:
  TimePoint Now() override { return std::chrono::steady_clock::now(); }
  velmora::Error SleepFor(const velmora::Context& ctx, Duration d) override {
    return ctx.SleepFor(d);
  }
};
}  // namespace

Clock* RealClock() {
  // Created once and never deleted, so the pointer stays valid for the life of the process.
  static SteadyClock* clock = new SteadyClock();
  return clock;
}

Clock::TimePoint FakeClock::Now() {
  std::lock_guard<std::mutex> lock(mu_);
  return now_;
}

velmora::Error FakeClock::SleepFor(const velmora::Context& ctx, Duration d) {
  // An ended context fails before anything is recorded, so Sleeps lists only the sleeps that
  // advanced time.
  RETURN_IF_ERROR(ctx.Err());
  std::lock_guard<std::mutex> lock(mu_);
  sleeps_.push_back(d);
  now_ += d;
  return velmora::Error();
}

void FakeClock::Advance(Duration d) {
  std::lock_guard<std::mutex> lock(mu_);
  now_ += d;
}

std::vector<Clock::Duration> FakeClock::Sleeps() {
  std::lock_guard<std::mutex> lock(mu_);
  return sleeps_;
}

Clock::Duration FakeClock::TotalSlept() {
  std::lock_guard<std::mutex> lock(mu_);
  Duration total{0};
  for (auto d : sleeps_) total += d;
  return total;
}

}  // namespace tavro::blob
