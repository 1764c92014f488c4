/*
 * Tests ComputeRetentionReasons and ExpiredSnapshots with a table of cases, each a policy,
 * snapshots in any order, the expected reason list per snapshot and the expected expired indexes.
 * Helpers turn compact rows of start times into RetentionSnapshot values. Two further tests check
 * that swapping snapshots with equal times only swaps their results, and that a snapshot stamped
 * years ahead leaves the others' reasons unchanged.
 */
#include "tavro/policy/retention.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace tavro::policy {
namespace {

using Reasons = std::vector<std::string>;

// Buckets mix the local zone (weeks, cut-offs) and UTC (the other keys):
// fix the zone to one that differs from UTC and has no daylight saving.
const bool kZoneSet = [] {
  // Runs during static initialization, before any test computes a time.
  setenv("TZ", "Europe/Istanbul", 1);
  tzset();
  return true;
}();

// A bad literal is reported, and the default Time is returned so the case still runs.
Time At(const char* rfc3339) {
  auto t = Time::ParseRfc3339(rfc3339);
  EXPECT_TRUE(t.ok()) << rfc3339;
  return t.value_or(Time());
}

RetentionPolicy Counts(std::optional<int> latest, std::optional<int> hourly,
                       std::optional<int> daily, std::optional<int> weekly,
                       std::optional<int> monthly, std::optional<int> annual) {
  // The argument order (latest, hourly, daily, weekly, monthly, annual) follows the aggregate
  // order of RetentionPolicy and differs from the Kind order inside retention.cc; the last field
  // is left unset.
  return {latest, hourly, daily, weekly, monthly, annual, std::nullopt};
}

struct Snap {
  const char* start;
  bool incomplete = false;
  std::vector<std::string> pins = {};
};

struct Case {
  const char* name;
  RetentionPolicy policy;
  std::vector<Snap> snaps;       // any order
  std::vector<Reasons> reasons;  // per snapshot
  std::vector<size_t> expired;   // indexes into snaps
};

// Ids are "s" plus the row index, each snapshot lasts one minute, and an incomplete row gets the
// reason text "checkpoint".
std::vector<RetentionSnapshot> Make(const std::vector<Snap>& snaps) {
  std::vector<RetentionSnapshot> out;
  for (size_t i = 0; i < snaps.size(); ++i) {
    Time start = At(snaps[i].start);
    out.push_back({"s" + std::to_string(i), start, start + std::chrono::minutes(1),
                   snaps[i].incomplete ? "checkpoint" : "", snaps[i].pins});
  }
  return out;
}

std::vector<Snap> Hourly(const char* day, int first_hour, int count) {
  static std::vector<std::string> texts;  // keeps the strings alive
  std::vector<Snap> out;
  for (int h = first_hour; h < first_hour + count; ++h) {
    char buf[32];
    // E.g. day "2025-06-10" and hour 8 give "2025-06-10T08:00:00Z".
    std::snprintf(buf, sizeof buf, "%sT%02d:00:00Z", day, h);
    texts.push_back(buf);
  }
  // The returned rows point at the last `count` strings, the ones this call appended.
  for (size_t i = texts.size() - count; i < texts.size(); ++i) out.push_back({texts[i].c_str()});
  return out;
}

TEST(Retention, Table) {
  const auto ten_hourly = Hourly("2025-06-10", 8, 10);  // 08:00..17:00 UTC
  std::vector<Reasons> ten_hourly_reasons;
  // Index 0 is 08:00, the oldest, so it gets latest-10 and hourly-10; every hour shares its day,
  // week, month and year with the 17:00 snapshot, which claims those buckets.
  for (int i = 0; i < 10; ++i) {
    ten_hourly_reasons.push_back(
        {"latest-" + std::to_string(10 - i), "hourly-" + std::to_string(10 - i)});
  }
  ten_hourly_reasons.back() = {"latest-1", "hourly-1",  "daily-1",
                               "weekly-1", "monthly-1", "annual-1"};

  // In "every bucket kind", cut-offs count back from 2025-06-15T12:00Z. 09:00 that day falls
  // before the two-hour cut-off and shares its day, week, month and year with the newest, so it
  // expires. 2025-06-10 shares ISO week 24 and June, so it expires too. 2025-06-02 opens week 23
  // inside the 14-day span.
  std::vector<Case> cases = {
      {"ten hourly snapshots of one day",
       Counts(10, 48, 30, 4, 24, 3),
       ten_hourly,
       ten_hourly_reasons,
       {}},
      {"every bucket kind with its cut-off",
       Counts(1, 2, 2, 2, 2, 2),
       {{"2025-06-15T12:00:00Z"},
        {"2025-06-15T09:00:00Z"},
        {"2025-06-14T12:00:00Z"},
        {"2025-06-10T12:00:00Z"},
        {"2025-06-02T12:00:00Z"},
        {"2025-05-20T12:00:00Z"},
        {"2024-12-31T12:00:00Z"}},
       {{"latest-1", "hourly-1", "daily-1", "weekly-1", "monthly-1", "annual-1"},
        {},
        {"daily-2"},
        {},
        {"weekly-2"},
        {"monthly-2"},
        {"annual-2"}},
       {1, 3}},
      {"week 5 and May are different buckets",
       Counts(1, std::nullopt, std::nullopt, 20, 12, std::nullopt),
       {{"2025-05-20T12:00:00Z"}, {"2025-01-29T12:00:00Z"}},
       {{"latest-1", "weekly-1", "monthly-1"}, {"weekly-2", "monthly-2"}},
       {}},
      {"keepLatest 3 alone: the fourth expires unless pinned",
       Counts(3, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt),
       {{"2025-01-04T00:00:00Z"},
        {"2025-01-03T00:00:00Z"},
        {"2025-01-02T00:00:00Z"},
        {"2025-01-01T00:00:00Z"},
        {"2024-12-31T00:00:00Z", false, {"keep"}}},
       {{"latest-1"}, {"latest-2"}, {"latest-3"}, {}, {}},
       {3}},
      {"all counts absent keep everything",
       RetentionPolicy{},
       {{"2025-01-03T00:00:00Z"}, {"2020-01-01T00:00:00Z"}, {"2010-01-01T00:00:00Z"}},
       {{"latest-1"}, {"latest-2"}, {"latest-3"}},
       {}},
      {"all counts zero keep everything",
       Counts(0, 0, 0, 0, 0, 0),
       {{"2025-01-03T00:00:00Z"}, {"2020-01-01T00:00:00Z"}},
       {{"latest-1"}, {"latest-2"}},
       {}},
      {"incomplete snapshots: three newest, the rest only within four hours",
       Counts(1, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt),
       {{"2025-03-01T20:00:00Z", true},
        {"2025-03-01T15:00:00Z", true},
        {"2025-03-01T10:00:00Z", true},
        {"2025-03-01T05:00:00Z", true},
        {"2025-03-01T00:00:00Z", true},
        {"2025-02-28T00:00:00Z"},
        {"2025-02-27T00:00:00Z", true}},
       {{"incomplete"}, {"incomplete"}, {"incomplete"}, {}, {}, {"latest-1"}, {}},
       {3, 4, 6}},
      {"incomplete snapshots within four hours of the newest all stay",
       Counts(1, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt),
       {{"2025-03-01T04:00:00Z", true},
        {"2025-03-01T03:00:00Z", true},
        {"2025-03-01T02:00:00Z", true},
        {"2025-03-01T01:00:00Z", true},
        {"2025-03-01T00:00:01Z", true},
        {"2025-03-01T00:00:00Z", true}},
       {{"incomplete"}, {"incomplete"}, {"incomplete"}, {"incomplete"}, {"incomplete"}, {}},
       {5}},
  };
  // Later than every start, so no case has a future snapshot.
  const Time now = At("2025-07-01T00:00:00Z");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto snaps = Make(c.snaps);
    const auto reasons = ComputeRetentionReasons(snaps, c.policy, now);
    ASSERT_EQ(reasons.size(), c.reasons.size());
    for (size_t i = 0; i < reasons.size(); ++i) {
      EXPECT_EQ(reasons[i], c.reasons[i]) << "snapshot " << i << " " << c.snaps[i].start;
    }
    // The expected indexes count rows in input order.
    EXPECT_EQ(ExpiredSnapshots(snaps, reasons), c.expired);
  }
}

// The two first rows have equal start and end times, so only the id tie-break orders them; the
// results must follow each snapshot, not its position.
TEST(Retention, ListingOrderDoesNotMatter) {
  auto snaps = Make({{"2025-01-01T00:00:00Z"}, {"2025-01-01T00:00:00Z"}, {"2024-06-01T00:00:00Z"}});
  const RetentionPolicy p = Counts(1, std::nullopt, 5, std::nullopt, 5, std::nullopt);
  auto forward = ComputeRetentionReasons(snaps, p, At("2025-02-01T00:00:00Z"));
  std::swap(snaps[0], snaps[1]);
  auto swapped = ComputeRetentionReasons(snaps, p, At("2025-02-01T00:00:00Z"));
  EXPECT_EQ(forward[0], swapped[1]);
  EXPECT_EQ(forward[1], swapped[0]);
}

// A snapshot stamped years ahead (a reset clock) must not move the cut-offs
// past every real snapshot and expire them.
TEST(Retention, FutureSnapshotChangesNothingForTheOthers) {
  std::vector<RetentionSnapshot> snaps;
  const Time first = At("2025-01-01T10:00:00Z");
  for (int d = 0; d < 60; ++d) {
    // Daily at 10:00Z from 2025-01-01, so d59 falls on 2025-03-01.
    Time t = first + std::chrono::hours(24 * d);
    snaps.push_back({"d" + std::to_string(d), t, t + std::chrono::minutes(5), "", {}});
  }
  const Time now = snaps.back().start_time + std::chrono::hours(1);
  const RetentionPolicy p = Counts(10, 48, 7, 4, 24, 3);
  const auto before = ComputeRetentionReasons(snaps, p, now);

  // About five years ahead, counted in 365-day years.
  const Time ahead = now + std::chrono::hours(24 * 365 * 5);
  snaps.push_back({"future", ahead, ahead + std::chrono::minutes(5), "", {}});
  // The same `now`, so the added snapshot is a future one.
  const auto after = ComputeRetentionReasons(snaps, p, now);
  for (size_t i = 0; i < before.size(); ++i) EXPECT_EQ(after[i], before[i]) << i;
  // The future snapshot is numbered on its own and takes no bucket.
  EXPECT_EQ(after.back(), Reasons{"latest-1"});
  // Some of the 60 expire, but not all of them.
  const size_t kept =
      std::count_if(before.begin(), before.end(), [](const Reasons& r) { return !r.empty(); });
  // More than keep_latest's ten, since e.g. the January monthly bucket goes to 2025-01-31, older
  // than the ten newest; fewer than 60, since most of January falls in no bucket.
  EXPECT_GT(kept, 10u);
  EXPECT_LT(kept, 60u);
}

}  // namespace
}  // namespace tavro::policy
