// Wall-clock instants with nanosecond precision, and their RFC 3339 text.
// The zero Time means "never" and is written 0001-01-01T00:00:00Z.
#pragma once

#include <chrono>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "common/result.h"

namespace velmora {

class Time {
 public:
  using Duration = std::chrono::nanoseconds;

  Time() = default;  // the zero time
  static Time Now();
  static Time FromUnixNanos(int64_t ns) { return Time(ns); }
  static Time FromUnixSeconds(int64_t s) { return Time(s * 1'000'000'000); }

  bool IsZero() const { return ns_ == kZero; }
  int64_t UnixNanos() const { return ns_; }
  int64_t UnixSeconds() const;

  Time operator+(Duration d) const;
  Time operator-(Duration d) const { return *this + (-d); }
  Duration operator-(Time other) const;
  auto operator<=>(const Time&) const = default;

  // RFC 3339 with as many fractional digits as needed (none when whole) and
  // the local zone's offset ("Z" when the offset is zero).
  std::string Rfc3339Local() const;
  // The same in UTC with "Z".
  std::string Rfc3339Utc() const;

  static Result<Time> ParseRfc3339(std::string_view text);

  // Calendar fields in local time, for schedules.
  struct Civil {
    int year, month, day, hour, minute, second;  // month 1..12
    int weekday;                                 // 0 = Sunday
  };
  Civil ToLocalCivil() const;
  // Local wall-clock time to an instant, from the zone's rules alone (the
  // same fields always give the same instant). A reading that occurs twice
  // when clocks are turned back is its first occurrence; one skipped when
  // they are turned forward is read with the offset before the change (02:30
  // in a skipped hour from 02:00 is 03:30). Fields out of range carry over.
  static Time FromLocalCivil(int year, int month, int day, int hour, int minute, int second);
  // A UTC calendar time to an instant (proleptic Gregorian).
  static Time FromUtcCivil(int64_t year, int month, int day, int hour, int minute, int second);

 private:
  static constexpr int64_t kZero = std::numeric_limits<int64_t>::min();
  explicit Time(int64_t ns) : ns_(ns) {}
  std::string Format(bool local) const;
  int64_t ns_ = kZero;
};

}  // namespace velmora
