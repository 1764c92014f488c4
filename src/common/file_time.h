// File times and the times a snapshot stores: any RFC 3339 instant (years
// 0001 to 9999) with nanoseconds.
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.h"

namespace velmora {

// An instant as whole seconds since 1970-01-01T00:00:00Z and nanoseconds:
// every RFC 3339 time (years 0001 to 9999) with nanoseconds, which 64-bit
// nanoseconds cannot hold (they end in 1677 and 2262). File times and the
// times stored in snapshots use it, so that none of them ever wraps.
class FileTime {
 public:
  constexpr FileTime() = default;
  // From nanoseconds since 1970 (the range of Time).
  constexpr FileTime(int64_t unix_nanos)  // NOLINT: implicit, nanoseconds are a FileTime
      : seconds_(unix_nanos / 1'000'000'000 - (unix_nanos % 1'000'000'000 < 0)),
        nanos_(static_cast<int32_t>(unix_nanos % 1'000'000'000 +
                                    (unix_nanos % 1'000'000'000 < 0 ? 1'000'000'000 : 0))) {}
  // `nanos` may be any value; it carries into the seconds.
  static FileTime FromParts(int64_t seconds, int64_t nanos);

  int64_t seconds() const { return seconds_; }
  int32_t nanos() const { return nanos_; }  // 0..999999999
  // Nanoseconds since 1970, clamped to the range of 64 bits.
  int64_t UnixNanosClamped() const;
  // RFC 3339 in UTC with as many fractional digits as needed and "Z".
  std::string Rfc3339Utc() const;
  // Any RFC 3339 text with a four-digit year.
  static Result<FileTime> ParseRfc3339(std::string_view text);

  auto operator<=>(const FileTime&) const = default;

 private:
  int64_t seconds_ = 0;
  int32_t nanos_ = 0;
};

}  // namespace velmora
