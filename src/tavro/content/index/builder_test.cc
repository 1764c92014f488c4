/*
 * Checks Builder's identifier ordering, that a clone shares no state with its source, the FNV-1a
 * hash against known values, and how BuildShards splits entries, including its empty, zero-size,
 * random-suffix and failing-entry cases.
 */
#include "tavro/content/index/builder.h"

#include <gtest/gtest.h>

#include <set>

#include "tavro/content/index/errors.h"
#include "tavro/content/index/index.h"
#include "tavro/content/index/test_entries.h"

namespace tavro::content::index {
namespace {

using testing::Entry;
using testing::MakeID;

TEST(BuilderTest, SortsByPrefixThenDigest) {
  Builder b;
  // Entries are added out of order so the result shows sorting: unprefixed identifiers come first,
  // then each prefix in order, with digests ordered within each prefix.
  b.Add(Entry(MakeID(1, "x"), "p"));
  b.Add(Entry(MakeID(2), "p"));
  b.Add(Entry(MakeID(1, "k"), "p"));
  b.Add(Entry(MakeID(1), "p"));
  b.Add(Entry(MakeID(0, "m"), "p"));
  std::vector<std::string> got;
  for (const Info* e : b.Sorted()) got.push_back(e->content_id.String());
  EXPECT_EQ(got, (std::vector<std::string>{MakeID(1).String(), MakeID(2).String(),
                                           MakeID(1, "k").String(), MakeID(0, "m").String(),
                                           MakeID(1, "x").String()}));
}

TEST(BuilderTest, CloneIsIndependent) {
  Builder b;
  b.Add(Entry(MakeID(1), "p", 10));
  Builder c = b.Clone();
  // Timestamp 11 beats 10, so the clone's entry replaces its own copy while b keeps pack p.
  c.Add(Entry(MakeID(1), "q", 11));
  c.Add(Entry(MakeID(2), "q"));
  EXPECT_EQ(b.size(), 1u);
  EXPECT_EQ(b.Sorted()[0]->pack_blob_id, "p");
  EXPECT_EQ(c.size(), 2u);
  EXPECT_EQ(c.Sorted()[0]->pack_blob_id, "q");
}

TEST(BuilderTest, Fnv1a) {
  // FNV-1a of the empty string is its offset basis.
  EXPECT_EQ(Fnv1a32(""), 0x811c9dc5u);
  EXPECT_EQ(Fnv1a32("a"), 0xe40c292cu);
  EXPECT_EQ(Fnv1a32("foobar"), 0xbf9cf968u);
}

TEST(BuilderTest, Shards) {
  Builder b;
  for (uint64_t i = 0; i < 100; ++i) b.Add(Entry(MakeID(i), "p"));
  struct Case {
    uint64_t shard_size;
    size_t max_shards;
  } cases[] = {{1000, 1}, {100, 1}, {99, 2}, {10, 10}, {1, 100}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shard_size);
    auto shards = b.BuildShards(kVersion2, true, c.shard_size);
    ASSERT_TRUE(shards.ok()) << shards.error().text();
    EXPECT_LE(shards->size(), c.max_shards);
    // Recomputes the shard count the builder used, so each entry's bucket can be checked.
    uint64_t count = (b.size() + c.shard_size - 1) / c.shard_size;
    std::set<std::string> seen;
    for (const auto& bytes : *shards) {
      auto idx = OpenBytes(bytes.ToString(), 0);
      ASSERT_TRUE(idx.ok());
      EXPECT_GT((*idx)->ApproximateCount(), 0u);
      std::set<uint32_t> buckets;
      Error err = (*idx)->Iterate(IDRange::All(), [&](const InfoRef& r) {
        EXPECT_TRUE(seen.insert(r.content_id.String()).second);
        buckets.insert(Fnv1a32(r.content_id.String()) % count);
        return Error();
      });
      EXPECT_TRUE(err.ok());
      EXPECT_EQ(buckets.size(), 1u);  // one hash bucket per shard
    }
    EXPECT_EQ(seen.size(), 100u);
  }
}

TEST(BuilderTest, ShardEdgeCases) {
  Builder empty;
  auto none = empty.BuildShards(kVersion2, true, 10);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());

  auto zero = empty.BuildShards(kVersion2, true, 0);
  EXPECT_TRUE(zero.error().Is(kInvalidShardSize));
  EXPECT_EQ(zero.error().text(), "invalid shard size");

  Builder b;
  for (uint64_t i = 0; i < 4; ++i) b.Add(Entry(MakeID(i), "p"));
  auto stable = b.BuildShards(kVersion2, true, 100);
  auto random = b.BuildShards(kVersion2, false, 100);
  ASSERT_EQ(stable->size(), 1u);
  ASSERT_EQ(random->size(), 1u);
  // The entries are the same, so the only difference is the 32-byte random suffix.
  EXPECT_EQ((*random)[0].Length(), (*stable)[0].Length() + int64_t(kRandomSuffixSize));

  Builder bad;
  bad.Add(Entry(MakeID(1), ""));
  bad.Add(Entry(MakeID(2), ""));
  // Two entries with shard size 1 take the sharded path, whose errors carry the shard prefix.
  // Version 1 rejects the empty pack identifiers.
  auto failed = bad.BuildShards(kVersion1, true, 1);
  EXPECT_EQ(
      failed.error().text().rfind("error building index shard: empty pack content ID for ", 0), 0u)
      << failed.error().text();
}

}  // namespace
}  // namespace tavro::content::index
