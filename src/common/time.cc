#include "common/time.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <functional>
#include <iterator>
#include <optional>

#include "common/file_time.h"

namespace velmora {

namespace {

// Days since 1970-01-01 of a proleptic Gregorian date (Howard Hinnant's algorithm).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void CivilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
}

int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

long LocalOffsetSeconds(int64_t unix_seconds) {
  time_t t = static_cast<time_t>(unix_seconds);
  struct tm tm {};
#ifdef _WIN32
  localtime_s(&tm, &t);
  struct tm g {};
  gmtime_s(&g, &t);
  g.tm_isdst = tm.tm_isdst;
  return static_cast<long>(difftime(mktime(&tm), mktime(&g)));
#else
  localtime_r(&t, &tm);
  return tm.tm_gmtoff;
#endif
}

// "YYYY-MM-DDTHH:MM:SS" of `secs` since 1970 in the zone they are counted
// in, with ".fraction" when `frac` (nanoseconds) is not 0, trailing zeros
// dropped.
std::string DateTimeText(int64_t secs, int64_t frac) {
  int64_t days = FloorDiv(secs, 86400);
  int64_t rem = secs - days * 86400;
  int64_t y;
  unsigned m, d;
  CivilFromDays(days, y, m, d);
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02d:%02d:%02d",
                        static_cast<long long>(y), m, d, static_cast<int>(rem / 3600),
                        static_cast<int>(rem / 60 % 60), static_cast<int>(rem % 60));
  std::string out(buf, n);
  if (frac) {
    std::snprintf(buf, sizeof buf, ".%09lld", static_cast<long long>(frac));
    std::string f(buf);
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  return out;
}

bool Digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (size_t i = 0; i < n; ++i) {
    char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    out = out * 10 + (c - '0');
  }
  return true;
}

}  // namespace

Time Time::Now() {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  return Time(ns.count());
}

int64_t Time::UnixSeconds() const { return FloorDiv(ns_, 1'000'000'000); }

Time Time::operator+(Duration d) const {
  if (IsZero()) return *this;
  return Time(ns_ + d.count());
}

Time::Duration Time::operator-(Time other) const { return Duration(ns_ - other.ns_); }

std::string Time::Format(bool local) const {
  if (IsZero()) return "0001-01-01T00:00:00Z";
  int64_t secs = UnixSeconds();
  int64_t frac = ns_ - secs * 1'000'000'000;
  long offset = local ? LocalOffsetSeconds(secs) : 0;
  std::string out = DateTimeText(secs + offset, frac);
  char buf[16];
  if (offset == 0) {
    out += 'Z';
  } else {
    long a = offset < 0 ? -offset : offset;
    std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", offset < 0 ? '-' : '+', a / 3600, a / 60 % 60);
    out += buf;
  }
  return out;
}

std::string Time::Rfc3339Local() const { return Format(true); }
std::string Time::Rfc3339Utc() const { return Format(false); }

namespace {

// The fields of an RFC 3339 text, the offset applied.
struct ParsedTime {
  int64_t seconds;         // since 1970
  int64_t frac;            // nanoseconds
  bool year_one_midnight;  // exactly 0001-01-01T00:00:00 before the offset
};

std::optional<ParsedTime> ParseFields(std::string_view s) {
  int y, mo, d, h, mi, se;
  if (s.size() < 20 || !Digits(s, 0, 4, y) || s[4] != '-' || !Digits(s, 5, 2, mo) || s[7] != '-' ||
      !Digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') ||
      !Digits(s, 11, 2, h) || s[13] != ':' || !Digits(s, 14, 2, mi) || s[16] != ':' ||
      !Digits(s, 17, 2, se)) {
    return std::nullopt;
  }
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || se > 60) return std::nullopt;
  size_t pos = 19;
  int64_t frac = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    int digits = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      if (digits < 9) {
        frac = frac * 10 + (s[pos] - '0');
        ++digits;
      }
      ++pos;
    }
    if (digits == 0) return std::nullopt;
    for (; digits < 9; ++digits) frac *= 10;
  }
  long offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    if (!Digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !Digits(s, pos + 4, 2, om) || oh > 23 || om > 59) {
      return std::nullopt;
    }
    offset = (oh * 3600L + om * 60L) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  int64_t days = DaysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d));
  int64_t secs = days * 86400 + h * 3600 + mi * 60 + se - offset;
  return ParsedTime{secs, frac,
                    y == 1 && mo == 1 && d == 1 && h == 0 && mi == 0 && se == 0 && frac == 0};
}

}  // namespace

Result<Time> Time::ParseRfc3339(std::string_view s) {
  auto bad = [&] { return Error::New("geçersiz zaman: \"" + std::string(s) + "\""); };
  std::optional<ParsedTime> p = ParseFields(s);
  if (!p) return bad();
  // Nanoseconds since 1970 reach back to 1677; anything earlier is only
  // meaningful as the zero time.
  constexpr int64_t kMinSecs = -9'223'372'036LL + 1;
  constexpr int64_t kMaxSecs = 9'223'372'035LL;
  if (p->seconds < kMinSecs) {
    if (p->year_one_midnight) return Time();
    return bad();
  }
  if (p->seconds > kMaxSecs) return bad();
  return Time(p->seconds * 1'000'000'000 + p->frac);
}

FileTime FileTime::FromParts(int64_t seconds, int64_t nanos) {
  FileTime t;
  t.seconds_ = seconds + FloorDiv(nanos, 1'000'000'000);
  t.nanos_ = static_cast<int32_t>(nanos - FloorDiv(nanos, 1'000'000'000) * 1'000'000'000);
  return t;
}

int64_t FileTime::UnixNanosClamped() const {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  if (seconds_ > kMax / 1'000'000'000 - 1) {
    return seconds_ > kMax / 1'000'000'000 || nanos_ > kMax % 1'000'000'000
               ? kMax
               : seconds_ * 1'000'000'000 + nanos_;
  }
  if (seconds_ < kMin / 1'000'000'000) return kMin;
  return seconds_ * 1'000'000'000 + nanos_;
}

std::string FileTime::Rfc3339Utc() const { return DateTimeText(seconds_, nanos_) + 'Z'; }

Result<FileTime> FileTime::ParseRfc3339(std::string_view s) {
  std::optional<ParsedTime> p = ParseFields(s);
  if (!p) return Error::New("invalid time: " + std::string(s));
  return FromParts(p->seconds, p->frac);
}

Time::Civil Time::ToLocalCivil() const {
  int64_t secs = UnixSeconds();
  time_t t = static_cast<time_t>(secs);
  struct tm tm {};
#ifdef _WIN32
  localtime_s(&tm, &t);
#else
  localtime_r(&t, &tm);
#endif
  return Civil{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
               tm.tm_min,         tm.tm_sec,     tm.tm_wday};
}

Time Time::FromUtcCivil(int64_t year, int month, int day, int hour, int minute, int second) {
  int64_t days = DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  return FromUnixSeconds(days * 86400 + hour * 3600 + minute * 60 + second);
}

Time Time::FromLocalCivil(int year, int month, int day, int hour, int minute, int second) {
  // The wall-clock reading counted as if the zone were UTC; fields beyond
  // their range carry over (day 32 is the next month's first).
  int64_t y = year + FloorDiv(month - 1, 12);
  unsigned m = static_cast<unsigned>(month - 1 - FloorDiv(month - 1, 12) * 12 + 1);
  int64_t wall = (DaysFromCivil(y, m, 1) + day - 1) * 86400 + int64_t{hour} * 3600 +
                 int64_t{minute} * 60 + second;
  // An instant t shows `wall` when t + offset(t) == wall. Any change of
  // offset that matters lies within a day of the reading, so the offsets in
  // force then are the only ones to try. Computed from the zone rules alone:
  // mktime's guess from its previous call would make one result depend on
  // another.
  long before = LocalOffsetSeconds(wall - 86400);
  long at = LocalOffsetSeconds(wall);
  long after = LocalOffsetSeconds(wall + 86400);
  // The larger offset gives the earlier instant: a reading that occurs
  // twice (clocks turned back) is its first occurrence.
  long offsets[] = {before, at, after};
  std::sort(std::begin(offsets), std::end(offsets), std::greater<>());
  for (long offset : offsets) {
    if (LocalOffsetSeconds(wall - offset) == offset) return FromUnixSeconds(wall - offset);
  }
  // A reading that never occurs (clocks turned forward) is taken with the
  // offset in force before the change: 02:30 in a skipped 02:00-03:00 is
  // 03:30.
  return FromUnixSeconds(wall - before);
}

}  // namespace velmora
