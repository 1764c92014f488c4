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
  // A slot inside the skipped hour still yields a run that day.
  Schedule gap{"daily", 2, 30, 0};
  Time g = gap.Next(L(2026, 3, 28, 23, 0), L(2026, 3, 28, 23, 0));
  EXPECT_EQ(g.ToLocalCivil().day, 29);
}

}  // namespace
}  // namespace velmora::store
