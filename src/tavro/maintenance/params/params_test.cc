/*
 * Tests the exact JSON the parameters are stored as, the round trip and the error for a mistyped
 * field, the defaults chosen for all-zero log retention, and that parameters live as one manifest
 * that another client reads back after a flush.
 */
#include "tavro/maintenance/params/params.h"

#include <gtest/gtest.h>

#include "common/json.h"
#include "tavro/manifest/test_repo.h"

namespace tavro::maintenance {
namespace {

using velmora::Json;

TEST(MaintenanceParams, JsonKeysAndRoundTrip) {
  Params p = DefaultParams();
  p.owner = OwnerName("ayse", "pc");
  p.extend_object_locks = true;
  p.list_parallelism = 4;
  // The exact byte form other clients read: durations as nanoseconds, 1 GiB, 10000 logs and 30
  // days for log retention.
  EXPECT_EQ(velmora::DumpJson(ToJson(p)),
            R"({"owner":"ayse@pc","quick":{"enabled":true,"interval":3600000000000},)"
            R"("full":{"enabled":true,"interval":86400000000000},)"
            R"("logRetention":{"maxTotalSize":1073741824,"maxCount":10000,)"
            R"("maxAge":2592000000000000},"extendObjectLocks":true,"listParallelism":4})");
  auto back = ParamsFromJson(ToJson(p));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(velmora::DumpJson(ToJson(*back)), velmora::DumpJson(ToJson(p)));
  EXPECT_EQ(back->ListParallelism(), 4);
  EXPECT_EQ(Params().ListParallelism(), 16);

  // A string where nanoseconds are expected fails, and the message names the field by its path
  // "quick.interval".
  auto bad = ParamsFromJson(Json::parse(R"({"quick":{"interval":"1h"}})"));
  ASSERT_TRUE(bad.failed());
  EXPECT_NE(bad.error().text().find("quick.interval"), std::string::npos) << bad.error().text();
}

TEST(MaintenanceParams, ZeroLogRetentionMeansTheDefaults) {
  LogRetentionOptions zero;
  zero.dry_run = true;
  // dry_run survives the switch to defaults because it is never stored.
  const LogRetentionOptions used = zero.OrDefault();
  EXPECT_EQ(used.max_total_size, int64_t{1} << 30);
  EXPECT_EQ(used.max_count, 10000);
  EXPECT_EQ(used.max_age, std::chrono::hours(720));
  EXPECT_TRUE(used.dry_run);
  LogRetentionOptions one;
  one.max_count = 5;
  // One nonzero limit keeps the other zero limits as they are.
  EXPECT_EQ(one.OrDefault().max_total_size, 0);
}

TEST(MaintenanceParams, StoredAsExactlyOneManifest) {
  testing::TestRepository repo;
  const auto& ctx = repo.ctx();
  auto r = repo.Open("a");
  auto w = r->NewWriter(ctx, {});
  ASSERT_TRUE(w.ok());
  auto m = manifest::Manager::ForWriter(**w);

  // With no manifest the defaults come back: hourly quick, daily full, no owner.
  auto none = GetParams(ctx, *m);
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none->owner, "");
  EXPECT_EQ(none->quick_cycle, (CycleParams{true, std::chrono::hours(1)}));
  EXPECT_EQ(none->full_cycle, (CycleParams{true, std::chrono::hours(24)}));
  EXPECT_EQ(none->log_retention.max_count, 10000);

  // Several manifests from earlier clients, one with zero log retention.
  Params stray = DefaultParams();
  stray.log_retention = {};
  // Three manifests stand in for earlier clients; GetParams still returns one of them, and its
  // zero retention resolves to the defaults.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(m->Put(ctx, ParamsLabels(), ToJson(stray)).ok());
  auto zero = GetParams(ctx, *m);
  ASSERT_TRUE(zero.ok());
  EXPECT_EQ(zero->log_retention.OrDefault().max_total_size, int64_t{1} << 30);

  Params mine = DefaultParams();
  mine.owner = OwnerName("ayse", "pc");
  ASSERT_TRUE(SetParams(ctx, *m, mine).ok());
  // The manifest reaches storage only at flush, so client "b" would not see it without this.
  ASSERT_TRUE((*w)->Flush(ctx).ok());

  auto other = repo.Open("b");
  auto w2 = other->NewWriter(ctx, {});
  ASSERT_TRUE(w2.ok());
  auto m2 = manifest::Manager::ForWriter(**w2);
  auto found = m2->Find(ctx, ParamsLabels());
  ASSERT_TRUE(found.ok());
  // SetParams replaced the three stray manifests, so only one remains.
  EXPECT_EQ(found->size(), 1u);
  auto read = GetParams(ctx, *m2);
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(read->owner, "ayse@pc");
}

}  // namespace
}  // namespace tavro::maintenance
