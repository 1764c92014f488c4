// The committed content set's own decisions: tiny indexes combined into
// one without changing any winner, and when a refresh is due.
#include "tavro/content/indexblob/committed.h"

#include <gtest/gtest.h>

#include "tavro/content/index/merged.h"
#include "tavro/content/indexblob/names.h"
#include "tavro/content/indexblob/test_repo.h"

namespace tavro::content::indexblob {
namespace {

using index::testing::Entry;
using index::testing::MakeID;
using testing::TestRepo;

class CommittedSetTest : public ::testing::Test {
 protected:
  std::string Write(const std::vector<Info>& entries, int session) {
    return repo_.WriteIndex(kLegacyIndexPrefix, entries, "s" + std::to_string(session) + "-c1")
        .blob_id;
  }

  TestRepo repo_;
  velmora::Context& ctx_ = repo_.ctx;
  LegacyManager manager_{repo_.codec()};
};

std::vector<Info> Walk(const index::Index& idx) {
  std::vector<Info> out;
  Error err = idx.Iterate(index::IDRange::All(), [&](const index::InfoRef& e) {
    out.push_back(e.ToInfo());
    return Error();
  });
  EXPECT_TRUE(err.ok()) << err.text();
  return out;
}

TEST_F(CommittedSetTest, SmallIndexesAreCombinedWithTheSameWinners) {
  // Identifiers 0..9 appear in several small indexes with every kind of
  // tie: a later write, a deletion at the same time as a live entry, a
  // later deletion, the same time in two packs. A large index shares some.
  std::vector<std::vector<Info>> small = {
      {Entry(MakeID(0), "p1", 100), Entry(MakeID(1), "p1", 100), Entry(MakeID(2), "p1", 100),
       Entry(MakeID(3), "p1", 100)},
      {Entry(MakeID(0), "p2", 200), Entry(MakeID(1), "p2", 100, true),
       Entry(MakeID(2), "p2", 150, true), Entry(MakeID(3), "p9", 100)},
      {Entry(MakeID(4), "p3", 100, true), Entry(MakeID(5), "p3", 100),
       Entry(MakeID(6, "k"), "p3", 100), Entry(MakeID(0), "p0", 150)},
  };
  std::vector<Info> large;
  for (uint64_t i = 5; i < 5 + kSmallIndexEntries + 20; ++i) {
    large.push_back(Entry(MakeID(i), "big", i == 5 ? 50 : 300));
  }
  std::vector<std::shared_ptr<const index::Index>> separate;
  for (size_t i = 0; i < small.size(); ++i) {
    Write(small[i], int(i));
    separate.push_back(index::testing::MustOpen(index::testing::Serialize(
        [&] {
          index::Builder b;
          for (const Info& e : small[i]) b.Add(e);
          return b;
        }(),
        index::kVersion2)));
  }
  Write(large, 99);
  {
    index::Builder b;
    for (const Info& e : large) b.Add(e);
    separate.push_back(index::testing::MustOpen(index::testing::Serialize(b, index::kVersion2)));
  }
  const index::Merged want(separate);

  CommittedSet set(&manager_, repo_.codec());
  ASSERT_TRUE(set.Load(ctx_).ok());
  auto view = set.View();
  // The three small indexes hold 12 entries of 7 identifiers: combined,
  // they count as one index of 7.
  EXPECT_EQ(view->ApproximateCount(), large.size() + 7);

  for (uint64_t i = 0; i < 130; ++i) {
    for (const char* prefix : {"", "k"}) {
      Info got, expected;
      bool found = *view->GetInfo(MakeID(i, prefix), &got);
      ASSERT_EQ(found, *want.GetInfo(MakeID(i, prefix), &expected)) << i << prefix;
      if (found) EXPECT_EQ(got, expected) << i << prefix;
    }
  }
  EXPECT_EQ(Walk(*view), Walk(want));
  Info got;
  ASSERT_TRUE(*view->GetInfo(MakeID(1), &got));
  EXPECT_FALSE(got.deleted);  // live wins a tie with a deletion
  ASSERT_TRUE(*view->GetInfo(MakeID(2), &got));
  EXPECT_TRUE(got.deleted);  // the later deletion is kept
  ASSERT_TRUE(*view->GetInfo(MakeID(3), &got));
  EXPECT_EQ(got.pack_blob_id, "p9");
}

TEST_F(CommittedSetTest, RefreshIsDueFifteenMinutesAfterTheLastLoad) {
  Write({Entry(MakeID(1), "p1")}, 1);
  blob::FakeClock clock;
  CommittedSet set(&manager_, repo_.codec(), {.clock = &clock});
  EXPECT_TRUE(set.RefreshDue());
  ASSERT_TRUE(set.Load(ctx_).ok());
  EXPECT_FALSE(set.RefreshDue());
  clock.Advance(std::chrono::minutes(15) - std::chrono::seconds(1));
  EXPECT_FALSE(set.RefreshDue());
  clock.Advance(std::chrono::seconds(1));
  EXPECT_TRUE(set.RefreshDue());
  ASSERT_TRUE(set.Load(ctx_).ok());
  EXPECT_FALSE(set.RefreshDue());
}

}  // namespace
}  // namespace tavro::content::indexblob
