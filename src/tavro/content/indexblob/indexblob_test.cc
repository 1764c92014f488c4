// Index blobs against the local file-system store with a real repository
// format: naming, sealing, complete sets, the scheme without epochs and the
// committed content set.
#include <gtest/gtest.h>

#include "common/strings.h"
#include "tavro/blob/errors.h"
#include "tavro/blob/wrapper.h"
#include "tavro/content/indexblob/committed.h"
#include "tavro/content/indexblob/crypto.h"
#include "tavro/content/indexblob/errors.h"
#include "tavro/content/indexblob/names.h"
#include "tavro/content/indexblob/test_repo.h"
#include "tavro/encryption/errors.h"

namespace tavro::content::indexblob {
namespace {

using index::testing::Entry;
using index::testing::MakeID;
using testing::TestRepo;
using velmora::gather::Bytes;

blob::Metadata Meta(std::string id) { return blob::Metadata{std::move(id), 1, {}}; }

// Sorted so that comparisons do not depend on listing order.
std::vector<std::string> IDs(const std::vector<blob::Metadata>& blobs) {
  std::vector<std::string> ids;
  for (const auto& m : blobs) ids.push_back(m.blob_id);
  std::sort(ids.begin(), ids.end());
  return ids;
}

TEST(IndexBlobNames, IVComesFromTheLast32HexDigitsBeforeTheFirstDash) {
  const std::string digest = "00112233445566778899aabbccddeeff";
  // Traced through BlobIV: the first two heads end in the digest; in the third the head before '-'
  // is "n" plus 30 digits, 31 characters, too short although 32 hex digits follow the dash; in the
  // fourth the last 32 characters of the head end in 'z' and do not decode.
  struct Case {
    std::string id;
    bool ok;
    std::string text;
  } cases[] = {
      {"xn0_" + digest + "-s1-c1", true, ""},
      {"ffff" + digest, true, ""},
      {"n" + digest.substr(2) + "-s" + digest, false, "blob id too short: n"},
      {"xn0_" + digest.substr(1) + "z-s1-c1", false, "invalid blob ID: xn0_"},
  };
  for (const Case& c : cases) {
    auto iv = BlobIV(c.id);
    ASSERT_EQ(iv.ok(), c.ok) << c.id;
    if (c.ok) {
      EXPECT_EQ(velmora::HexEncode(*iv), digest);
    } else {
      EXPECT_TRUE(iv.error().Is(kInvalidBlobID));
      EXPECT_TRUE(iv.error().text().starts_with(c.text)) << iv.error().text();
    }
  }
}

TEST(IndexBlobNames, FamiliesParseTheirNumbers) {
  EXPECT_EQ(EpochBlobPrefix(kUncompactedPrefix, 12), "xn12_");
  EXPECT_EQ(RangeCheckpointPrefix(0, 7), "xr0_7_");
  EXPECT_EQ(EpochMarkerID(3), "xe3");
  EXPECT_EQ(DeletionWatermarkID(velmora::Time::FromUnixSeconds(1700000000)), "xw1700000000");
  EXPECT_EQ(FlushSuffix("sabc", 3), "sabc-c3");
  // The session bytes are hex-encoded: "\x01\xff" becomes "s01ff".
  EXPECT_EQ(CompactionSuffix("\x01\xff", 2), "s01ff-c2");

  EXPECT_EQ(ParseEpoch("xn12_abc-s1-c1", kUncompactedPrefix), 12);
  EXPECT_EQ(ParseEpoch("xe7", kEpochMarkerPrefix), 7);
  // Parsing rejects another prefix, a non-number after the prefix and, for markers, trailing
  // characters.
  EXPECT_EQ(ParseEpoch("xs3_abc", kUncompactedPrefix), std::nullopt);
  EXPECT_EQ(ParseEpoch("xnq_abc", kUncompactedPrefix), std::nullopt);
  EXPECT_EQ(ParseEpoch("xe7x", kEpochMarkerPrefix), std::nullopt);
  EXPECT_EQ(ParseRange("xr2_9_abc-s1-c1"), std::make_pair(int64_t{2}, int64_t{9}));
  // A range needs two numbers in order, so 9 then 2 is rejected.
  EXPECT_EQ(ParseRange("xr9_2_abc"), std::nullopt);
  EXPECT_EQ(ParseRange("xr2_abc"), std::nullopt);
  EXPECT_EQ(ParseDeletionWatermark("xw1700000000"), velmora::Time::FromUnixSeconds(1700000000));
  EXPECT_EQ(ParseDeletionWatermark("xw17x"), std::nullopt);
  EXPECT_EQ(ParseDeletionWatermark("xw"), std::nullopt);
}

TEST(IndexBlobNames, OnlyCompleteSetsAreUsed) {
  // Blobs are grouped by their "-s<session>-c<count>" suffix and a group is used only when it
  // holds count blobs: sAA-c3 has 2 of 3, and s09-c2 and s09-c3 each hold 1, so they are dropped;
  // s0102-c2 with 2 and sBB-c1 with 1 are kept, and "xn1_d", without a suffix, stands alone.
  std::vector<blob::Metadata> listed = {
      Meta("xs1_a-sAA-c3"), Meta("xn1_b-s0102-c2"), Meta("xs1_c-sAA-c3"),
      Meta("xn1_d"),        Meta("xn1_e-s0102-c2"), Meta("xs1_f-sBB-c1"),
      Meta("xn1_g-s09-c2"),  // its twin of the same flush is missing
      Meta("xn1_h-s09-c3"),  // same session, another count: its own set
  };
  EXPECT_EQ(
      IDs(CompleteSetBlobs(listed)),
      (std::vector<std::string>{"xn1_b-s0102-c2", "xn1_d", "xn1_e-s0102-c2", "xs1_f-sBB-c1"}));
  // The 3-shard compaction lacks one shard, so the first complete set is the
  // next one.
  auto first = FirstCompleteSet({Meta("xs1_a-sAA-c3"), Meta("xs1_c-sAA-c3"), Meta("xs1_z-sBB-c1")});
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(IDs(*first), std::vector<std::string>{"xs1_z-sBB-c1"});
  listed.push_back(Meta("xs1_i-sAA-c3"));
  // The third sAA shard completes that compaction, and the sAA set is then returned with its 3
  // blobs.
  EXPECT_EQ(IDs(*FirstCompleteSet(listed)).size(), 3u);
}

class IndexBlobTest : public ::testing::Test {
 protected:
  TestRepo repo_;
  velmora::Context& ctx_ = repo_.ctx;
};

TEST_F(IndexBlobTest, SealedBlobsAreNamedByDigestAndOpenOnlyUnderTheirName) {
  auto t = repo_.transforms().Current(ctx_);
  ASSERT_TRUE(t.ok());
  auto sealed = EncryptBlob(**t, Bytes::FromString("index bytes"), "xn0_", "s1234-c1");
  ASSERT_TRUE(sealed.ok()) << sealed.error().text();
  auto digest = (*t)->HashFunc().Sum("index bytes");
  EXPECT_EQ(sealed->blob_id, "xn0_" + velmora::HexEncode(digest->str()) + "-s1234-c1");
  // The plaintext is 11 bytes and the sealed form adds only the encryptor's fixed overhead.
  EXPECT_EQ(sealed->data.size(), 11u + (*t)->Encryptor().Overhead());

  auto opened = DecryptBlob(**t, sealed->data, sealed->blob_id);
  ASSERT_TRUE(opened.ok()) << opened.error().text();
  EXPECT_EQ(*opened, "index bytes");
  // The suffix is not part of the IV; the digest is.
  EXPECT_TRUE(DecryptBlob(**t, sealed->data, sealed->blob_id.substr(0, 36)).ok());
  std::string other = sealed->blob_id;
  // Index 35 is the last digit of the head, so flipping it changes the IV and decryption fails
  // with the encryptor's kind under the wrapped text.
  other[35] = other[35] == '0' ? '1' : '0';
  auto wrong = DecryptBlob(**t, sealed->data, other);
  ASSERT_TRUE(wrong.failed());
  EXPECT_TRUE(wrong.error().Is(encryption::kDecryptFailed));
  EXPECT_TRUE(wrong.error().text().starts_with("error decrypting BLOB " + other + ": "));
}

TEST_F(IndexBlobTest, LegacySchemeListsCompleteFlushesWithoutItsMarker) {
  LegacyManager m(repo_.codec());
  auto written = m.WriteIndexBlobs(ctx_,
                                   {TestRepo::Shard({Entry(MakeID(1), "p1", 100)}),
                                    TestRepo::Shard({Entry(MakeID(2), "p1", 100)}),
                                    TestRepo::Shard({Entry(MakeID(3), "p1", 100)})},
                                   "s0011");
  ASSERT_TRUE(written.ok()) << written.error().text();
  ASSERT_EQ(written->size(), 3u);
  for (const auto& w : *written) {
    EXPECT_TRUE(w.blob_id.starts_with("n")) << w.blob_id;
    EXPECT_TRUE(w.blob_id.ends_with("-s0011-c3")) << w.blob_id;
    EXPECT_GT(w.length, 0);
  }
  // The scheme's marker blob is stored to show that the listing leaves it out.
  ASSERT_TRUE(repo_.storage()->PutBlob(ctx_, kLegacyMarkerBlobID, Bytes::FromString("x"), {}).ok());
  auto active = m.ListActiveIndexBlobs(ctx_);
  ASSERT_TRUE(active.ok()) << active.error().text();
  EXPECT_EQ(IDs(active->blobs), IDs(*written));
  EXPECT_TRUE(active->deletion_watermark.IsZero());

  // A flush whose shards are not all there is not used at all.
  ASSERT_TRUE(repo_.storage()->DeleteBlob(ctx_, (*written)[1].blob_id).ok());
  active = m.ListActiveIndexBlobs(ctx_);
  ASSERT_TRUE(active.ok());
  // Deleting one of the three shards leaves the flush incomplete, so none of its blobs is active.
  EXPECT_TRUE(active->blobs.empty());
}

TEST_F(IndexBlobTest, CompactionMergesWinnersKeepsDeletionsAndSharesOneSuffix) {
  Codec codec = repo_.codec();
  blob::Metadata a = repo_.WriteIndex(
      "xn0_", {Entry(MakeID(1), "p1", 100), Entry(MakeID(2), "p1", 100)}, "s01-c1");
  blob::Metadata b = repo_.WriteIndex(
      "xn0_", {Entry(MakeID(1), "p2", 200), Entry(MakeID(2), "p1", 300, true)}, "s02-c1");
  // Identifier 1 is won by the later write in p2; identifier 2's deletion at 300 wins over the
  // live entry at 100 and is kept in the output rather than dropped.
  auto out = codec.CompactInto(ctx_, {a.blob_id, b.blob_id}, "xs0_");
  ASSERT_TRUE(out.ok()) << out.error().text();
  ASSERT_EQ(out->size(), 1u);
  EXPECT_TRUE((*out)[0].blob_id.starts_with("xs0_"));
  EXPECT_TRUE((*out)[0].blob_id.ends_with("-c1"));
  // The one output shard carries "-c1", so it forms a complete set by itself.
  EXPECT_EQ(FirstCompleteSet(*out)->size(), 1u);

  auto idx = codec.OpenIndex(ctx_, (*out)[0].blob_id);
  ASSERT_TRUE(idx.ok()) << idx.error().text();
  Info got;
  ASSERT_TRUE(*(*idx)->GetInfo(MakeID(1), &got));
  EXPECT_EQ(got.pack_blob_id, "p2");
  ASSERT_TRUE(*(*idx)->GetInfo(MakeID(2), &got));
  EXPECT_TRUE(got.deleted);
  EXPECT_EQ(got.timestamp_seconds, 300);
}

// A manager over fixed blobs and watermark, whose listing can name blobs
// that are already gone.
class FixedManager final : public Manager {
 public:
  Result<std::vector<blob::Metadata>> WriteIndexBlobs(const Context&, const std::vector<Bytes>&,
                                                      std::string_view) override {
    return Error::New("unused");
  }
  Result<ActiveIndexBlobs> ListActiveIndexBlobs(const Context&) override {
    ++listings;
    ActiveIndexBlobs out = active;
    // The extra name is well formed, "xn0_" and 32 hex digits, so its IV parses, but no blob has
    // it: loading it fails as a blob that vanished.
    if (listings <= stale_listings) out.blobs.push_back(Meta("xn0_" + std::string(32, 'a')));
    return out;
  }
  Error Compact(const Context&, const CompactOptions&) override { return Error(); }
  // The list-cache flush before each retry has nothing to do here.
  void Invalidate() override {}

  ActiveIndexBlobs active;
  int stale_listings = 0;
  int listings = 0;
};

TEST_F(IndexBlobTest, DeletionsPastTheWatermarkHideTheWholeIdentifier) {
  Codec codec = repo_.codec();
  // Content 1: live in one index, deleted later in another. Content 2:
  // deleted after the watermark. Content 3: live only.
  FixedManager m;
  m.active.blobs = {
      repo_.WriteIndex("xn0_", {Entry(MakeID(1), "p1", 100), Entry(MakeID(3), "p1", 100)},
                       "s01-c1"),
      repo_.WriteIndex("xn0_",
                       {Entry(MakeID(1), "p1", 200, true), Entry(MakeID(2), "p1", 201, true)},
                       "s02-c1")};
  // Watermark 200: identifier 1's winner is its deletion at 200, at the watermark, so it
  // disappears entirely and the older live entry in p1 is not seen; identifier 2's deletion at 201
  // is past it and stays visible as a deletion.
  m.active.deletion_watermark = velmora::Time::FromUnixSeconds(200);
  CommittedSet set(&m, codec);
  ASSERT_TRUE(set.Load(ctx_).ok());

  auto view = set.View();
  Info got;
  EXPECT_FALSE(*view->GetInfo(MakeID(1), &got));
  ASSERT_TRUE(*view->GetInfo(MakeID(2), &got));
  EXPECT_TRUE(got.deleted);
  ASSERT_TRUE(*view->GetInfo(MakeID(3), &got));
  std::vector<ID> seen;
  ASSERT_TRUE(view->Iterate(index::IDRange::All(),
                            [&](const index::InfoRef& e) {
                              seen.push_back(e.content_id);
                              return Error();
                            })
                  .ok());
  // Scans skip hidden identifiers the same way lookups do.
  EXPECT_EQ(seen, (std::vector<ID>{MakeID(2), MakeID(3)}));

  // Without a watermark the deletion is the entry seen.
  m.active.deletion_watermark = {};
  // With the watermark cleared, the deletion at 200 is again the winner returned.
  ASSERT_TRUE(set.Load(ctx_).ok());
  ASSERT_TRUE(*set.View()->GetInfo(MakeID(1), &got));
  EXPECT_TRUE(got.deleted);
}

TEST_F(IndexBlobTest, LoadRetriesVanishedBlobsWithDoublingSleeps) {
  Codec codec = repo_.codec();
  blob::Metadata a = repo_.WriteIndex("xn0_", {Entry(MakeID(1), "p1", 100)}, "s01-c1");
  using std::chrono::milliseconds;
  // Each stale listing costs one attempt and one sleep, the delay doubling from 100 ms; with 3
  // stale listings the fourth attempt succeeds after sleeps of 100, 200 and 400 ms. With 10, all
  // 10 attempts fail and only nine sleeps happen, the last 100 ms × 2^8 = 25600 ms, since none
  // follows the final attempt.
  struct Case {
    int stale_listings;
    bool ok;
    std::vector<blob::Clock::Duration> sleeps;
  } cases[] = {
      {0, true, {}},
      {3, true, {milliseconds(100), milliseconds(200), milliseconds(400)}},
      {10,
       false,
       {milliseconds(100), milliseconds(200), milliseconds(400), milliseconds(800),
        milliseconds(1600), milliseconds(3200), milliseconds(6400), milliseconds(12800),
        milliseconds(25600)}},
  };
  for (const Case& c : cases) {
    // A fresh manager and clock for each case keep the listing count and the recorded sleeps per
    // case.
    FixedManager m;
    m.active.blobs = {a};
    m.stale_listings = c.stale_listings;
    blob::FakeClock clock;
    CommittedSet set(&m, codec, {.clock = &clock});
    Error err = set.Load(ctx_);
    EXPECT_EQ(clock.Sleeps(), c.sleeps) << c.stale_listings;
    if (c.ok) {
      ASSERT_TRUE(err.ok()) << err.text();
      // The vanished blob is not among the blobs behind the view.
      EXPECT_EQ(set.BlobIDs(), std::vector<std::string>{a.blob_id});
    } else {
      EXPECT_TRUE(err.Is(kLoadRetriesExhausted));
      EXPECT_EQ(err.text(), "unable to load pack indexes despite 10 retries");
      EXPECT_EQ(m.listings, 10);
    }
  }
}

TEST_F(IndexBlobTest, LoadStopsAtOnceOnOtherFailures) {
  FixedManager m;
  // A blob that exists but is not an index blob of this repository.
  std::string id = "xn0_" + std::string(32, 'b');
  // The name is well formed, so the failure comes from decrypting the bytes, not from BlobIV, and
  // it ends the load on the first attempt: one listing and no sleep.
  ASSERT_TRUE(
      repo_.storage()
          ->PutBlob(ctx_, id,
                    Bytes::FromString("garbage bytes here, long enough to hold a nonce and tag"),
                    {})
          .ok());
  m.active.blobs = {Meta(id)};
  blob::FakeClock clock;
  CommittedSet set(&m, repo_.codec(), {.clock = &clock});
  Error err = set.Load(ctx_);
  ASSERT_TRUE(err.failed());
  EXPECT_TRUE(err.text().starts_with("error decrypting BLOB " + id)) << err.text();
  EXPECT_TRUE(clock.Sleeps().empty());
  EXPECT_EQ(m.listings, 1);
}

}  // namespace
}  // namespace tavro::content::indexblob
