#include "store/config.h"

namespace velmora::store {

namespace {
constexpr auto kHour = std::chrono::hours(1);

// The first slot at hour:minute local time strictly after `base`, on
// `weekday` when one is given. Days advance by calendar date at the same
// wall-clock time, so a daylight-saving change keeps the hour.
Time NextSlot(Time base, int hour, int minute, int weekday) {
  Time::Civil c = base.ToLocalCivil();
  for (int i = 0; i < 400; ++i) {
    Time candidate = Time::FromLocalCivil(c.year, c.month, c.day + i, hour, minute, 0);
    if (candidate <= base) continue;
    if (weekday >= 0 && candidate.ToLocalCivil().weekday != weekday) continue;
    return candidate;
  }
  return Time();  // unreachable for valid fields
}
}  // namespace

Time Schedule::Next(Time last, Time now) const {
  if (mode == "hourly" || mode == "every4h") {
    if (last.IsZero()) return now;
    return last + (mode == "hourly" ? kHour : 4 * kHour);
  }
  if (mode == "daily" || mode == "weekly") {
    Time base = last.IsZero() ? now - 192 * kHour : last;
    return NextSlot(base, hour, minute, mode == "weekly" ? weekday : -1);
  }
  return Time();
}

}  // namespace velmora::store
