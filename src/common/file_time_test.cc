// FileTime: times over the whole RFC 3339 range, never wrapped.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "common/file_time.h"

namespace velmora {
namespace {

TEST(FileTimeTest, WholeRangeRoundTripsThroughText) {
  struct Case {
    std::string text;  // as written back
    int64_t seconds;
    int32_t nanos;
  };
  // Each row must parse to the given parts and print back identically. That shows the fraction is
  // trimmed, as in ".5". The rows cover the epoch, one nanosecond before it, both ends of years
  // 0001 to 9999, and years outside 64-bit nanoseconds.
  for (const Case& c : std::vector<Case>{
           {"1970-01-01T00:00:00Z", 0, 0},
           {"1969-12-31T23:59:59.999999999Z", -1, 999999999},
           {"2400-01-01T00:00:00.5Z", 13569465600, 500000000},
           {"9999-12-31T23:59:59.999999999Z", 253402300799, 999999999},
           {"1600-01-01T00:00:00Z", -11676096000, 0},
           {"0001-01-01T00:00:00Z", -62135596800, 0},
       }) {
    auto t = FileTime::ParseRfc3339(c.text);
    ASSERT_TRUE(t.ok()) << c.text << ": " << t.error().text();
    EXPECT_EQ(t->seconds(), c.seconds) << c.text;
    EXPECT_EQ(t->nanos(), c.nanos) << c.text;
    EXPECT_EQ(t->Rfc3339Utc(), c.text);
  }
  // Another zone's offset, and the usual failures.
  auto offset = FileTime::ParseRfc3339("9999-12-31T23:59:59+03:00");
  ASSERT_TRUE(offset.ok());
  // The +03:00 offset is subtracted, giving the UTC instant three hours earlier on the same day.
  EXPECT_EQ(offset->Rfc3339Utc(), "9999-12-31T20:59:59Z");
  // Rejected inputs: empty text, text that is no time, a five-digit year and month 13.
  for (const char* bad : {"", "x", "10000-01-01T00:00:00Z", "2024-13-01T00:00:00Z"}) {
    EXPECT_TRUE(FileTime::ParseRfc3339(bad).failed()) << bad;
  }
}

TEST(FileTimeTest, NanosecondsConvertBothWaysAndClampAtTheEnds) {
  // A negative count floors: -1ns becomes second -1 plus 999999999ns, keeping nanos in
  // 0..999999999.
  EXPECT_EQ(FileTime(int64_t{-1}), FileTime::FromParts(-1, 999999999));
  EXPECT_EQ(FileTime(int64_t{1'500'000'000}), FileTime::FromParts(1, 500'000'000));
  // A negative nanos borrows one second.
  EXPECT_EQ(FileTime::FromParts(5, -1), FileTime::FromParts(4, 999'999'999));
  for (int64_t n : {int64_t{0}, int64_t{-1}, std::numeric_limits<int64_t>::max(),
                    std::numeric_limits<int64_t>::min(), int64_t{1'700'000'000'123'456'789}}) {
    // Every int64 count round-trips exactly, both extremes included.
    EXPECT_EQ(FileTime(n).UnixNanosClamped(), n) << n;
  }
  // The years 2400 and 1600 lie outside what 64-bit nanoseconds reach, so converting them clamps
  // to max and min.
  auto far = FileTime::ParseRfc3339("2400-01-01T00:00:00Z");
  ASSERT_TRUE(far.ok());
  EXPECT_EQ(far->UnixNanosClamped(), std::numeric_limits<int64_t>::max());
  auto past = FileTime::ParseRfc3339("1600-01-01T00:00:00Z");
  ASSERT_TRUE(past.ok());
  EXPECT_EQ(past->UnixNanosClamped(), std::numeric_limits<int64_t>::min());
  // Comparison uses the full parts, so those times still order beyond the clamped ends.
  EXPECT_LT(*past, FileTime(std::numeric_limits<int64_t>::min()));
  EXPECT_GT(*far, FileTime(std::numeric_limits<int64_t>::max()));
}

}  // namespace
}  // namespace velmora
