// The clean-up tasks against a real repository.
#include "tavro/maintenance/tasks.h"

#include <gtest/gtest.h>

#include <random>

#include "tavro/compression/registry.h"
#include "tavro/compression/test_data.h"
#include "tavro/content/manager/errors.h"
#include "tavro/ecc/reed_solomon.h"
#include "tavro/maintenance/schedule.h"
#include "tavro/maintenance/test_env.h"

namespace tavro::maintenance {
namespace {

using std::chrono::hours;
using testing::ClockedRepository;

// Write and Flush use this fixture's writer argument and context; the static helpers take a
// ClockedRepository, so tests that build their own repository, with another format or a fresh
// store per case, use them too.
class TasksTest : public testing::SessionTest {
 protected:
  // On failure it records the error and returns an empty ID. ASSERT cannot be used here because
  // the helper returns a value.
  content::ID Write(std::unique_ptr<repo::Writer>& w, const std::string& data,
                    std::string_view prefix = "",
                    compression::HeaderID compressor = compression::kNoCompression) {
    auto id = w->Contents().WriteContent(env_.ctx(), velmora::gather::Bytes::FromString(data),
                                         prefix, compressor);
    EXPECT_TRUE(id.ok()) << id.error().text();
    return id.ok() ? *id : content::ID();
  }

  void Flush(std::unique_ptr<repo::Writer>& w) {
    Error err = w->Flush(env_.ctx());
    // An ASSERT in a helper returns only from the helper, so the calling test goes on after a
    // failed flush.
    ASSERT_TRUE(err.ok()) << err.text();
  }

  static content::Info InfoOf(repo::Writer& w, const content::ID& id) {
    auto info = w.Contents().ContentInfo(Context::Background(), id);
    EXPECT_TRUE(info.ok()) << info.error().text();
    return info.ok() ? *info : content::Info();
  }

  // The stored bytes of `info` as its pack holds them.
  static std::string Stored(ClockedRepository& env, const content::Info& info) {
    // Reads `packed_length` bytes at `pack_offset`: the content as the pack holds it. Comparing
    // these bytes before and after a move tells whether the move copied it unchanged.
    velmora::gather::WriteBuffer b;
    Error err = env.storage().GetBlob(env.ctx(), info.pack_blob_id, info.pack_offset,
                                      info.packed_length, &b);
    EXPECT_TRUE(err.ok()) << err.text();
    return b.ToString();
  }

  // Flips bits of the byte at `offset` of blob `id`.
  static void Damage(ClockedRepository& env, const std::string& id, int64_t offset) {
    velmora::gather::WriteBuffer b;
    ASSERT_TRUE(env.storage().GetBlob(env.ctx(), id, 0, -1, &b).ok());
    std::string bytes = b.ToString();
    ASSERT_LT(offset, static_cast<int64_t>(bytes.size()));
    // XOR with 0x5a always changes four bits of the byte, e.g. 0x00 becomes 0x5a, so the byte
    // never stays as it was.
    bytes[offset] ^= 0x5a;
    // The whole blob is written back under the same ID through ClockedStorage, which stamps it
    // with the moved clock.
    ASSERT_TRUE(
        env.storage().PutBlob(env.ctx(), id, velmora::gather::Bytes::FromString(bytes), {}).ok());
  }

  // Rewrites the contents of short packs (live ones in a pack holding
  // deleted ones among them) as a full cycle does.
  static Result<RewriteContentsStats> RewriteShortPacks(ClockedRepository& env, repo::Writer& w) {
    RewriteContentsOptions o;
    o.short_packs = true;
    // With kSafetyNone, contents written one minute earlier are rewritten, as the tests below rely
    // on. Under kSafetyFull the pair test finds contents one hour old retained.
    return RewriteContents(env.ctx(), w, o, kSafetyNone);
  }

  // Forgets the deleted entries and deletes the packs no entry names.
  static void DropAndDeletePacks(ClockedRepository& env, repo::Writer& w) {
    // Dropping comes first: only once no entry names the old pack does the listing that follows
    // treat it as unreferenced.
    ASSERT_TRUE(DropDeletedContents(env.ctx(), w, env.clock().Now(), kSafetyNone).ok());
    DeleteUnreferencedPacksOptions d;
    d.not_after_time = env.clock().Now();
    auto deleted = DeleteUnreferencedPacks(env.ctx(), w, d, kSafetyNone);
    ASSERT_TRUE(deleted.ok()) << deleted.error().text();
  }
};

TEST_F(TasksTest, PacksOfASessionWithARecentCheckpointAreKept) {
  // A session whose packs are stored but not yet indexed, as a long backup
  // leaves them between its index flushes.
  auto live = env_.NewWriter(*repo_);
  // With index flush disabled, the flush stores the pack and its session marker but no index
  // entry. The pack is therefore unreferenced, and only the session rule can keep it.
  live->Contents().DisableIndexFlush();
  Write(live, "in flight");
  Flush(live);
  ASSERT_EQ(env_.List("p").size(), 1u);
  ASSERT_EQ(env_.List("s").size(), 1u);

  const Time now = env_.clock().Now();
  struct Case {
    const char* name;
    hours after;
    size_t packs_left;
  } cases[] = {
      {"23 h: too young", hours(23), 1},
      {"50 h: checkpoint recent enough", hours(50), 1},
      {"100 h: session expired", hours(100), 0},
  };
  // All cases run on one repository with later cutoffs each time. This works because only the last
  // case deletes anything; in any other order, the cases after a deletion would find no pack.
  for (const Case& c : cases) {
    DeleteUnreferencedPacksOptions o;
    o.not_after_time = now + c.after;
    // The deletion is run through `writer_`, not through the writer whose session owns the pack.
    auto s = DeleteUnreferencedPacks(env_.ctx(), *writer_, o, kSafetyFull);
    ASSERT_TRUE(s.ok()) << s.error().text();
    EXPECT_EQ(env_.List("p").size(), c.packs_left) << c.name;
    // The count of 2 is the pack plus the session marker blob.
    EXPECT_EQ(s->deleted_pack_count, c.packs_left ? 0u : 2u) << c.name << ": pack and marker";
  }
}

TEST_F(TasksTest, ListingFailureDeletesNothing) {
  auto live = env_.NewWriter(*repo_);
  live->Contents().DisableIndexFlush();
  Write(live, "orphan");
  Flush(live);
  // Every listing now fails, so the deletion cannot learn which packs are referenced.
  env_.storage().list_error = Error::New(blob::kAccessDenied);
  DeleteUnreferencedPacksOptions o;
  o.not_after_time = env_.clock().Now() + hours(200);
  auto s = DeleteUnreferencedPacks(env_.ctx(), *writer_, o, kSafetyFull);
  ASSERT_TRUE(s.failed());
  EXPECT_TRUE(s.error().Is(blob::kAccessDenied)) << s.error().text();
  // Cleared before List, which lists through the same storage and would fail too.
  env_.storage().list_error = Error();
  EXPECT_EQ(env_.List("p").size(), 1u);
}

TEST_F(TasksTest, RewritesShortPacksOnlyInPairsAndOnlyOldContents) {
  struct Case {
    const char* name;
    int packs;
    hours age;
    uint64_t rewritten, retained;
  } cases[] = {
      {"one short q pack", 1, hours(3), 0, 0},
      {"two short q packs", 2, hours(3), 2, 0},
      {"two young q packs", 2, hours(1), 0, 2},
  };
  for (const Case& c : cases) {
    // Each case gets a fresh repository, so packs from earlier cases do not add to the count.
    ClockedRepository env;
    auto repo = env.Open();
    auto w = env.NewWriter(*repo);
    for (int i = 0; i < c.packs; i++) {
      // Each Flush closes one pack, so `c.packs` packs are made. The rewrite below, limited to "q"
      // packs, finds these "k" contents in them.
      Write(w, std::string(c.name) + std::to_string(i), "k");
      Flush(w);
    }
    env.clock().Advance(c.age);
    RewriteContentsOptions o;
    o.short_packs = true;
    o.pack_prefix = "q";
    auto s = RewriteContents(env.ctx(), *w, o, kSafetyFull);
    ASSERT_TRUE(s.ok()) << s.error().text();
    // A lone short pack with nothing deleted is left alone. Two packs are rewritten. Under
    // kSafetyFull, contents one hour old are counted as retained rather than rewritten.
    EXPECT_EQ(s->rewritten_content_count, c.rewritten) << c.name;
    EXPECT_EQ(s->retained_content_count, c.retained) << c.name;
  }
}

TEST_F(TasksTest, FullPackMostlyHoldingDeletedContentsIsEmptiedAndGoes) {
  // One full pack of 14 MiB, as a large backup leaves them, of which a
  // deleted snapshot's 10 MiB go; the 4 MiB a later snapshot shares stay.
  std::mt19937_64 rng(7);
  std::vector<content::ID> ids;
  for (int i = 0; i < 14; i++) {
    std::string data(1 << 20, '\0');
    for (char& c : data) c = static_cast<char>(rng());
    ids.push_back(Write(writer_, data));
  }
  Flush(writer_);
  ASSERT_EQ(env_.List("p").size(), 1u);
  const int64_t before = env_.TotalSize("p");
  // The contents are stored uncompressed (Write's default), so the pack is at least 14 MiB.
  ASSERT_GE(before, 14 << 20);
  for (int i = 0; i < 10; i++) {
    ASSERT_TRUE(writer_->Contents().DeleteContent(env_.ctx(), ids[i]).ok());
  }
  Flush(writer_);
  env_.clock().Advance(std::chrono::minutes(1));

  RewriteContentsOptions o;
  o.short_packs = true;
  // Only live bytes count toward shortness. The pack holds 4 MiB live and 10 MiB deleted, so it is
  // short even alone, because the lone-pack exception needs nothing deleted.
  auto rewritten = RewriteContents(env_.ctx(), *writer_, o, kSafetyNone);
  ASSERT_TRUE(rewritten.ok()) << rewritten.error().text();
  EXPECT_EQ(rewritten->rewritten_content_count, 4u) << "the live ones";
  // The deleted contents are not copied. They stay in the old pack until their entries are
  // dropped.
  EXPECT_EQ(rewritten->retained_content_count, 10u) << "the deleted ones stay in the old pack";
  ASSERT_TRUE(DropDeletedContents(env_.ctx(), *writer_, env_.clock().Now(), kSafetyNone).ok());
  DeleteUnreferencedPacksOptions d;
  d.not_after_time = env_.clock().Now();
  auto deleted = DeleteUnreferencedPacks(env_.ctx(), *writer_, d, kSafetyNone);
  ASSERT_TRUE(deleted.ok()) << deleted.error().text();

  const int64_t after = env_.TotalSize("p");
  // The old pack goes entirely. For example, a pack of about 14 MiB leaves about 4 MiB plus pack
  // overhead, which is at most before minus 10 MiB and at least 4 MiB.
  EXPECT_LE(after, before - (10 << 20));
  EXPECT_GE(after, 4 << 20);
  // A fresh client with empty caches reads the live ones from the storage.
  auto fresh = env_.Open("other");
  ASSERT_TRUE(fresh);
  auto reader = env_.NewWriter(*fresh);
  ASSERT_TRUE(reader);
  for (int i = 10; i < 14; i++) {
    velmora::gather::WriteBuffer out;
    Error err = reader->Contents().GetContent(env_.ctx(), ids[i], &out);
    EXPECT_TRUE(err.ok()) << i << ": " << err.text();
  }
}

TEST_F(TasksTest, LiveContentsMoveAsStoredAndReadBackAfterTheirOldPackGoes) {
  // One pack of 48 contents, compressed and not, of which every third
  // stays: each window the pack is read in holds several live contents with
  // deleted bytes between them, and more than one window is needed.
  constexpr int kContents = 48;
  auto zstd = compression::CompressorByName("zstd");
  ASSERT_TRUE(zstd.ok());
  std::vector<std::string> data;
  std::vector<content::ID> ids;
  for (int i = 0; i < kContents; i++) {
    // Odd contents are random and stored uncompressed; even ones are text compressed with zstd.
    // The survivors (i % 3 == 0: 0, 3, …, 45) include both kinds.
    data.push_back(i % 2 ? compression::testing::RandomBytes((256 << 10) + i, i)
                         : compression::testing::Text(768 << 10, i));
    ids.push_back(Write(writer_, data.back(), "",
                        i % 2 ? compression::kNoCompression : (*zstd)->header_id()));
  }
  Flush(writer_);
  ASSERT_EQ(env_.List("p").size(), 1u);
  const std::string old_pack = env_.List("p").begin()->first;
  std::map<int, std::string> stored;
  for (int i = 0; i < kContents; i++) {
    if (i % 3 == 0) {
      // The stored bytes are captured while the content still sits in the old pack.
      stored[i] = Stored(env_, InfoOf(*writer_, ids[i]));
    } else {
      ASSERT_TRUE(writer_->Contents().DeleteContent(env_.ctx(), ids[i]).ok());
    }
  }
  Flush(writer_);
  env_.clock().Advance(std::chrono::minutes(1));

  auto rewritten = RewriteShortPacks(env_, *writer_);
  ASSERT_TRUE(rewritten.ok()) << rewritten.error().text();
  // One in three of 48 contents survives: 16.
  EXPECT_EQ(rewritten->rewritten_content_count, kContents / 3u);
  for (const auto& [i, bytes] : stored) {
    const content::Info moved = InfoOf(*writer_, ids[i]);
    EXPECT_NE(moved.pack_blob_id, old_pack) << i;
    EXPECT_FALSE(moved.deleted) << i;
    // Byte equality shows each content was copied as stored, not decompressed and compressed
    // again.
    EXPECT_TRUE(Stored(env_, moved) == bytes) << i << ": not moved as stored";
  }
  DropAndDeletePacks(env_, *writer_);
  EXPECT_EQ(env_.List("p").count(old_pack), 0u) << "the old pack goes";

  auto fresh = env_.Open("other");
  ASSERT_TRUE(fresh);
  auto reader = env_.NewWriter(*fresh);
  ASSERT_TRUE(reader);
  for (int i = 0; i < kContents; i++) {
    auto back = reader->Contents().GetContent(env_.ctx(), ids[i]);
    if (i % 3 != 0) {
      // After the drop, deleted contents are gone for a fresh reader too.
      EXPECT_TRUE(back.failed() && back.error().Is(content::manager::kContentNotFound)) << i;
    } else if (back.failed()) {
      ADD_FAILURE() << i << ": " << back.error().text();
    } else {
      EXPECT_TRUE(*back == data[i]) << i << ": differs after the move";
    }
  }
}

TEST_F(TasksTest, DamagedContentFailsTheRewriteNamingItAndItsPackStays) {
  std::vector<std::string> data;
  std::vector<content::ID> ids;
  for (int i = 0; i < 6; i++) {
    // There are 6 contents of 64 KiB each. Deleting 0, 2 and 4 below gives the pack deleted bytes,
    // so it is rewritten; 1, 3 and 5 stay live.
    data.push_back(compression::testing::RandomBytes(64 << 10, 100 + i));
    ids.push_back(Write(writer_, data.back()));
  }
  Flush(writer_);
  for (int i = 0; i < 6; i += 2) {
    ASSERT_TRUE(writer_->Contents().DeleteContent(env_.ctx(), ids[i]).ok());
  }
  Flush(writer_);
  const content::Info damaged = InfoOf(*writer_, ids[3]);
  // Damaging the middle of content 3's stored bytes breaks its checksum while leaving 1 and 5
  // intact.
  Damage(env_, damaged.pack_blob_id, damaged.pack_offset + damaged.packed_length / 2);
  env_.clock().Advance(std::chrono::minutes(1));

  auto rewritten = RewriteShortPacks(env_, *writer_);
  ASSERT_TRUE(rewritten.failed()) << "a damaged content must not be copied";
  EXPECT_TRUE(rewritten.error().Is(content::manager::kInvalidChecksum)) << rewritten.error().text();
  // The error names both the content and the pack, so the damage can be located.
  EXPECT_NE(rewritten.error().text().find(ids[3].String()), std::string::npos)
      << rewritten.error().text();
  EXPECT_NE(rewritten.error().text().find(damaged.pack_blob_id), std::string::npos)
      << rewritten.error().text();
  // Were the cycle to go on, the pack would still stay: live entries name it.
  DropAndDeletePacks(env_, *writer_);
  // Live entries for 1, 3 and 5 still name the pack, so DeleteUnreferencedPacks keeps it.
  EXPECT_EQ(env_.List("p").count(damaged.pack_blob_id), 1u);
  auto fresh = env_.Open("other");
  ASSERT_TRUE(fresh);
  auto reader = env_.NewWriter(*fresh);
  ASSERT_TRUE(reader);
  // Content 3 is not read back: it is the damaged one.
  for (int i : {1, 5}) {
    auto back = reader->Contents().GetContent(env_.ctx(), ids[i]);
    ASSERT_TRUE(back.ok()) << i << ": " << back.error().text();
    EXPECT_TRUE(*back == data[i]) << i;
  }
}

TEST_F(TasksTest, RepairedShardIsNotCarriedIntoTheNewPack) {
  // With error correction a content whose data shard is damaged still
  // reads. Its move must store it sealed again: a copy as stored would keep
  // the damage, and one more damaged shard would then lose it.
  format::NewRepositoryOptions ecc;
  ecc.ecc = ecc::kReedSolomonCrc32;
  ecc.ecc_overhead_percent = 20;
  ClockedRepository env(ecc);
  auto repo = env.Open();
  auto w = env.NewWriter(*repo);
  ASSERT_TRUE(repo && w);
  // 1000 bytes: one data shard and one parity shard.
  const std::string data = compression::testing::RandomBytes(1000, 9);
  const content::ID gone = Write(w, "deleted, so the pack is rewritten");
  // `gone` shares the pack and is deleted below. This makes the pack hold deleted bytes, so the
  // rewrite takes it; a lone pack with nothing deleted would be left alone.
  const content::ID id = Write(w, data);
  Flush(w);
  ASSERT_TRUE(w->Contents().DeleteContent(env.ctx(), gone).ok());
  Flush(w);
  // Stored: a 32-byte header, then per shard a CRC-32 and S bytes.
  auto shard_byte = [](const content::Info& info, int shard) {
    // Solves packed = 32 + 2 * (4 + s) for s. For instance, packed_length 2120 gives s = 1040, and
    // shard 1's byte lands at pack_offset + 32 + 1044 + 4 + 10 = pack_offset + 1090. The +4 skips
    // the shard's CRC-32; the +10 lands inside its data.
    const int64_t s = (int64_t{info.packed_length} - 32) / 2 - 4;
    EXPECT_EQ(int64_t{info.packed_length}, 32 + 2 * (4 + s)) << "not two shards";
    return int64_t{info.pack_offset} + 32 + shard * (4 + s) + 4 + 10;
  };
  const content::Info before = InfoOf(*w, id);
  // With one damaged shard, the content still reads, repaired from the parity shard.
  Damage(env, before.pack_blob_id, shard_byte(before, 0));
  env.clock().Advance(std::chrono::minutes(1));

  auto rewritten = RewriteShortPacks(env, *w);
  ASSERT_TRUE(rewritten.ok()) << rewritten.error().text();
  EXPECT_EQ(rewritten->rewritten_content_count, 1u);
  const content::Info after = InfoOf(*w, id);
  ASSERT_NE(after.pack_blob_id, before.pack_blob_id);
  // If the move had copied shard 0's damage, this second damaged shard would leave two of two
  // shards bad, and the read below would fail.
  Damage(env, after.pack_blob_id, shard_byte(after, 1));
  auto fresh = env.Open("other");
  ASSERT_TRUE(fresh);
  auto reader = env.NewWriter(*fresh);
  ASSERT_TRUE(reader);
  auto back = reader->Contents().GetContent(env.ctx(), id);
  ASSERT_TRUE(back.ok()) << back.error().text();
  EXPECT_TRUE(*back == data);
}

TEST_F(TasksTest, CleansUpLogsBeyondTheLimits) {
  blob::Storage& st = repo_->BlobStorage();
  // The clock advances an hour after each put, so ClockedStorage gives the five logs distinct
  // times, with `_log_0` the oldest.
  for (int i = 0; i < 5; i++) {
    ASSERT_TRUE(st.PutBlob(env_.ctx(), "_log_" + std::to_string(i),
                           velmora::gather::Bytes::FromString(std::string(100, 'x')), {})
                    .ok());
    env_.clock().Advance(hours(1));
  }
  LogRetentionOptions o;
  o.max_count = 3;
  auto s = CleanupLogs(env_.ctx(), *writer_, o);
  ASSERT_TRUE(s.ok()) << s.error().text();
  // With max_count 3, the two oldest go.
  EXPECT_EQ(s->deleted_blob_count, 2u);
  EXPECT_EQ(env_.List("_").size(), 3u);
  EXPECT_EQ(env_.List("_").count("_log_0"), 0u) << "the oldest go";
}

TEST_F(TasksTest, ObjectLocksAreSkippedWithoutRetention) {
  auto s = ExtendBlobRetention(env_.ctx(), *writer_);
  ASSERT_TRUE(s.ok()) << s.error().text();
  // A fresh repository has no retention mode, so the task returns no stats rather than failing.
  EXPECT_FALSE(s->has_value());
}

TEST_F(TasksTest, ScheduleBlobIsSealed) {
  auto empty = GetSchedule(env_.ctx(), *repo_);
  ASSERT_TRUE(empty.ok());
  // A repository without a schedule blob reads as an empty schedule, not as an error.
  EXPECT_TRUE(empty->runs.empty());
  EXPECT_TRUE(empty->next_full_maintenance_time.IsZero());

  Schedule s;
  s.next_quick_maintenance_time = Time::FromUnixSeconds(1'800'000'000);
  RunInfo run;
  run.start = s.next_quick_maintenance_time;
  run.success = true;
  s.AddRun(task::kCleanupLogs, run);
  ASSERT_TRUE(SetSchedule(env_.ctx(), *repo_, s).ok());
  auto back = GetSchedule(env_.ctx(), *repo_);
  ASSERT_TRUE(back.ok()) << back.error().text();
  EXPECT_EQ(back->next_quick_maintenance_time, s.next_quick_maintenance_time);
  // The run added under task::kCleanupLogs is stored under the key "cleanup-logs".
  EXPECT_EQ(back->runs["cleanup-logs"].size(), 1u);

  velmora::gather::WriteBuffer buf;
  blob::Storage& st = repo_->BlobStorage();
  ASSERT_TRUE(st.GetBlob(env_.ctx(), kScheduleBlobID, 0, -1, &buf).ok());
  std::string sealed = buf.ToString();
  // The field name should not appear in the stored bytes, since the blob is sealed rather than
  // stored as plain text.
  EXPECT_EQ(sealed.find("nextQuickMaintenance"), std::string::npos) << "not plain text";
  struct Case {
    const char* name;
    std::string bytes;
    const char* error;
  } cases[] = {
      {"one bit flipped", sealed, "unable to decrypt schedule blob"},
      {"shorter than a nonce", sealed.substr(0, 8), "invalid schedule blob"},
  };
  // Only the copy held by case 0 is changed; `sealed` and case 1 keep their bytes.
  cases[0].bytes[20] ^= 1;
  for (const Case& c : cases) {
    ASSERT_TRUE(
        st.PutBlob(env_.ctx(), kScheduleBlobID, velmora::gather::Bytes::FromString(c.bytes), {})
            .ok());
    auto r = GetSchedule(env_.ctx(), *repo_);
    ASSERT_TRUE(r.failed()) << c.name;
    // A tampered blob and a truncated one fail with different messages.
    EXPECT_EQ(r.error().text(), c.error) << c.name;
  }
}

}  // namespace
}  // namespace tavro::maintenance
