/*
 * Tests Merged over indexes built in memory: the tie-break between copies of one identifier, an
 * interleaved merge of parts in both layouts, the wrapping of a part's error, and an empty view.
 * Each tie-break case is checked through Find, through a scan and against Builder, in both part
 * orders.
 */
#include "tavro/content/index/merged.h"

#include <gtest/gtest.h>

#include "tavro/content/index/builder.h"
#include "tavro/content/index/test_entries.h"

namespace tavro::content::index {
namespace {

using testing::Entry;
using testing::MakeID;
using testing::MustOpen;
using testing::Serialize;

// Adds the entries to a Builder, serializes them in the given layout version and opens the result.
std::shared_ptr<const Index> One(std::vector<Info> entries, int version = kVersion2) {
  Builder b;
  for (const Info& e : entries) b.Add(e);
  return MustOpen(Serialize(b, version));
}

TEST(MergedTest, TieBreak) {
  const ID id = MakeID(1);
  // Pack identifiers compare bytewise, so "p2" beats "p10" and "pb" beats "pab"; time compares
  // first, so a live "a" at time 2 beats "z" at time 1.
  struct Case {
    const char* name;
    Info a, b;
    bool a_wins;
  } cases[] = {
      {"later write wins", Entry(id, "p1", 11), Entry(id, "p9", 10), true},
      {"later deletion wins", Entry(id, "p1", 11, true), Entry(id, "p1", 10), true},
      {"live beats deletion at the same time", Entry(id, "p1", 10), Entry(id, "p9", 10, true),
       true},
      {"greater pack wins among live", Entry(id, "p2", 10), Entry(id, "p10", 10), true},
      {"greater pack wins among deleted", Entry(id, "q", 10, true), Entry(id, "p", 10, true), true},
      {"pack order is bytewise", Entry(id, "pb", 10), Entry(id, "pab", 10), true},
      {"time before deletion", Entry(id, "a", 2), Entry(id, "z", 1), true},
  };
  for (const Case& c : cases) {
    for (bool swap : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (swap ? " (swapped)" : ""));
      // Both orders are tried so that the winner cannot depend on which part comes first.
      Merged m(swap ? std::vector{One({c.b}), One({c.a})} : std::vector{One({c.a}), One({c.b})});
      const Info& want = c.a_wins ? c.a : c.b;
      Info got;
      ASSERT_TRUE(*m.GetInfo(id, &got));
      EXPECT_EQ(got, want);
      int seen = 0;
      Error err = m.Iterate(IDRange::All(), [&](const InfoRef& r) {
        ++seen;
        EXPECT_EQ(r.ToInfo(), want);
        return Error();
      });
      EXPECT_TRUE(err.ok());
      EXPECT_EQ(seen, 1);
      // A builder given both keeps the same winner.
      Builder b;
      b.Add(swap ? c.b : c.a);
      b.Add(swap ? c.a : c.b);
      EXPECT_EQ(*b.Sorted()[0], want);
    }
  }
}

TEST(MergedTest, ManyPartsInterleaved) {
  // Part p holds identifiers i with i % 3 == p, plus a copy of identifier 0
  // written at time p: part 2's copy wins.
  std::vector<std::shared_ptr<const Index>> parts;
  for (int p = 0; p < 3; ++p) {
    std::vector<Info> entries = {Entry(MakeID(0), "p" + std::to_string(p), p)};
    for (uint64_t i = 1; i < 30; ++i) {
      if (i % 3 == uint64_t(p)) entries.push_back(Entry(MakeID(i), "p" + std::to_string(p)));
    }
    // Part 1 uses layout version 1, so the merge mixes both layouts.
    parts.push_back(One(entries, p == 1 ? kVersion1 : kVersion2));
  }
  Merged m(parts);
  // The count includes identifier 0 once per part: part 0 holds 10 entries, and parts 1 and 2 hold
  // 11 each.
  EXPECT_EQ(m.ApproximateCount(), 32u);
  std::vector<uint64_t> seen;
  Error err = m.Iterate(IDRange::All(), [&](const InfoRef& r) {
    // MakeID puts the low byte of n last in the digest, so for these small n the last byte
    // recovers n.
    uint64_t n = uint8_t(r.content_id.Hash().back());
    seen.push_back(n);
    EXPECT_EQ(r.pack_blob_id, "p" + std::to_string(n == 0 ? 2 : n % 3));
    return Error();
  });
  EXPECT_TRUE(err.ok());
  ASSERT_EQ(seen.size(), 30u);
  for (uint64_t i = 0; i < 30; ++i) EXPECT_EQ(seen[i], i);
  InfoRef ref;
  EXPECT_FALSE(*m.Find(MakeID(31), &ref));
  ASSERT_TRUE(*m.Find(MakeID(0), &ref));
  // Time 2 marks part 2's copy, the latest write.
  EXPECT_EQ(ref.timestamp_seconds, 2);
}

TEST(MergedTest, PartErrorsAreWrapped) {
  Builder b;
  b.Add(Entry(MakeID(1), "p"));
  std::string bytes = Serialize(b, kVersion1);
  bytes[8 + 17 + 8] = char(0x40);  // pack identifier offset far outside
  // Built without filters, so Find asks both parts, and the damaged part's error surfaces even
  // though the other part holds the identifier.
  Merged m({One({Entry(MakeID(1), "q")}), MustOpen(bytes)});
  InfoRef ref;
  auto found = m.Find(MakeID(1), &ref);
  EXPECT_EQ(found.error().text(),
            "error getting id 00000000000000000000000000000001 from index shard: "
            "invalid pack blob ID offset 1073741869 of entry 0");
  Error err = m.Iterate(IDRange::All(), [](const InfoRef&) { return Error(); });
  EXPECT_TRUE(err.failed());
}

TEST(MergedTest, Empty) {
  // With no parts, Find reports the identifier absent and the count is the empty sum.
  Merged m({});
  InfoRef ref;
  EXPECT_FALSE(*m.Find(MakeID(1), &ref));
  EXPECT_EQ(m.ApproximateCount(), 0u);
}

}  // namespace
}  // namespace tavro::content::index
