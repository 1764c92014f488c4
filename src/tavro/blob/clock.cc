#include "tavro/blob/clock.h"

#include <cstdio>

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

// Fixed-point text with trailing zeros removed.
std::string Trimmed(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.9f", v);
  std::string s(buf);
  while (!s.empty() && s.back() == '0') s.pop_back();
  if (!s.empty() && s.back() == '.') s.pop_back();
  return s;
}
}  // namespace

Clock* RealClock() {
  static SteadyClock* clock = new SteadyClock();
  return clock;
}

Clock::TimePoint FakeClock::Now() {
  std::lock_guard<std::mutex> lock(mu_);
  return now_;
}

velmora::Error FakeClock::SleepFor(const velmora::Context& ctx, Duration d) {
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

std::string FormatDuration(std::chrono::nanoseconds d) {
  int64_t ns = d.count();
  if (ns == 0) return "0s";
  std::string sign = ns < 0 ? "-" : "";
  if (ns < 0) ns = -ns;
  if (ns < 1000) return sign + std::to_string(ns) + "ns";
  if (ns < 1000000) return sign + Trimmed(static_cast<double>(ns) / 1e3) + "µs";
  if (ns < 1000000000) return sign + Trimmed(static_cast<double>(ns) / 1e6) + "ms";
  int64_t minutes = ns / 60000000000;
  double seconds = static_cast<double>(ns % 60000000000) / 1e9;
  std::string out = sign;
  if (minutes >= 60) out += std::to_string(minutes / 60) + "h";
  if (minutes > 0) out += std::to_string(minutes % 60) + "m";
  return out + Trimmed(seconds) + "s";
}

}  // namespace tavro::blob
