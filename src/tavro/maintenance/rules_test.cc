// The time and count rules of the tasks and cycles, as tables.
#include <gtest/gtest.h>

#include "tavro/maintenance/maintenance.h"
#include "tavro/maintenance/schedule.h"
#include "tavro/maintenance/tasks.h"

namespace tavro::maintenance {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

// Every table measures its times from this one fixed instant, so results never depend on the wall
// clock.
const Time kStart = Time::FromUnixSeconds(1'800'000'000);

// The session starts 200 hours before its checkpoint, so only the checkpoint varies between rows.
content::pack::SessionInfo Session(std::string id, Time checkpoint) {
  content::pack::SessionInfo s;
  s.id = std::move(id);
  s.start_time = checkpoint - hours(200);
  s.checkpoint_time = checkpoint;
  return s;
}

// The cutoff is one second after kStart. Under full safety a 23-hour-old blob is kept as too young
// but a 25-hour-old one is deleted, so the minimum age lies between them. A blob two seconds past
// kStart is past the cutoff, while one exactly at the cutoff is only too young. Session s50,
// checkpointed 50 h ago, keeps its packs; s100, at 100 h, does not. The rows tie a blob to a
// session by the part of its name after the dash, even when the name itself begins with "s".
TEST(PackRulesTest, KeepsYoungPacksAndPacksOfLiveSessions) {
  const Time cutoff = kStart + seconds(1);
  std::map<std::string, content::pack::SessionInfo> sessions;
  sessions["s50"] = Session("s50", kStart - hours(50));
  sessions["s100"] = Session("s100", kStart - hours(100));
  struct Case {
    const char* name;
    std::string blob;
    Time timestamp;
    PackVerdict want;
  } cases[] = {
      {"23 h old", "pabc-s1", kStart - hours(23), PackVerdict::kBelowMinAge},
      {"25 h old", "pabc-s1", kStart - hours(25), PackVerdict::kDelete},
      {"after cutoff", "pabc-s1", kStart + seconds(2), PackVerdict::kAfterCutoff},
      {"at start + 1 s", "pabc-s1", kStart + seconds(1), PackVerdict::kBelowMinAge},
      {"checkpoint 50 h ago", "qdef-s50", kStart - hours(30), PackVerdict::kActiveSession},
      {"checkpoint 100 h ago", "qdef-s100", kStart - hours(30), PackVerdict::kDelete},
      {"marker of live session", "s0123-s50", kStart - hours(60), PackVerdict::kActiveSession},
  };
  for (const Case& c : cases) {
    // Each row becomes a 100-byte blob with the row's name and timestamp; the case name is
    // streamed so a failure points at its row.
    blob::Metadata m{c.blob, 100, c.timestamp};
    EXPECT_EQ(DecidePack(m, sessions, cutoff, kSafetyFull), c.want) << c.name;
  }
}

// Each blob is judged under both safety settings. With no margins, the minute-old blob and the
// blob of s1 (checkpointed only 5 s ago) are both deleted; only the blob past the cutoff survives.
TEST(PackRulesTest, WithoutSafetyMarginsOnlyTheCutoffKeepsABlob) {
  const Time cutoff = kStart + seconds(1);
  std::map<std::string, content::pack::SessionInfo> sessions;
  sessions["s1"] = Session("s1", kStart - seconds(5));
  struct Case {
    const char* name;
    std::string blob;
    Time timestamp;
    PackVerdict full, none;
  } cases[] = {
      {"a minute old", "pabc-s0", kStart - minutes(1), PackVerdict::kBelowMinAge,
       PackVerdict::kDelete},
      {"of a live session", "pabc-s1", kStart - minutes(1), PackVerdict::kBelowMinAge,
       PackVerdict::kDelete},
      {"after cutoff", "pabc-s0", kStart + seconds(2), PackVerdict::kAfterCutoff,
       PackVerdict::kAfterCutoff},
  };
  for (const Case& c : cases) {
    blob::Metadata m{c.blob, 100, c.timestamp};
    EXPECT_EQ(DecidePack(m, sessions, cutoff, kSafetyFull), c.full) << c.name;
    EXPECT_EQ(DecidePack(m, sessions, cutoff, kSafetyNone), c.none) << c.name;
  }
  // Deleted entries go at once, without two collections.
  EXPECT_EQ(SafeDropTime(Schedule(), kStart, kSafetyNone), kStart);
  // A successful full rewrite ending one minute before kStart makes blob deletion due at once
  // without margins, but not under full safety, which waits an hour after a rewrite.
  RunInfo rewrite;
  rewrite.start = kStart - minutes(2);
  rewrite.end = kStart - minutes(1);
  rewrite.success = true;
  Schedule s;
  s.AddRun(task::kFullRewriteContents, rewrite);
  EXPECT_TRUE(ComputeRewriteTiming(s, kStart, kSafetyNone).blob_deletion_due);
  EXPECT_FALSE(ComputeRewriteTiming(s, kStart, kSafetyFull).blob_deletion_due);
}

// max is 20 MiB; the threshold 12582912 is 12 MiB, 60 percent of it. Packs at or above it are
// never chosen, and a short pack is chosen only when another short pack shares its first letter.
// So a lone q1, or one p beside one q, stays as it is.
TEST(PackRulesTest, LoneShortPackOfAPrefixIsLeftAlone) {
  const int64_t max = 20 << 20;  // threshold 12582912
  using Packs = std::vector<PackFill>;
  struct Case {
    const char* name;
    Packs packs;
    std::vector<std::string> want;
  } cases[] = {
      {"one short q", {{"q1", 100}}, {}},
      {"two short q", {{"q1", 100}, {"q2", 200}}, {"q1", "q2"}},
      {"three short q", {{"q1", 1}, {"q2", 2}, {"q3", 3}}, {"q1", "q2", "q3"}},
      {"one each of p and q", {{"p1", 1}, {"q1", 2}}, {}},
      {"full packs ignored", {{"p1", 12582912}, {"p2", 20 << 20}, {"p3", 12582911}}, {}},
      {"short next to full", {{"p1", 12582912}, {"p2", 5}, {"p3", 6}}, {"p2", "p3"}},
  };
  // The whole vector is compared, so the names must come back in input order.
  for (const Case& c : cases) EXPECT_EQ(ShortPacksToRewrite(c.packs, max), c.want) << c.name;
}

// The rows treat a PackFill's second field as live bytes and its optional third as deleted bytes.
// A pack with 1 MiB live of 20 MiB counts as short even alone. Any deleted bytes make even a lone
// pack eligible. A pack with no live bytes is never chosen and gives a lone short pack no partner.
// Likewise a deleted-holding pack does not pair with a lone short one.
TEST(PackRulesTest, PacksAreMeasuredByTheirLiveContents) {
  const int64_t max = 20 << 20;  // threshold 12582912
  struct Case {
    const char* name;
    std::vector<PackFill> packs;
    std::vector<std::string> want;
  } cases[] = {
      {"full pack, mostly deleted", {{"p1", 1 << 20, 19 << 20}}, {"p1"}},
      {"full pack, little deleted", {{"p1", 12582912, 1}}, {}},
      {"short pack with one deleted byte", {{"q1", 100, 1}}, {"q1"}},
      {"nothing live left", {{"p1", 0, 20 << 20}, {"p2", 5}}, {}},
      {"deleted-holding pack beside a lone short one", {{"p1", 5, 5}, {"p2", 5}}, {"p1"}},
  };
  for (const Case& c : cases) EXPECT_EQ(ShortPacksToRewrite(c.packs, max), c.want) << c.name;
}

// The defaults are pinned first because every row below depends on these exact limits.
TEST(LogRulesTest, DeletesFromTheFirstBlobOverAnyLimit) {
  const Time now = kStart;
  LogRetentionOptions defaults = LogRetentionOptions().OrDefault();
  EXPECT_EQ(defaults.max_count, 10000);
  EXPECT_EQ(defaults.max_total_size, int64_t(1) << 30);
  EXPECT_EQ(defaults.max_age, hours(24 * 30));

  // Builds n logs named _log_0 onward; index 0 is stamped at now and each later one is one step
  // older, so the list runs newest first.
  auto logs = [&](size_t n, int64_t size, std::chrono::nanoseconds step) {
    std::vector<blob::Metadata> out;
    for (size_t i = 0; i < n; i++) {
      out.push_back({"_log_" + std::to_string(i), size, now - step * static_cast<int64_t>(i)});
    }
    return out;
  };
  struct Case {
    const char* name;
    std::vector<blob::Metadata> blobs;
    size_t keep;
  } cases[] = {
      {"10001 small recent logs", logs(10001, 10, seconds(1)), 10000},
      {"10000 small recent logs", logs(10000, 10, seconds(1)), 10000},
      {"daily logs, 31st is past 30 days", logs(40, 10, hours(24) + seconds(1)), 30},
      {"1 GiB reached at the 1025th of 1 MiB", logs(2000, 1 << 20, seconds(1)), 1024},
  };
  // Rows: 10001 recent logs keep 10000. In the daily rows, log 30 is 720 h plus 30 s old, just
  // over 30 days, so logs 0 to 29 are kept. For 1 MiB logs, 1024 reach exactly 1 GiB and the
  // 1025th goes over, so 1024 are kept.
  for (const Case& c : cases) EXPECT_EQ(LogsToKeep(c.blobs, defaults, now), c.keep) << c.name;
}

// Builds a run that starts at start and ends length later; success defaults to true.
RunInfo GC(Time start, std::chrono::nanoseconds length, bool success = true) {
  RunInfo r;
  r.start = start;
  r.end = start + length;
  r.success = success;
  return r;
}

// Asked at kStart plus 1 h. Two GCs 5 h apart (4 h 50 min from the older end to the newer start)
// give a drop time one hour before the older run's start. Gaps of 2 h 50 min or 3 h give none. In
// "third qualifies", the middle run's gap is too short, but the run 30 h back pairs with the
// newest, giving kStart minus 31 h. A failed older run never counts.
TEST(ScheduleRulesTest, DropsDeletedEntriesOnlyAfterTwoCollectionsFarApart) {
  struct Case {
    const char* name;
    std::vector<RunInfo> runs;  // newest first, as stored
    std::optional<Time> want;
  } cases[] = {
      {"none", {}, std::nullopt},
      {"one", {GC(kStart, minutes(10))}, std::nullopt},
      {"two 3 h apart",
       {GC(kStart, minutes(10)), GC(kStart - hours(3), minutes(10))},
       std::nullopt},
      {"two 5 h apart",
       {GC(kStart, minutes(10)), GC(kStart - hours(5), minutes(10))},
       kStart - hours(5) - hours(1)},
      {"older one failed",
       {GC(kStart, minutes(10)), GC(kStart - hours(5), minutes(10), false)},
       std::nullopt},
      {"gap measured from the older end",
       {GC(kStart, minutes(10)), GC(kStart - hours(5), hours(2))},
       std::nullopt},
      {"third qualifies",
       {GC(kStart, minutes(1)), GC(kStart - hours(1), minutes(1)),
        GC(kStart - hours(30), minutes(1))},
       kStart - hours(31)},
  };
  for (const Case& c : cases) {
    Schedule s;
    // Rows list runs newest first, so they are added oldest first to leave the schedule in that
    // same order.
    for (auto it = c.runs.rbegin(); it != c.runs.rend(); ++it) s.AddRun(task::kSnapshotGC, *it);
    EXPECT_EQ(SafeDropTime(s, kStart + hours(1), kSafetyFull), c.want) << c.name;
  }
  // When a single collection is enough, an empty schedule already allows dropping at now.
  SafetyParameters one = kSafetyFull;
  one.require_two_gc_cycles = false;
  EXPECT_EQ(SafeDropTime(Schedule(), kStart, one), kStart);
}

TEST(ScheduleRulesTest, RewriteWaitsForDeletionAndDeletionWaitsAnHour) {
  // Every run lasts one minute and ends at the given time.
  auto run = [](Time end) {
    RunInfo r;
    r.start = end - minutes(1);
    r.end = end;
    r.success = true;
    return r;
  };
  struct Case {
    const char* name;
    std::vector<std::pair<std::string_view, Time>> runs;
    Time now;
    bool quick_rewrite, full_rewrite, deletion_due, recent_full;
  } cases[] = {
      {"nothing recorded", {}, kStart, true, true, true, true},
      {"quick rewrite 30 min ago",
       {{task::kQuickRewriteContents, kStart - minutes(30)}},
       kStart,
       false,
       true,
       false,
       false},
      {"quick rewrite 61 min ago",
       {{task::kQuickRewriteContents, kStart - minutes(61)}},
       kStart,
       false,
       true,
       true,
       false},
      {"deleted after the rewrite",
       {{task::kQuickRewriteContents, kStart - hours(2)},
        {task::kQuickDeleteBlobs, kStart - hours(1)}},
       kStart,
       true,
       true,
       true,
       false},
      {"full rewrite newest",
       {{task::kQuickRewriteContents, kStart - hours(3)},
        {task::kFullRewriteContents, kStart - hours(2)}},
       kStart,
       false,
       false,
       true,
       true},
  };
  for (const Case& c : cases) {
    Schedule s;
    // Runs are added in row order, so each row must list them oldest first.
    for (const auto& [type, end] : c.runs) s.AddRun(type, run(end));
    RewriteTiming t = ComputeRewriteTiming(s, c.now, kSafetyFull);
    EXPECT_EQ(t.quick_rewrite_allowed, c.quick_rewrite) << c.name;
    EXPECT_EQ(t.full_rewrite_allowed, c.full_rewrite) << c.name;
    EXPECT_EQ(t.blob_deletion_due, c.deletion_due) << c.name;
    EXPECT_EQ(t.recent_full_rewrite, c.recent_full) << c.name;
  }
}

// p and s are reused across rows, but each row sets all four fields read below, so nothing carries
// over.
TEST(ScheduleRulesTest, AutoModeFollowsTheDueTimes) {
  Params p;
  Schedule s;
  struct Case {
    const char* name;
    Time next_full, next_quick;
    bool full_enabled, quick_enabled;
    Mode want;
  } cases[] = {
      {"empty schedule", Time(), Time(), true, true, Mode::kFull},
      {"full due now", kStart, kStart + hours(1), true, true, Mode::kFull},
      {"quick due", kStart + hours(1), kStart - seconds(1), true, true, Mode::kQuick},
      {"nothing due", kStart + hours(1), kStart + seconds(1), true, true, Mode::kNone},
      {"full disabled", Time(), Time(), false, true, Mode::kQuick},
      {"both disabled", Time(), Time(), false, false, Mode::kNone},
  };
  for (const Case& c : cases) {
    s.next_full_maintenance_time = c.next_full;
    s.next_quick_maintenance_time = c.next_quick;
    p.full_cycle.enabled = c.full_enabled;
    p.quick_cycle.enabled = c.quick_enabled;
    EXPECT_EQ(DecideMode(p, s, kStart, {}), c.want) << c.name;
  }
}

TEST(ScheduleRulesTest, KeepsFiftyRunsNewestFirstThroughJson) {
  Schedule s;
  // Even-indexed runs succeed; odd ones fail with an error. The last, i = 59, also carries a stats
  // extra, so it becomes the newest stored run.
  for (int i = 0; i < 60; i++) {
    RunInfo r = GC(kStart + seconds(i), seconds(1), i % 2 == 0);
    if (i % 2) r.error = "bozuk";
    if (i == 59) r.extra.push_back(SnapshotGCStats{.deleted_content_count = 7}.Extra());
    s.AddRun(task::kSnapshotGC, r);
  }
  s.next_full_maintenance_time = kStart + std::chrono::nanoseconds(123);
  velmora::Json j = ToJson(s);
  const velmora::Json& runs = j["runs"]["snapshot-gc"];
  // Only the 50 newest of the 60 runs survive.
  ASSERT_EQ(runs.size(), 50u);
  EXPECT_EQ(runs[0]["extra"][0]["kind"], "snapshotGCStats");
  EXPECT_EQ(runs[0]["extra"][0]["data"]["deletedContentCount"], 7);
  EXPECT_EQ(runs[0]["error"], "bozuk");
  // runs[0] is the failed run 59, so these checks show that a false success flag and an empty
  // error or extra are left out of the JSON.
  EXPECT_FALSE(runs[0].contains("success"));
  EXPECT_FALSE(runs[1].contains("error"));
  EXPECT_FALSE(runs[1].contains("extra"));
  // A zero time is written as the year-one timestamp and reads back as zero, as checked after the
  // round trip.
  EXPECT_EQ(j["nextQuickMaintenance"], "0001-01-01T00:00:00Z");

  auto back = ScheduleFromJson(j.dump());
  ASSERT_TRUE(back.ok()) << back.error().text();
  // Equality here shows that the 123 ns offset survives the text round trip.
  EXPECT_EQ(back->next_full_maintenance_time, s.next_full_maintenance_time);
  EXPECT_TRUE(back->next_quick_maintenance_time.IsZero());
  ASSERT_EQ(back->runs["snapshot-gc"].size(), 50u);
  EXPECT_EQ(back->runs["snapshot-gc"][0].start, kStart + seconds(59));
  EXPECT_EQ(back->runs["snapshot-gc"][0].extra[0].data["deletedContentCount"], 7);

  // The inputs are a wrong top-level type, runs as an array, a time as a number, success as a
  // string, and truncated JSON; each must fail with the malformed-schedule message.
  for (const char* bad : {"[]", "{\"runs\":[]}", "{\"nextFullMaintenance\":5}",
                          "{\"runs\":{\"x\":[{\"success\":\"yes\"}]}}", "{"}) {
    auto r = ScheduleFromJson(bad);
    ASSERT_TRUE(r.failed()) << bad;
    EXPECT_NE(r.error().text().find("malformed schedule blob"), std::string::npos) << bad;
  }
}

}  // namespace
}  // namespace tavro::maintenance
