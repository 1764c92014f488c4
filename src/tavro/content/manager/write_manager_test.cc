/*
 * Tests the write manager against a ManagerEnv that supplies storage, a clock the tests advance,
 * injectable storage faults, the debug log and listings of stored blobs by first letter ("p"/"q"
 * packs, "n" index blobs, "s" session markers). A fresh SharedManager from env.OpenShared stands
 * for a new process, which can only see what was committed. The tests cover reads before and after
 * a flush, deduplication, pack and forced flushes, deletion ordering, iteration merging, recovery
 * of a lost index, retries of failed uploads and spool appends, session markers, the long-pause
 * recheck, concurrency, prefetch, verification and caches.
 */
#include "tavro/content/manager/write_manager.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <thread>

#include "tavro/blob/errors.h"
#include "tavro/compression/registry.h"
#include "tavro/content/index/builder.h"
#include "tavro/content/manager/errors.h"
#include "tavro/content/manager/test_env.h"
#include "testing/temp_dir.h"

namespace tavro::content::manager {
namespace {

using testing::ManagerEnv;
using testing::RandomBytes;
using testing::View;

// Records a test failure and returns 0 if the registry has no zstd.
compression::HeaderID Zstd() {
  auto c = compression::CompressorByName("zstd");
  EXPECT_TRUE(c.ok());
  return c.ok() ? (*c)->header_id() : 0;
}

// Returns an empty string after recording a failure, so a following comparison also fails rather
// than dereferencing an error.
std::string Read(WriteManager& w, const ID& id) {
  auto data = w.GetContent(velmora::Context::Background(), id);
  EXPECT_TRUE(data.ok()) << data.error().text();
  return data.ok() ? *data : "";
}

std::set<std::string> PackIDs(const std::vector<Info>& infos) {
  std::set<std::string> out;
  for (const Info& i : infos) out.insert(i.pack_blob_id);
  return out;
}

// The 300000 repeated bytes are compressed with zstd. The random content is written uncompressed
// under prefix "k".
TEST(WriteManagerTest, ReadsBeforeFlushFromMemoryAndAfterReopenFromStorage) {
  ManagerEnv env;
  auto shared = env.OpenShared();
  auto w = env.Writer(shared.get());
  std::string text(300000, 'a');
  std::string random = RandomBytes(100000, 1);
  auto t = w->WriteContent(env.ctx, View(text), "", Zstd());
  auto r = w->WriteContent(env.ctx, View(random), "k", 0);
  ASSERT_TRUE(t.ok() && r.ok());
  EXPECT_EQ(r->String()[0], 'k');
  // Nothing stored yet: both are served from the pending packs.
  EXPECT_TRUE(env.List("p").empty());
  EXPECT_TRUE(env.List("q").empty());
  EXPECT_EQ(Read(*w, *t), text);
  EXPECT_EQ(Read(*w, *r), random);

  ASSERT_TRUE(w->Flush(env.ctx).ok());
  // A content with a prefix goes to a "q" pack, one without to a "p" pack.
  EXPECT_EQ(env.List("p").size(), 1u);
  EXPECT_EQ(env.List("q").size(), 1u);
  EXPECT_FALSE(env.List("n").empty());
  EXPECT_TRUE(env.List("s").empty()) << "the session is committed";

  // A new shared manager can read only what the flush committed, so this shows that both packs and
  // the index were stored.
  auto fresh_shared = env.OpenShared();
  auto fresh = env.Writer(fresh_shared.get());
  EXPECT_EQ(Read(*fresh, *t), text);
  EXPECT_EQ(Read(*fresh, *r), random);
  auto info = fresh->ContentInfo(env.ctx, *t);
  ASSERT_TRUE(info.ok());
  EXPECT_EQ(info->compression_header_id, Zstd());
  // Highly repetitive data must compress to under a tenth of its size.
  EXPECT_LT(info->packed_length, text.size() / 10);
  EXPECT_EQ(info->original_length, text.size());
}

// An index blob is the index of its entries and nothing more: the random
// suffix belongs to a pack's local index only.
TEST(WriteManagerTest, IndexBlobHoldsTheIndexWithoutRandomSuffix) {
  // Three small contents are built into the index the same way: stable, with a shard limit of
  // 1000. This gives one shard, whose bytes must equal the decrypted index blob exactly.
  ManagerEnv env;
  auto shared = env.OpenShared();
  auto w = env.Writer(shared.get());
  std::vector<ID> ids;
  for (int i = 0; i < 3; ++i) {
    auto id = w->WriteContent(env.ctx, View(RandomBytes(1000, i)), "", 0);
    ASSERT_TRUE(id.ok());
    ids.push_back(*id);
  }
  ASSERT_TRUE(w->Flush(env.ctx).ok());
  const auto blobs = env.List("n");
  ASSERT_EQ(blobs.size(), 1u);
  auto plain = env.ReadIndexBlob(blobs[0]);
  ASSERT_TRUE(plain.ok()) << plain.error().text();
  index::Builder expected;
  for (const ID& id : ids) {
    auto info = w->ContentInfo(env.ctx, id);
    ASSERT_TRUE(info.ok());
    expected.Add(*info);
  }
  auto version = env.IndexVersion();
  ASSERT_TRUE(version.ok());
  auto shards = expected.BuildShards(*version, /*stable=*/true, 1000);
  ASSERT_TRUE(shards.ok() && shards->size() == 1u);
  EXPECT_EQ(static_cast<int64_t>(plain->size()), (*shards)[0].Length());
  EXPECT_EQ(*plain, (*shards)[0].ToString());
}

// The second write by the same writer is deduplicated against its own pending pack, which counts
// one deduplication.
TEST(WriteManagerTest, SameDataIsStoredOnce) {
  ManagerEnv env;
  auto shared = env.OpenShared();
  auto w = env.Writer(shared.get());
  std::string data = RandomBytes(50000, 2);
  auto a = w->WriteContent(env.ctx, View(data), "", 0);
  auto b = w->WriteContent(env.ctx, View(data), "", 0);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(*a, *b);
  ASSERT_TRUE(w->Flush(env.ctx).ok());
  const int64_t uploaded = env.uploaded();

  // A second writer finds it in the committed set and stores nothing.
  auto w2 = env.Writer(shared.get());
  auto c = w2->WriteContent(env.ctx, View(data), "", 0);
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(*c, *a);
  ASSERT_TRUE(w2->Flush(env.ctx).ok());
  EXPECT_EQ(env.uploaded(), uploaded);
  EXPECT_EQ(env.List("p").size(), 1u);

  std::vector<Info> all;
  ASSERT_TRUE(w2->IterateContents(env.ctx, {}, [&](const Info& i) {
                  all.push_back(i);
                  return Error();
                }).ok());
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(w->stats().deduplicated_contents.load(), 1);
  EXPECT_EQ(w2->stats().deduplicated_contents.load(), 1);
}

// Four 4 MiB contents stay under the pack limit, so nothing is stored. The fifth fills the pack,
// which is uploaded in the background; WaitForPackUploads is needed before listing.
TEST(WriteManagerTest, FullPackIsUploadedAtOnce) {
  ManagerEnv env;
  auto shared = env.OpenShared();
  auto w = env.Writer(shared.get());
  // The default max pack size is 20 MiB: with the format bytes and the
  // preamble, the fifth 4 MiB content reaches it.
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(w->WriteContent(env.ctx, View(RandomBytes(4 << 20, 10 + i)), "", 0).ok());
  }
  EXPECT_TRUE(env.List("p").empty());
  ASSERT_TRUE(w->WriteContent(env.ctx, View(RandomBytes(4 << 20, 20)), "", 0).ok());
  ASSERT_TRUE(w->WaitForPackUploads(env.ctx).ok());
  EXPECT_EQ(env.List("p").size(), 1u);
  EXPECT_TRUE(env.List("n").empty()) << "no index before a flush";
  EXPECT_EQ(env.List("s").size(), 1u) << "the session marker stays until the index is written";
}

// Nine minutes is within the forced-flush interval. After 11 minutes in all, the third write
// flushes both packs and the index.
TEST(WriteManagerTest, PendingWritesAreFlushedAfterTenMinutes) {
  ManagerEnv env;
  auto shared = env.OpenShared();
  auto w = env.Writer(shared.get());
  ASSERT_TRUE(w->WriteContent(env.ctx, View("first"), "", 0).ok());
  env.Advance(std::chrono::minutes(9));
  ASSERT_TRUE(w->WriteContent(env.ctx, View("second"), "", 0).ok());
  EXPECT_TRUE(env.List("n").empty());
  env.Advance(std::chrono::minutes(2));
  ASSERT_TRUE(w->WriteContent(env.ctx, View("third"), "", 0).ok());
  EXPECT_EQ(env.List("p").size(), 1u);
  EXPECT_FALSE(env.List("n").empty());
}

// The deletion entry keeps the original pack id. Undelete and rewrite each store the data in a new
// pack, and each entry needs a larger timestamp than the one before.
TEST(WriteManagerTest, DeleteUndeleteRewrite) {
  ManagerEnv env;
  auto shared = env.OpenShared();
  auto w = env.Writer(shared.get());
  auto id = w->WriteContent(env.ctx, View("some data"), "", 0);
  ASSERT_TRUE(id.ok());
  ASSERT_TRUE(w->Flush(env.ctx).ok());
  auto written = w->ContentInfo(env.ctx, *id);
  ASSERT_TRUE(written.ok());

  ASSERT_TRUE(w->DeleteContent(env.ctx, *id).ok());
  EXPECT_TRUE(w->GetContent(env.ctx, *id).error().Is(kContentNotFound));
  auto deleted = w->ContentInfo(env.ctx, *id);
  ASSERT_TRUE(deleted.ok());
  EXPECT_TRUE(deleted->deleted);
  EXPECT_GT(deleted->timestamp_seconds, written->timestamp_seconds)
      << "the clock did not move, yet the deletion must be newer";
  EXPECT_EQ(deleted->pack_blob_id, written->pack_blob_id);
  ASSERT_TRUE(w->Flush(env.ctx).ok());

  {  // a fresh process sees the deletion
    auto s2 = env.OpenShared();
    auto w2 = env.Writer(s2.get());
    EXPECT_TRUE(w2->GetContent(env.ctx, *id).error().Is(kContentNotFound));
    // Undelete stores the data again, live, in a new pack.
    ASSERT_TRUE(w2->UndeleteContent(env.ctx, *id).ok());
    EXPECT_EQ(Read(*w2, *id), "some data");
    auto undeleted = w2->ContentInfo(env.ctx, *id);
    ASSERT_TRUE(undeleted.ok());
    EXPECT_FALSE(undeleted->deleted);
    EXPECT_GT(undeleted->timestamp_seconds, deleted->timestamp_seconds);
    EXPECT_NE(undeleted->pack_blob_id, written->pack_blob_id);
    ASSERT_TRUE(w2->Flush(env.ctx).ok());

    // Rewriting moves it again and keeps it live.
    ASSERT_TRUE(w2->RewriteContent(env.ctx, *id).ok());
    auto rewritten = w2->ContentInfo(env.ctx, *id);
    ASSERT_TRUE(rewritten.ok());
    EXPECT_NE(rewritten->pack_blob_id, undeleted->pack_blob_id);
    EXPECT_FALSE(rewritten->deleted);
    ASSERT_TRUE(w2->Flush(env.ctx).ok());
  }
  auto s3 = env.OpenShared();
  auto w3 = env.Writer(s3.get());
  EXPECT_EQ(Read(*w3, *id), "some data");
  // This identifier was never written, so its deletion must fail with kContentNotFound.
  auto never = ID::FromHash("", std::string(16, '\x02'));
  EXPECT_TRUE(w3->DeleteContent(env.ctx, *never).Is(kContentNotFound));
}

// A content deleted while still in a pending pack leaves no entry at all. ContentInfo fails, and
// iteration with deletions included sees only `keep`.
TEST(WriteManagerTest, DeletingAPendingContentLeavesNoDeletionEntry) {
  ManagerEnv env;
  auto shared = env.OpenShared();
  auto w = env.Writer(shared.get());
  auto keep = w->WriteContent(env.ctx, View("keep"), "", 0);
  auto gone = w->WriteContent(env.ctx, View("gone"), "", 0);
  ASSERT_TRUE(keep.ok() && gone.ok());
  ASSERT_TRUE(w->DeleteContent(env.ctx, *gone).ok());
  EXPECT_TRUE(w->ContentInfo(env.ctx, *gone).error().Is(kContentNotFound));
  ASSERT_TRUE(w->Flush(env.ctx).ok());
  std::vector<Info> all;
  IterateOptions o;
  o.include_deleted = true;
  ASSERT_TRUE(w->IterateContents(env.ctx, o, [&](const Info& i) {
                 all.push_back(i);
                 return Error();
               }).ok());
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].content_id, *keep);
}

// The second deletion must outrank both the pending live copy and the committed original.
// Otherwise a fresh process would read the original again.
TEST(WriteManagerTest, DeletingAPendingCopyAlsoDeletesTheCommittedOne) {
  ManagerEnv env;
  auto shared = env.OpenShared();
  auto w = env.Writer(shared.get());
  auto id = w->WriteContent(env.ctx, View("twice"), "", 0);
  ASSERT_TRUE(id.ok());
  ASSERT_TRUE(w->Flush(env.ctx).ok());
  // Deleted and written again: a live pending copy beside a committed
  // deletion and the committed original.
  ASSERT_TRUE(w->DeleteContent(env.ctx, *id).ok());
  ASSERT_TRUE(w->WriteContent(env.ctx, View("twice"), "", 0).ok());
  ASSERT_TRUE(w->DeleteContent(env.ctx, *id).ok());
  ASSERT_TRUE(w->Flush(env.ctx).ok());
  auto s2 = env.OpenShared();
  auto w2 = env.Writer(s2.get());
  EXPECT_TRUE(w2->GetContent(env.ctx, *id).error().Is(kContentNotFound));
}

// The new write after a committed deletion must get a newer timestamp than the deletion, so a
// fresh process sees it live.
TEST(WriteManagerTest, DeleteThenWriteAgainIsNewerThanTheDeletion) {
  ManagerEnv env;
  auto shared = env.OpenShared();
  auto w = env.Writer(shared.get());
  auto id = w->WriteContent(env.ctx, View("again"), "", 0);
  ASSERT_TRUE(w->Flush(env.ctx).ok());
  ASSERT_TRUE(w->DeleteContent(env.ctx, *id).ok());
  ASSERT_TRUE(w->Flush(env.ctx).ok());
  auto again = w->WriteContent(env.ctx, View("again"), "", 0);
  ASSERT_TRUE(again.ok());
  ASSERT_TRUE(w->Flush(env.ctx).ok());
  auto s2 = env.OpenShared();
  auto w2 = env.Writer(s2.get());
  EXPECT_EQ(Read(*w2, *id), "again");
}

// Flushing at i == 10 commits 11 contents of each kind, and the other 9 stay pending.
TEST(WriteManagerTest, IteratesByRangeWithAndWithoutDeletions) {
  ManagerEnv env;
  auto shared = env.OpenShared();
  auto w = env.Writer(shared.get());
  std::vector<ID> plain, prefixed;
  for (int i = 0; i < 20; ++i) {
    auto a = w->WriteContent(env.ctx, View("plain " + std::to_string(i)), "", 0);
    auto b = w->WriteContent(env.ctx, View("listing " + std::to_string(i)), "k", 0);
    ASSERT_TRUE(a.ok() && b.ok());
    plain.push_back(*a);
    prefixed.push_back(*b);
    if (i == 10) ASSERT_TRUE(w->Flush(env.ctx).ok());  // half committed, half pending
  }
  // Deleting a committed content leaves a deletion entry. Deleting a pending one removes it. So
  // the counts are 40 − 2 = 38 without deletions and 39 with them; for prefix "k" they are 18 and
  // 19.
  ASSERT_TRUE(w->DeleteContent(env.ctx, prefixed[0]).ok());   // committed
  ASSERT_TRUE(w->DeleteContent(env.ctx, prefixed[19]).ok());  // pending

  struct Case {
    index::IDRange range;
    bool include_deleted;
    int parallelism;
    size_t want;
  };
  for (const Case& c :
       {Case{index::IDRange::All(), false, 1, 38}, Case{index::IDRange::All(), true, 1, 39},
        Case{index::IDRange::Prefix("k"), false, 4, 18},
        Case{index::IDRange::Prefix("k"), true, 1, 19},
        Case{index::IDRange::Prefix("m"), true, 1, 0}}) {
    std::mutex mu;
    std::vector<ID> seen;
    IterateOptions o{c.range, c.include_deleted, c.parallelism};
    ASSERT_TRUE(w->IterateContents(env.ctx, o, [&](const Info& i) {
                   std::lock_guard lock(mu);
                   seen.push_back(i.content_id);
                   return Error();
                 }).ok());
    EXPECT_EQ(seen.size(), c.want) << c.range.start << " " << c.include_deleted;
    std::set<ID> distinct(seen.begin(), seen.end());
    EXPECT_EQ(distinct.size(), seen.size());
    // Order is checked only on one thread, since batches run in no fixed order.
    if (c.parallelism == 1) EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
  }

  std::map<std::string, size_t> packs;
  ASSERT_TRUE(w->Flush(env.ctx).ok());
  ASSERT_TRUE(w->IteratePacks(env.ctx, {}, [&](const PackContents& p) {
                 packs[p.pack_blob_id] = p.contents.size();
                 return Error();
               }).ok());
  size_t total = 0;
  for (auto& [id, n] : packs) total += n;
  EXPECT_EQ(total, 38u);
  // Two flushes each store one "p" and one "q" pack. The deletion entries keep their original pack
  // ids, and IteratePacks skips them by default.
  EXPECT_EQ(packs.size(), 4u);  // a "p" and a "q" pack per flush
}

// Every third content goes under prefix "k" into a "q" pack. After all index blobs are deleted,
// nothing can be found until each pack's local index is recovered and committed.
TEST(WriteManagerTest, LostIndexIsRebuiltFromPackBlobs) {
  ManagerEnv env;
  std::vector<std::pair<ID, std::string>> contents;
  {
    auto shared = env.OpenShared();
    auto w = env.Writer(shared.get());
    for (int i = 0; i < 50; ++i) {
      std::string data = RandomBytes(1000 + i * 37, 100 + i);
      auto id = w->WriteContent(env.ctx, View(data), i % 3 ? "" : "k", 0);
      ASSERT_TRUE(id.ok());
      contents.emplace_back(*id, data);
    }
    ASSERT_TRUE(w->Flush(env.ctx).ok());
  }
  for (const std::string& n : env.List("n"))
    ASSERT_TRUE(env.raw_storage().DeleteBlob(env.ctx, n).ok());

  auto shared = env.OpenShared();
  auto w = env.Writer(shared.get());
  EXPECT_TRUE(w->GetContent(env.ctx, contents[0].first).error().Is(kContentNotFound));
  size_t recovered = 0;
  for (const std::string& p : env.List("")) {
    if (p[0] != 'p' && p[0] != 'q') continue;
    auto m = env.raw_storage().GetMetadata(env.ctx, p);
    ASSERT_TRUE(m.ok());
    auto entries = w->RecoverIndexFromPackBlob(env.ctx, p, m->length, true);
    ASSERT_TRUE(entries.ok()) << entries.error().text();
    recovered += entries->size();
  }
  EXPECT_EQ(recovered, contents.size());
  ASSERT_TRUE(w->Flush(env.ctx).ok());
  auto s2 = env.OpenShared();
  auto w2 = env.Writer(s2.get());
  for (const auto& [id, data] : contents) EXPECT_EQ(Read(*w2, id), data);
}

// With index flush disabled, a flush stores packs only and logs why. Re-enabling it lets the next
// flush write the index.
TEST(WriteManagerTest, FlushWithIndexFlushDisabledWritesPacksOnly) {
  ManagerEnv env;
  auto shared = env.OpenShared();
  auto w = env.Writer(shared.get());
  ASSERT_TRUE(w->WriteContent(env.ctx, View("x"), "", 0).ok());
  w->DisableIndexFlush();
  ASSERT_TRUE(w->Flush(env.ctx).ok());
  EXPECT_EQ(env.List("p").size(), 1u);
  EXPECT_TRUE(env.List("n").empty());
  auto log = env.Log();
  EXPECT_NE(std::find(log.begin(), log.end(),
                      "not flushing index because flushes are currently disabled"),
            log.end());
  w->EnableIndexFlush();
  ASSERT_TRUE(w->Flush(env.ctx).ok());
  EXPECT_FALSE(env.List("n").empty());
}

// One bit is flipped 100 bytes into the uncompressed 5000-byte content in the stored pack. The
// read must fail with kInvalidChecksum, naming the pack and the content's offset.
TEST(WriteManagerTest, DamagedPackGivesAnErrorNamingContentAndPack) {
  ManagerEnv env;
  auto shared = env.OpenShared();
  auto w = env.Writer(shared.get());
  auto id = w->WriteContent(env.ctx, View(RandomBytes(5000, 7)), "", 0);
  ASSERT_TRUE(w->Flush(env.ctx).ok());
  auto info = w->ContentInfo(env.ctx, *id);
  ASSERT_TRUE(info.ok());
  velmora::gather::WriteBuffer buf;
  ASSERT_TRUE(env.raw_storage().GetBlob(env.ctx, info->pack_blob_id, 0, -1, &buf).ok());
  std::string bytes = buf.ToString();
  bytes[info->pack_offset + 100] ^= 0x20;
  ASSERT_TRUE(env.raw_storage().PutBlob(env.ctx, info->pack_blob_id, View(bytes), {}).ok());
  auto got = w->GetContent(env.ctx, *id);
  ASSERT_TRUE(got.failed());
  EXPECT_TRUE(got.error().Is(kInvalidChecksum));
  EXPECT_NE(got.error().text().find("invalid checksum at " + info->pack_blob_id + " offset " +
                                    std::to_string(info->pack_offset)),
            std::string::npos)
      << got.error().text();
}

// Only the first "p" upload fails. The flush reports it and writes no index, and the content is
// still served from the failed pack in memory.
TEST(WriteManagerTest, FailedPackIsRetriedAndNothingIsLost) {
  ManagerEnv env;
  auto shared = env.OpenShared();
  auto w = env.Writer(shared.get());
  int failures = 1;
  env.storage().SetFault([&](std::string_view op, std::string_view id) {
    if (op == "put" && id[0] == 'p' && failures > 0) {
      failures--;
      return Error::New("injected upload failure");
    }
    return Error();
  });
  auto id = w->WriteContent(env.ctx, View("precious"), "", 0);
  ASSERT_TRUE(id.ok());
  Error first = w->Flush(env.ctx);
  ASSERT_TRUE(first.failed());
  EXPECT_NE(first.text().find("injected upload failure"), std::string::npos);
  EXPECT_TRUE(env.List("n").empty());
  EXPECT_EQ(Read(*w, *id), "precious") << "a failed pack stays readable in memory";
  // The next write retries the failed pack before anything else.
  auto other = w->WriteContent(env.ctx, View("other"), "", 0);
  ASSERT_TRUE(other.ok()) << other.error().text();
  EXPECT_EQ(env.List("p").size(), 1u);
  ASSERT_TRUE(w->Flush(env.ctx).ok());
  auto s2 = env.OpenShared();
  auto w2 = env.Writer(s2.get());
  EXPECT_EQ(Read(*w2, *id), "precious");
  EXPECT_EQ(Read(*w2, *other), "other");
}

// The fault counts every append to a "p" spool. The first two fail and are only logged, so the
// writes succeed with the bytes kept in `data`. Three appends in all means the third append took
// the bytes of both failed attempts.
TEST(WriteManagerTest, SpooledPendingBytesAreReadBackAndFailedAppendsLoseNothing) {
  ManagerEnv env;
  auto shared = env.OpenShared();
  auto w = env.Writer(shared.get());
  std::atomic<int> failing_appends = 2;
  std::atomic<int> appends = 0;
  env.storage().SetFault([&](std::string_view op, std::string_view id) {
    if (op != "append" || id[0] != 'p') return Error();
    appends++;
    if (failing_appends.fetch_sub(1) > 0) return Error::New("injected append failure");
    return Error();
  });
  // 600 KiB each: the second makes the pending bytes worth an append, which
  // fails twice (the bytes stay in memory) and then takes them all.
  std::vector<std::string> data;
  std::vector<ID> ids;
  for (int i = 0; i < 5; ++i) {
    data.push_back(RandomBytes(i < 4 ? 600 << 10 : 1000, 70 + i));
    auto id = w->WriteContent(env.ctx, View(data.back()), "", 0);
    ASSERT_TRUE(id.ok()) << id.error().text();
    ids.push_back(*id);
  }
  EXPECT_EQ(appends.load(), 3);
  bool logged = false;
  for (const std::string& line : env.Log()) {
    logged |= line.find("injected append failure") != std::string::npos;
  }
  EXPECT_TRUE(logged);
  EXPECT_TRUE(env.List("p").empty()) << "spooled bytes are not a blob yet";
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(Read(*w, ids[i]) == data[i]) << "pending content " << i;

  // The append of the pack's last bytes at the flush fails once: the flush
  // fails, the pack stays readable, and the next flush stores it.
  failing_appends = 1;
  Error first = w->Flush(env.ctx);
  ASSERT_TRUE(first.failed());
  EXPECT_NE(first.text().find("injected append failure"), std::string::npos);
  EXPECT_TRUE(env.List("p").empty());
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(Read(*w, ids[i]) == data[i]) << "failed content " << i;
  ASSERT_TRUE(w->Flush(env.ctx).ok());
  EXPECT_EQ(env.List("p").size(), 1u);

  auto s2 = env.OpenShared();
  auto w2 = env.Writer(s2.get());
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(Read(*w2, ids[i]) == data[i]) << "stored content " << i;
}

// The fifth write fills the pack, whose background upload fails. WaitForPackUploads still
// succeeds, since it only waits. The sixth write retries that pack first, and the flush then
// stores the sixth's pack as the second.
TEST(WriteManagerTest, FailedBackgroundUploadIsRetriedAndNothingIsLost) {
  ManagerEnv env;
  auto shared = env.OpenShared();
  auto w = env.Writer(shared.get());
  std::atomic<int> failures = 1;
  env.storage().SetFault([&](std::string_view op, std::string_view id) {
    if (op == "put" && id[0] == 'p' && failures.fetch_sub(1) > 0) {
      return Error::New("injected upload failure");
    }
    return Error();
  });
  // Five 4 MiB contents fill a 20 MiB pack, whose upload fails in the
  // background while the writer goes on.
  std::vector<ID> ids;
  for (int i = 0; i < 6; ++i) {
    auto id = w->WriteContent(env.ctx, View(RandomBytes(4 << 20, 30 + i)), "", 0);
    ASSERT_TRUE(id.ok()) << id.error().text();
    ids.push_back(*id);
    if (i == 4) {
      ASSERT_TRUE(w->WaitForPackUploads(env.ctx).ok());
    }
  }
  // The sixth write retried the failed pack before storing its content.
  EXPECT_EQ(env.List("p").size(), 1u);
  ASSERT_TRUE(w->Flush(env.ctx).ok());
  EXPECT_EQ(env.List("p").size(), 2u);
  auto s2 = env.OpenShared();
  auto w2 = env.Writer(s2.get());
  for (int i = 0; i < 6; ++i) {
    EXPECT_TRUE(Read(*w2, ids[i]) == RandomBytes(4 << 20, 30 + i)) << "content " << i;
  }
}

// The first "p" upload blocks until released and then fails. The 200 ms pause lets the flush start
// waiting on that upload. The flush must then retry it before writing the index, or the index
// would name a missing pack.
TEST(WriteManagerTest, FlushWaitsForBackgroundUploadsAndRetriesTheFailedOnes) {
  ManagerEnv env;
  auto shared = env.OpenShared();
  auto w = env.Writer(shared.get());
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> failed_once{false};
  env.storage().SetFault([&](std::string_view op, std::string_view id) {
    if (op == "put" && id[0] == 'p' && !failed_once.exchange(true)) {
      released.wait();
      return Error::New("injected upload failure");
    }
    return Error();
  });
  std::vector<ID> ids;
  for (int i = 0; i < 5; ++i) {
    auto id = w->WriteContent(env.ctx, View(RandomBytes(4 << 20, 40 + i)), "", 0);
    ASSERT_TRUE(id.ok()) << id.error().text();
    ids.push_back(*id);
  }
  // The full pack's upload hangs, then fails while the flush waits for it:
  // the flush must retry it rather than commit an index without it.
  auto flushed = std::async(std::launch::async, [&] { return w->Flush(env.ctx); });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  release.set_value();
  Error err = flushed.get();
  ASSERT_TRUE(err.ok()) << err.text();
  auto s2 = env.OpenShared();
  auto w2 = env.Writer(s2.get());
  for (int i = 0; i < 5; ++i) {
    EXPECT_TRUE(Read(*w2, ids[i]) == RandomBytes(4 << 20, 40 + i)) << "content " << i;
  }
}

// Removing the markers and packs plays the part of maintenance clearing a session it took for
// abandoned. The flush must fail with kSessionMarkerRemoved and write no index naming the lost
// pack.
TEST(WriteManagerTest, WriterWhoseMarkerWasRemovedDoesNotCommit) {
  ManagerEnv env;
  auto shared = env.OpenShared();
  auto w = env.Writer(shared.get());
  ASSERT_TRUE(w->WriteContent(env.ctx, View("paused"), "", 0).ok());
  w->DisableIndexFlush();
  ASSERT_TRUE(w->Flush(env.ctx).ok());
  // Meanwhile maintenance took the session for abandoned.
  for (const std::string& id : env.List("s"))
    ASSERT_TRUE(env.raw_storage().DeleteBlob(env.ctx, id).ok());
  for (const std::string& id : env.List("p"))
    ASSERT_TRUE(env.raw_storage().DeleteBlob(env.ctx, id).ok());
  w->EnableIndexFlush();
  Error err = w->Flush(env.ctx);
  EXPECT_TRUE(err.Is(kSessionMarkerRemoved)) << err.text();
  EXPECT_TRUE(env.List("n").empty());
}

// Forced flushes keep happening every nine minutes, but disabled index flushes keep the session
// open. 9 + 8 × 9 = 81 minutes passes the one-hour checkpoint, so the marker is rewritten under
// the same session id, and the older one is removed.
TEST(WriteManagerTest, LongSessionRewritesItsMarker) {
  ManagerEnv env;
  auto shared = env.OpenShared();
  auto w = env.Writer(shared.get());
  ASSERT_TRUE(w->WriteContent(env.ctx, View("one"), "", 0).ok());
  auto before = w->ListActiveSessions(env.ctx);
  ASSERT_TRUE(before.ok());
  ASSERT_EQ(before->size(), 1u);
  env.Advance(std::chrono::minutes(9));
  ASSERT_TRUE(w->WriteContent(env.ctx, View("two"), "", 0).ok());
  w->DisableIndexFlush();  // keep the session open across forced flushes
  for (int i = 0; i < 8; ++i) {
    env.Advance(std::chrono::minutes(9));
    ASSERT_TRUE(w->WriteContent(env.ctx, View("more " + std::to_string(i)), "", 0).ok());
  }
  auto after = w->ListActiveSessions(env.ctx);
  ASSERT_TRUE(after.ok());
  ASSERT_EQ(after->size(), 1u);
  const auto& [sid, info] = *after->begin();
  EXPECT_EQ(sid, before->begin()->first);
  EXPECT_GE(info.checkpoint_time - before->begin()->second.checkpoint_time, std::chrono::hours(1));
  EXPECT_EQ(env.List("s").size(), 1u) << "older markers are removed once a newer one is stored";
}

// The reuse happens before a 5-hour pause, longer than the 4-hour threshold. Meanwhile another
// writer deletes the content. The first write after waking marks the reused contents for a check,
// so the flush fails with kDeduplicatedContentMissing rather than committing a dangling reference.
TEST(WriteManagerTest, ContentsReusedBeforeALongPauseAreCheckedBeforeCommitting) {
  ManagerEnv env;
  std::string data = RandomBytes(3000, 9);
  ID id;
  {
    auto s = env.OpenShared();
    auto w = env.Writer(s.get());
    id = *w->WriteContent(env.ctx, View(data), "", 0);
    ASSERT_TRUE(w->Flush(env.ctx).ok());
  }
  auto shared = env.OpenShared();
  auto w = env.Writer(shared.get());
  ASSERT_TRUE(w->WriteContent(env.ctx, View(data), "", 0).ok());  // deduplicated
  env.Advance(std::chrono::hours(5));                             // the laptop sleeps
  {
    // Another device deletes the content meanwhile.
    auto s2 = env.OpenShared();
    auto other = env.Writer(s2.get());
    ASSERT_TRUE(other->DeleteContent(env.ctx, id).ok());
    ASSERT_TRUE(other->Flush(env.ctx).ok());
  }
  ASSERT_TRUE(w->WriteContent(env.ctx, View("after waking"), "", 0).ok());
  Error err = w->Flush(env.ctx);
  EXPECT_TRUE(err.Is(kDeduplicatedContentMissing)) << err.text();
}

// The second writer stores a pack with no index entry. Parallelism 8 also exercises the split of
// the two default prefixes into 32.
TEST(WriteManagerTest, UnreferencedPacksAreFound) {
  ManagerEnv env;
  auto shared = env.OpenShared();
  auto w = env.Writer(shared.get());
  ASSERT_TRUE(w->WriteContent(env.ctx, View("indexed"), "", 0).ok());
  ASSERT_TRUE(w->Flush(env.ctx).ok());
  auto orphan_writer = env.Writer(shared.get());
  auto orphan = orphan_writer->WriteContent(env.ctx, View("orphan"), "", 0);
  ASSERT_TRUE(orphan.ok());
  orphan_writer->DisableIndexFlush();
  ASSERT_TRUE(orphan_writer->Flush(env.ctx).ok());
  auto orphan_info = orphan_writer->ContentInfo(env.ctx, *orphan);
  ASSERT_TRUE(orphan_info.ok());
  EXPECT_EQ(env.List("p").size(), 2u);
  for (int parallelism : {1, 8}) {
    std::vector<std::string> found;
    ASSERT_TRUE(w->IterateUnreferencedPacks(env.ctx, {}, parallelism, [&](const blob::Metadata& m) {
                   found.push_back(m.blob_id);
                   return Error();
                 }).ok());
    EXPECT_EQ(found, std::vector<std::string>{orphan_info->pack_blob_id}) << parallelism;
  }
}

// Odd iterations use seeds shared by all threads, so threads write the same data concurrently. Any
// thread may flush every 50 writes.
TEST(WriteManagerTest, ConcurrentWritersOfOverlappingDataLoseNothing) {
  ManagerEnv env;
  auto shared = env.OpenShared();
  auto w = env.Writer(shared.get());
  constexpr int kThreads = 4, kPerThread = 200;
  std::vector<std::vector<std::pair<ID, std::string>>> written(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        // Half of the data is shared between threads.
        uint64_t seed = (i % 2) ? 1000 + i : 5000 + t * kPerThread + i;
        std::string data = RandomBytes(2000 + (seed % 5000), seed);
        auto id = w->WriteContent(env.ctx, View(data), (seed % 3) ? "" : "k", 0);
        ASSERT_TRUE(id.ok()) << id.error().text();
        written[t].emplace_back(*id, data);
        if (i % 50 == 49) ASSERT_TRUE(w->Flush(env.ctx).ok());
        if (i % 7 == 0) EXPECT_EQ(Read(*w, *id), data);
      }
    });
  }
  for (auto& t : threads) t.join();
  ASSERT_TRUE(w->Flush(env.ctx).ok());
  auto s2 = env.OpenShared();
  auto w2 = env.Writer(s2.get());
  std::set<ID> distinct;
  for (const auto& per : written) {
    for (const auto& [id, data] : per) {
      distinct.insert(id);
      EXPECT_EQ(Read(*w2, id), data);
    }
  }
  size_t count = 0;
  ASSERT_TRUE(w2->IterateContents(env.ctx, {}, [&](const Info&) {
                  count++;
                  return Error();
                }).ok());
  // Iteration must yield each distinct identifier once. Any line in the log counts as a failure
  // here.
  EXPECT_EQ(count, distinct.size());
  for (const std::string& line : env.Log()) ADD_FAILURE() << "invariant: " << line;
}

// For every hint, only the two stored contents are returned, in request order. The made-up
// identifier is left out.
TEST(WriteManagerTest, PrefetchReturnsWhatExists) {
  ManagerEnv env;
  auto shared = env.OpenShared();
  auto w = env.Writer(shared.get());
  auto a = w->WriteContent(env.ctx, View("a"), "", 0);
  auto b = w->WriteContent(env.ctx, View("b"), "k", 0);
  ASSERT_TRUE(w->Flush(env.ctx).ok());
  auto missing = ID::FromHash("", std::string(16, '\x01'));
  for (std::string_view hint : {"", "default", "contents", "blobs", "none"}) {
    auto got = w->PrefetchContents(env.ctx, {*a, *missing, *b}, hint);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, (std::vector<ID>{*a, *b})) << hint;
  }
}

// A full read passes on the intact pack. With the pack cut to 5000 bytes, the default options
// (length check only) find that the 10000-byte content lies beyond its end.
TEST(WriteManagerTest, VerifyFindsTruncatedPacks) {
  ManagerEnv env;
  auto shared = env.OpenShared();
  auto w = env.Writer(shared.get());
  auto id = w->WriteContent(env.ctx, View(RandomBytes(10000, 3)), "", 0);
  ASSERT_TRUE(w->Flush(env.ctx).ok());
  VerifyOptions all;
  all.read_fraction = 1;
  EXPECT_TRUE(w->VerifyContents(env.ctx, all).ok());
  auto info = w->ContentInfo(env.ctx, *id);
  velmora::gather::WriteBuffer buf;
  ASSERT_TRUE(env.raw_storage().GetBlob(env.ctx, info->pack_blob_id, 0, 5000, &buf).ok());
  ASSERT_TRUE(env.raw_storage().PutBlob(env.ctx, info->pack_blob_id, buf.View(), {}).ok());
  Error err = w->VerifyContents(env.ctx, {});
  ASSERT_TRUE(err.failed());
  EXPECT_NE(err.text().find(id->String()), std::string::npos) << err.text();
}

// The first reads fill the content and metadata caches. The fault hook then only counts pack
// reads, which must stay at zero for warm reads.
TEST(WriteManagerTest, WarmReadsComeFromTheCachesAndADamagedCachedPackIsReplaced) {
  ManagerEnv env;
  std::string listing = RandomBytes(20000, 4), data = RandomBytes(20000, 5);
  ID listing_id, data_id;
  {
    auto s = env.OpenShared();
    auto w = env.Writer(s.get());
    listing_id = *w->WriteContent(env.ctx, View(listing), "k", 0);
    data_id = *w->WriteContent(env.ctx, View(data), "", 0);
    ASSERT_TRUE(w->Flush(env.ctx).ok());
  }
  velmora::testing::TempDir dir;
  auto cache_options = [&](const std::string& name) {
    cache::CacheOptions o;
    o.directory = dir.path() + "/" + name;
    o.target_size_bytes = 100 << 20;
    o.hmac_key = std::string(16, 'h');
    return o;
  };
  auto contents = cache::NewContentCache(env.ctx, env.storage_ptr(), cache_options("contents"));
  auto metadata = cache::NewMetadataCache(env.ctx, env.storage_ptr(), cache_options("metadata"));
  ASSERT_TRUE(contents.ok() && metadata.ok());
  auto shared = env.OpenShared(std::move(*contents), std::move(*metadata));
  auto w = env.Writer(shared.get());
  EXPECT_EQ(Read(*w, listing_id), listing);
  EXPECT_EQ(Read(*w, data_id), data);

  std::atomic<int> pack_reads{0};
  env.storage().SetFault([&](std::string_view op, std::string_view id) {
    if (op == "get" && (id[0] == 'p' || id[0] == 'q')) pack_reads++;
    return Error();
  });
  EXPECT_EQ(Read(*w, listing_id), listing);
  EXPECT_EQ(Read(*w, data_id), data);
  EXPECT_EQ(pack_reads.load(), 0) << "warm reads are served from the caches";

  // Damage the whole cached "q" pack where the listing's bytes are.
  auto info = w->ContentInfo(env.ctx, listing_id);
  ASSERT_TRUE(info.ok());
  // The only big file there is the cached pack.
  std::string cached;
  // The "k" content lives in a "q" pack, which the metadata cache holds whole. The only file
  // larger than the content's end offset is taken to be that pack.
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir.path() + "/metadata")) {
    if (e.is_regular_file() && e.file_size() > info->pack_offset + info->packed_length) {
      cached = e.path().string();
    }
  }
  ASSERT_FALSE(cached.empty());
  std::string bytes = velmora::testing::ReadAll(cached);
  bytes[info->pack_offset + 10] ^= 0x01;
  std::ofstream(cached, std::ios::binary | std::ios::trunc) << bytes;

  // The flipped bit must be detected, the copy dropped, and the pack read once from storage and
  // cached again.
  EXPECT_EQ(Read(*w, listing_id), listing) << "the damaged copy is dropped and read again";
  EXPECT_EQ(pack_reads.load(), 1);
  EXPECT_EQ(Read(*w, listing_id), listing);
  EXPECT_EQ(pack_reads.load(), 1) << "and cached again";

  // With good cached copies of both, the stored data pack is damaged:
  // reads still come from the cache, but verification reads the pack.
  env.storage().SetFault({});
  auto data_info = w->ContentInfo(env.ctx, data_id);
  ASSERT_TRUE(data_info.ok());
  velmora::gather::WriteBuffer pack;
  ASSERT_TRUE(env.raw_storage().GetBlob(env.ctx, data_info->pack_blob_id, 0, -1, &pack).ok());
  std::string damaged = pack.ToString();
  damaged[data_info->pack_offset + 10] ^= 0x01;
  ASSERT_TRUE(
      env.raw_storage()
          .PutBlob(env.ctx, data_info->pack_blob_id, velmora::gather::Bytes::FromView(damaged), {})
          .ok());
  // The damaged stored pack is hidden from reads by the good cached copy. Verification bypasses
  // the cache and must report the content.
  EXPECT_EQ(Read(*w, data_id), data);
  VerifyOptions all;
  all.read_fraction = 1;
  Error verified = w->VerifyContents(env.ctx, all);
  ASSERT_TRUE(verified.failed()) << "a good cached copy must not hide a damaged pack";
  EXPECT_NE(verified.text().find(data_id.String()), std::string::npos) << verified.text();
}

}  // namespace
}  // namespace tavro::content::manager
