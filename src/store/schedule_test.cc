#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "store/config.h"

namespace velmora::store {
namespace {

class ScheduleTest : public ::testing::Test {
 protected:
  void SetUp() override { SetZone("Europe/Berlin"); }
  void TearDown() override {
    ::unsetenv("TZ");
    ::tzset();
  }
  static void SetZone(const char* tz) {
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  static Time L(int y, int mo, int d, int h, int mi, int s = 0) {
    return Time::FromLocalCivil(y, mo, d, h, mi, s);
  }
};

TEST_F(ScheduleTest, Table) {
  Time now = L(2026, 3, 10, 15, 0);  // a Tuesday
  struct Case {
    const char* name;
    Schedule s;
    Time last;
    Time want;
  } cases[] = {
      {"daily before slot", {"daily", 12, 30, 0}, L(2026, 3, 10, 9, 0), L(2026, 3, 10, 12, 30)},
      {"daily at slot", {"daily", 12, 30, 0}, L(2026, 3, 10, 12, 30), L(2026, 3, 11, 12, 30)},
      {"daily after slot", {"daily", 12, 30, 0}, L(2026, 3, 10, 13, 0), L(2026, 3, 11, 12, 30)},
      {"daily never ran", {"daily", 12, 30, 0}, Time(), L(2026, 3, 3, 12, 30)},
      {"weekly monday", {"weekly", 8, 0, 1}, L(2026, 3, 9, 8, 5), L(2026, 3, 16, 8, 0)},
      {"weekly never ran", {"weekly", 8, 0, 1}, Time(), L(2026, 3, 9, 8, 0)},
      {"hourly never ran", {"hourly", 0, 0, 0}, Time(), now},
      {"hourly", {"hourly", 0, 0, 0}, L(2026, 3, 10, 10, 17), L(2026, 3, 10, 11, 17)},
      {"every4h", {"every4h", 0, 0, 0}, L(2026, 3, 10, 10, 17), L(2026, 3, 10, 14, 17)},
      {"manual", {"manual", 1, 1, 1}, L(2026, 3, 10, 10, 0), Time()},
      {"unknown", {"monthly", 1, 1, 1}, Time(), Time()},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.s.Next(c.last, now).Rfc3339Local(), c.want.Rfc3339Local()) << c.name;
  }
}

TEST_F(ScheduleTest, DailyKeepsWallClockAcrossDaylightSavingChanges) {
  // Berlin moves clocks forward on 2026-03-29 and back on 2026-10-25.
  Schedule s{"daily", 12, 30, 0};
  Time spring = s.Next(L(2026, 3, 28, 13, 0), L(2026, 3, 28, 13, 0));
  EXPECT_EQ(spring.Rfc3339Local(), "2026-03-29T12:30:00+02:00");
  EXPECT_EQ(spring - L(2026, 3, 28, 12, 30), std::chrono::hours(23));
  Time autumn = s.Next(L(2026, 10, 24, 13, 0), L(2026, 10, 24, 13, 0));
  EXPECT_EQ(autumn.Rfc3339Local(), "2026-10-25T12:30:00+01:00");
}

TEST_F(ScheduleTest, SlotsInTheChangedHours) {
  // Berlin: on 2026-10-25 02:00-03:00 is lived twice (first at +02:00, then
  // at +01:00); on 2026-03-29 02:00-03:00 is skipped. New York, west of UTC:
  // 01:00-02:00 twice on 2026-11-01, 02:00-03:00 skipped on 2026-03-08.
  auto U = [](int mo, int d, int h, int mi) { return Time::FromUtcCivil(2026, mo, d, h, mi, 0); };
  constexpr char kBerlin[] = "Europe/Berlin", kNewYork[] = "America/New_York";
  Schedule daily{"daily", 2, 30, 0};
  Schedule weekly{"weekly", 2, 30, 0};  // 2026-10-25 is a Sunday
  Schedule daily_ny{"daily", 1, 30, 0};
  struct Case {
    const char* name;
    const char* zone;
    const Schedule& s;
    Time last;
    const char* want;
  } cases[] = {
      // A repeated slot is its first occurrence.
      {"daily after 02:10 summer time", kBerlin, daily, U(10, 25, 0, 10),
       "2026-10-25T02:30:00+02:00"},
      {"weekly after 02:10 summer time", kBerlin, weekly, U(10, 25, 0, 10),
       "2026-10-25T02:30:00+02:00"},
      {"daily after the eve", kBerlin, daily, U(10, 24, 20, 0), "2026-10-25T02:30:00+02:00"},
      {"west of UTC, after the eve", kNewYork, daily_ny, U(11, 1, 0, 0),
       "2026-11-01T01:30:00-04:00"},
      // After the first 02:30 has passed, that day's slot is used up.
      {"daily after 02:10 winter time", kBerlin, daily, U(10, 25, 1, 10),
       "2026-10-26T02:30:00+01:00"},
      {"weekly after 02:10 winter time", kBerlin, weekly, U(10, 25, 1, 10),
       "2026-11-01T02:30:00+01:00"},
      // A skipped slot is read with the offset before the change: an hour
      // later by the clock, still that day.
      {"daily into the skipped hour", kBerlin, daily, U(3, 28, 22, 0), "2026-03-29T03:30:00+02:00"},
      {"daily after the skipped hour", kBerlin, daily, U(3, 29, 1, 40),
       "2026-03-30T02:30:00+02:00"},
      {"west of UTC, into the skipped hour", kNewYork, daily, U(3, 8, 0, 0),
       "2026-03-08T03:30:00-04:00"},
  };
  for (const Case& c : cases) {
    SetZone(c.zone);
    EXPECT_EQ(c.s.Next(c.last, c.last).Rfc3339Local(), c.want) << c.name;
  }
}

TEST_F(ScheduleTest, RepeatedSlotOfOneServiceDoesNotDependOnAnother) {
  Schedule autumn{"daily", 2, 30, 0};
  Time autumn_last = Time::FromUtcCivil(2026, 10, 25, 0, 10, 0);  // 02:10 summer time
  Schedule other{"daily", 12, 30, 0};
  // The other service last ran in summer time, then in winter time; the
  // autumn service is evaluated before it and after it.
  for (Time other_last : {L(2026, 7, 1, 13, 0), L(2026, 12, 1, 13, 0)}) {
    Time before = autumn.Next(autumn_last, autumn_last);
    Time other_first = other.Next(other_last, other_last);
    Time after = autumn.Next(autumn_last, autumn_last);
    EXPECT_EQ(before.Rfc3339Utc(), "2026-10-25T00:30:00Z") << other_last.Rfc3339Local();
    EXPECT_EQ(after.Rfc3339Utc(), "2026-10-25T00:30:00Z") << other_last.Rfc3339Local();
    EXPECT_EQ(other.Next(other_last, other_last), other_first);
  }
}

}  // namespace
}  // namespace velmora::store
