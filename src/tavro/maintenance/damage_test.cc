// Damage made in the store as things go wrong outside our control (an S3
// lifecycle rule, half a copy of a bucket, a second device), then any number
// of maintenance runs: damage is found and named, and nothing that an
// intact snapshot or a recoverable index needs is deleted.
#include <gtest/gtest.h>

#include <map>

#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "tavro/blob/errors.h"
#include "tavro/format/errors.h"
#include "tavro/maintenance/index_check.h"
#include "tavro/maintenance/lease.h"
#include "tavro/maintenance/maintenance.h"
#include "tavro/maintenance/test_env.h"
#include "tavro/maintenance/verify.h"
#include "tavro/manifest/manager.h"
#include "tavro/snapshot/snapshots.h"
#include "tavro/upload/uploader.h"

namespace tavro::maintenance {
namespace {

namespace fs = std::filesystem;
using std::chrono::hours;
using std::chrono::minutes;
using testing::ClockedRepository;

// A Mersenne Twister seeded with seed, so the same seed gives the same bytes in every run; each
// char keeps the low byte of one draw.
std::string RandomData(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen());
  return s;
}

// Each test gets its own ClockedRepository. repo_ is the connection that backups use unless a test
// opens another, and root_ is the source folder they read.
class DamageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    repo_ = env_.Open();
    ASSERT_TRUE(repo_);
    root_ = env_.path() + "/source";
    fs::create_directories(root_);
  }

  // std::ofstream truncates, so putting a name again replaces the whole file.
  void Put(const std::string& name, const std::string& data) {
    std::ofstream(root_ + "/" + name, std::ios::binary) << data;
  }

  // Backs the source folder up through `repo`; returns the snapshot ID.
  std::string Backup(repo::Repository& repo) {
    std::string id;
    // The ID is assigned inside the session callback. If the session fails, the EXPECT below
    // records it and an empty ID is returned, so the test goes on.
    Error err = repo::WriteSession(env_.ctx(), repo, {}, [&](const Context& ctx, repo::Writer& w) {
      ASSIGN_OR_RETURN(auto session, snapshot::Session::ForWriter(ctx, w));
      upload::UploaderOptions uo;
      // The uploader takes time from the test clock, so recorded times follow the advances the
      // tests make.
      uo.clock = [this] { return env_.clock().Now(); };
      upload::Uploader up(session->objects(), uo);
      ASSIGN_OR_RETURN(snapshot::Manifest m,
                       up.Upload(ctx, root_, nullptr, {}, {"laptop", "ayse", root_}));
      ASSIGN_OR_RETURN(id, snapshot::SaveSnapshot(ctx, session->manifests(), m));
      return Error();
    });
    EXPECT_TRUE(err.ok()) << err.text();
    // Each backup moves the clock one minute, so successive snapshots are a minute apart.
    env_.clock().Advance(minutes(1));
    return id;
  }

  // The error is returned rather than asserted, so tests can check its kind: kIndexDamaged,
  // kBlobNotFound or kLeaseHeld.
  Error Maintain(repo::Repository& repo, const SafetyParameters& safety, Mode mode = Mode::kFull) {
    return repo::WriteSession(env_.ctx(), repo, {}, [&](const Context& ctx, repo::Writer& w) {
      return RunMaintenance(ctx, w, mode, /*force=*/true, safety);
    });
  }

  // Tests pass files_percent 0 where the report's damage fields, not file reads, are the point.
  VerifyReport Verify(repo::Repository& repo, double files_percent = 100) {
    VerifyReport report;
    Error err = repo::WriteSession(env_.ctx(), repo, {}, [&](const Context& ctx, repo::Writer& w) {
      VerifyOptions o;
      o.files_percent = files_percent;
      ASSIGN_OR_RETURN(report, VerifySnapshots(ctx, w, o));
      return Error();
    });
    EXPECT_TRUE(err.ok()) << err.text();
    return report;
  }

  // The index blobs of every kind, oldest first.
  std::vector<std::string> IndexBlobs() {
    std::vector<std::pair<Time, std::string>> found;
    // Lists under "x" and keeps the three index prefixes. Pairs sort by timestamp, then by ID, so
    // back() is the newest index blob.
    Error err = env_.storage().ListBlobs(env_.ctx(), "x", [&](const blob::Metadata& m) {
      if (m.blob_id.starts_with("xn") || m.blob_id.starts_with("xs") ||
          m.blob_id.starts_with("xr")) {
        found.emplace_back(m.timestamp, m.blob_id);
      }
      return Error();
    });
    EXPECT_TRUE(err.ok()) << err.text();
    std::sort(found.begin(), found.end());
    std::vector<std::string> out;
    for (auto& [t, id] : found) out.push_back(id);
    return out;
  }

  void Delete(const std::string& blob_id) {
    Error err = env_.storage().DeleteBlob(env_.ctx(), blob_id);
    // A failed ASSERT here returns only from Delete; the calling test keeps running.
    ASSERT_TRUE(err.ok()) << err.text();
  }

  std::map<std::string, int64_t> Packs() {
    // Packs of both the "p" and "q" prefixes, by ID with their lengths. Comparing two of these
    // maps shows whether any pack was deleted, added or changed in length.
    auto packs = env_.List("p");
    for (auto& kv : env_.List("q")) packs.insert(kv);
    return packs;
  }

  ClockedRepository env_;
  std::unique_ptr<repo::Repository> repo_;
  std::string root_;
};

// Which index blobs a case loses.
enum class Lost { kAll, kNewest };

class LostIndexBlobsTest : public DamageTest, public ::testing::WithParamInterface<Lost> {};

TEST_P(LostIndexBlobsTest, AreNamedKeepEveryPackAndAreRecovered) {
  Put("a.bin", RandomData(300000, 1));
  Backup(*repo_);
  Put("b.bin", RandomData(200000, 2));
  Backup(*repo_);
  const auto index_blobs = IndexBlobs();
  ASSERT_GE(index_blobs.size(), 2u);
  // kNewest deletes only the last blob that IndexBlobs returns, the most recent by timestamp.
  if (GetParam() == Lost::kAll) {
    for (const std::string& id : index_blobs) Delete(id);
  } else {
    Delete(index_blobs.back());
  }
  const auto packs = Packs();
  env_.clock().Advance(hours(1));

  // A fresh connection, as a new device or a restarted agent sees it.
  auto fresh = env_.Open("laptop", false);
  ASSERT_TRUE(fresh);
  // files_percent is 0, yet the report must still fail and name the index damage.
  VerifyReport damaged = Verify(*fresh, 0);
  EXPECT_FALSE(damaged.ok());
  ASSERT_FALSE(damaged.index_damage.ok());
  bool manifests = false;
  // A pack with holds_manifests set carries manifests whose index entries were lost. At least one
  // is expected in both cases, since the newest index blob goes either way.
  for (const UnindexedPack& p : damaged.index_damage.packs) manifests |= p.holds_manifests;
  EXPECT_TRUE(manifests) << "the newest snapshot's manifest was in a lost index blob";
  EXPECT_TRUE(IndexDamageError(damaged.index_damage).Is(kIndexDamaged));
  EXPECT_NE(IndexDamageError(damaged.index_damage)
                .text()
                .find("contents no index names; the index is damaged"),
            std::string::npos);

  // However often and however carelessly maintenance runs, no pack goes.
  for (const SafetyParameters* safety : {&kSafetyNone, &kSafetyFull, &kSafetyNone}) {
    Error err = Maintain(*fresh, *safety);
    EXPECT_TRUE(err.Is(kIndexDamaged)) << err.text();
    EXPECT_NE(err.text().find(std::string(kRecoverIndexCommand)), std::string::npos) << err.text();
    env_.clock().Advance(hours(24 * 3));
  }
  EXPECT_EQ(Packs(), packs);

  Error recovered =
      repo::WriteSession(env_.ctx(), *fresh, {}, [&](const Context& ctx, repo::Writer& w) {
        // RecoverIndex must recover some contents and find no pack unreadable.
        ASSIGN_OR_RETURN(RecoverIndexStats s, RecoverIndex(ctx, w));
        EXPECT_GT(s.contents_recovered, 0u);
        EXPECT_TRUE(s.unreadable.empty());
        return Error();
      });
  ASSERT_TRUE(recovered.ok()) << recovered.text();

  // Opened after recovery: a full Verify must list two snapshots and read two files.
  auto after = env_.Open("laptop", false);
  ASSERT_TRUE(after);
  VerifyReport whole = Verify(*after);
  EXPECT_TRUE(whole.ok());
  EXPECT_EQ(whole.snapshots.size(), 2u);
  EXPECT_EQ(whole.files_read, 2u) << "a.bin in two snapshots is read once, and b.bin";
  // Maintenance works again, and still every snapshot reads back whole.
  Error err = Maintain(*after, kSafetyNone);
  EXPECT_TRUE(err.ok()) << err.text();
  VerifyReport maintained = Verify(*env_.Open("laptop", false));
  EXPECT_TRUE(maintained.ok());
  EXPECT_EQ(maintained.snapshots.size(), 2u);
}

// Runs the test once for each Lost value.
INSTANTIATE_TEST_SUITE_P(Cases, LostIndexBlobsTest, ::testing::Values(Lost::kAll, Lost::kNewest));

TEST_F(DamageTest, AbandonedSessionPacksAreStillCollected) {
  Put("a.bin", RandomData(100000, 3));
  Backup(*repo_);
  // A backup that failed: its packs are stored, its index never was.
  Put("b.bin", RandomData(100000, 4));
  // The session uploads, turns off the index flush, then flushes contents, so packs reach storage
  // with no index naming them. It then returns an error.
  Error failed =
      repo::WriteSession(env_.ctx(), *repo_, {}, [&](const Context& ctx, repo::Writer& w) {
        ASSIGN_OR_RETURN(auto session, snapshot::Session::ForWriter(ctx, w));
        upload::Uploader up(session->objects(), {});
        RETURN_IF_ERROR(up.Upload(ctx, root_, nullptr, {}, {"laptop", "ayse", root_}).error());
        w.Contents().DisableIndexFlush();
        RETURN_IF_ERROR(w.Contents().Flush(ctx));
        return Error::New("the network went away");
      });
  ASSERT_TRUE(failed.failed());
  // Pack listing before collection, against which the count after two runs must be smaller.
  const auto before = Packs();
  // The first cycle rewrites short packs and deletes after the next one.
  for (int run = 0; run < 2; run++) {
    // Five days pass before each of the two runs.
    env_.clock().Advance(hours(24 * 5));
    Error err = Maintain(*repo_, kSafetyFull);
    EXPECT_TRUE(err.ok()) << err.text();
  }
  EXPECT_TRUE(env_.List("s").empty()) << "the failed session's marker goes last";
  EXPECT_LT(Packs().size(), before.size()) << "the failed session's packs are garbage";
  EXPECT_TRUE(Verify(*env_.Open()).ok());
}

// Two connections with separate config files race maintenance in every round, and either may win
// the lease. Each round makes four backups and one more after f0 is removed, five snapshots in
// all, and the verify count checks the running total.
TEST_F(DamageTest, TwoForcedCollectionsAtOnceLoseNoSnapshot) {
  auto a = env_.Open("laptop", false, env_.path() + "/a.config");
  auto b = env_.Open("desktop", false, env_.path() + "/b.config");
  ASSERT_TRUE(a && b);
  int held = 0;
  for (int round = 0; round < 3; round++) {
    for (int i = 0; i < 4; i++) {
      // Size and seed depend on round and i, so every round writes new content. f0, removed at the
      // end of a round, is written again in the next round.
      Put("f" + std::to_string(i), RandomData(20000 + round * 1000 + i, round * 10 + i));
      Backup(*repo_);
    }
    // Snapshots of files since removed leave garbage to collect.
    fs::remove(root_ + "/f0");
    Backup(*repo_);
    env_.clock().Advance(hours(1));
    Error ra, rb;
    std::thread ta([&] { ra = Maintain(*a, kSafetyNone); });
    std::thread tb([&] { rb = Maintain(*b, kSafetyNone); });
    ta.join();
    tb.join();
    // A run refused for the other's lease must have "@" in its text. Refusals are only counted and
    // printed; no number of them is required.
    for (const Error* e : {&ra, &rb}) {
      EXPECT_TRUE(e->ok() || e->Is(kLeaseHeld)) << e->text();
      if (e->Is(kLeaseHeld)) {
        held++;
        EXPECT_NE(e->text().find("@"), std::string::npos) << e->text();
      }
    }
    // After each round every snapshot made so far must read back with no damaged objects: 5, then
    // 10, then 15.
    VerifyReport r = Verify(*env_.Open());
    EXPECT_TRUE(r.ok()) << "round " << round << ": " << r.damaged.size() << " damaged objects";
    EXPECT_EQ(r.snapshots.size(), size_t(5 * (round + 1)));
  }
  std::printf("runs refused for the other's lease: %d of 6\n", held);
}

TEST_F(DamageTest, LeaseNamesItsHolderAndExpiresWhenNotRenewed) {
  auto a = env_.Open("laptop");
  auto b = env_.Open("desktop");
  LeaseOptions o;
  // With a single attempt, the second Acquire returns kLeaseHeld instead of retrying, and its text
  // names the holder.
  o.attempts = 1;
  auto first = Lease::Acquire(env_.ctx(), *a, "ayse@laptop", o);
  ASSERT_TRUE(first.ok()) << first.error().text();
  auto second = Lease::Acquire(env_.ctx(), *b, "ayse@desktop", o);
  ASSERT_TRUE(second.failed());
  EXPECT_TRUE(second.error().Is(kLeaseHeld));
  EXPECT_NE(second.error().text().find("ayse@laptop"), std::string::npos) << second.error().text();
  EXPECT_EQ(env_.List(kLeasePrefix).size(), 1u) << "the loser leaves no blob behind";

  // A holder that stops renewing (its process died) no longer counts.
  env_.clock().Advance(o.expiry + minutes(1));
  // expiry plus a minute has passed without renewal, so this Acquire succeeds and the expired blob
  // is removed, leaving exactly one.
  auto third = Lease::Acquire(env_.ctx(), *b, "ayse@desktop", o);
  ASSERT_TRUE(third.ok()) << third.error().text();
  EXPECT_EQ(env_.List(kLeasePrefix).size(), 1u) << "the expired lease was removed";
  // Resetting both acquired leases must leave no lease blob, after which the first holder can
  // acquire again.
  first->reset();
  third->reset();
  EXPECT_TRUE(env_.List(kLeasePrefix).empty());
  auto again = Lease::Acquire(env_.ctx(), *a, "ayse@laptop", o);
  EXPECT_TRUE(again.ok());
}

// Four connections on four threads make six tries each, with two attempts per try and pauses of up
// to 30 ms. max_holders keeps the peak of concurrent holders, which must be 1.
TEST_F(DamageTest, NoTwoCandidatesEverHoldTheLeaseAtOnce) {
  std::vector<std::unique_ptr<repo::Repository>> repos;
  for (int i = 0; i < 4; i++) repos.push_back(env_.Open("host" + std::to_string(i)));
  std::atomic<int> holders{0}, max_holders{0}, taken{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; i++) {
    threads.emplace_back([&, i] {
      LeaseOptions o;
      o.attempts = 2;
      o.max_pause = std::chrono::milliseconds(30);
      for (int k = 0; k < 6; k++) {
        auto lease = Lease::Acquire(env_.ctx(), *repos[i], "host" + std::to_string(i), o);
        if (lease.failed()) {
          EXPECT_TRUE(lease.error().Is(kLeaseHeld)) << lease.error().text();
          continue;
        }
        // holders rises after Acquire succeeds and falls before lease leaves scope, so it counts
        // only threads holding the lease.
        int now = ++holders;
        int seen = max_holders.load();
        // On failure compare_exchange_weak reloads seen; the loop ends once max_holders is at
        // least now.
        while (now > seen && !max_holders.compare_exchange_weak(seen, now)) {
        }
        taken++;
        // Holding for 3 ms widens the window in which a second holder would raise the peak.
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
        holders--;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(max_holders.load(), 1);
  // At least one acquisition must succeed, so a peak of 1 means something.
  EXPECT_GT(taken.load(), 0);
}

TEST_F(DamageTest, MissingFormatBlobAndTruncatedIndexBlobAreNamedAndStopWrites) {
  Put("a.bin", RandomData(50000, 5));
  Backup(*repo_);
  Put("b.bin", RandomData(50000, 6));
  Backup(*repo_);
  const auto index_blobs = IndexBlobs();
  ASSERT_FALSE(index_blobs.empty());
  // This connection has every blob cached; the storage loses two of them.
  auto conn = env_.Open();
  ASSERT_TRUE(conn);
  velmora::gather::WriteBuffer whole;
  // The newest index blob is read whole and written back with only its first half; then
  // tavro.repository is deleted outright.
  ASSERT_TRUE(env_.storage().GetBlob(env_.ctx(), index_blobs.back(), 0, -1, &whole).ok());
  const std::string bytes = whole.ToString();
  ASSERT_TRUE(env_.storage()
                  .PutBlob(env_.ctx(), index_blobs.back(),
                           velmora::gather::Bytes::FromView(
                               std::string_view(bytes).substr(0, bytes.size() / 2)),
                           {})
                  .ok());
  Delete("tavro.repository");

  // conn was opened before the damage. Both blobs must still be reported unreadable, the format
  // blob with kFormatBlobMissing.
  VerifyReport r = Verify(*conn, 0);
  EXPECT_FALSE(r.ok());
  std::map<std::string, Error> unreadable;
  for (const UnreadableBlob& b : r.unreadable_blobs) unreadable[b.blob_id] = b.error;
  ASSERT_EQ(unreadable.size(), 2u);
  EXPECT_TRUE(unreadable["tavro.repository"].Is(format::kFormatBlobMissing));
  EXPECT_TRUE(unreadable.count(index_blobs.back()));

  // Once the cached format runs out, the open repository writes nothing.
  env_.clock().Advance(hours(1));
  Put("c.bin", RandomData(50000, 7));
  // An hour later an upload through conn must fail with kBlobNotFound.
  Error write = repo::WriteSession(env_.ctx(), *conn, {}, [&](const Context& ctx, repo::Writer& w) {
    ASSIGN_OR_RETURN(auto session, snapshot::Session::ForWriter(ctx, w));
    upload::Uploader up(session->objects(), {});
    return up.Upload(ctx, root_, nullptr, {}, {"laptop", "ayse", root_}).error();
  });
  EXPECT_TRUE(write.Is(blob::kBlobNotFound)) << write.text();
}

TEST_F(DamageTest, LostMetadataPackCostsOnlyItsOwnSnapshots) {
  Put("a.bin", RandomData(60000, 8));
  // The snapshot expected to survive the lost pack.
  const std::string first = Backup(*repo_);
  const auto q_before = env_.List("q");
  Put("b.bin", RandomData(60000, 9));
  Backup(*repo_);
  // The second backup's metadata pack, with its snapshot manifest.
  std::string lost;
  // The "q" pack that appeared with the second backup. If several appeared, the last in map order
  // is taken.
  for (const auto& [id, len] : env_.List("q")) {
    if (!q_before.count(id)) lost = id;
  }
  ASSERT_FALSE(lost.empty());
  Delete(lost);
  env_.clock().Advance(hours(1));

  auto fresh = env_.Open();
  ASSERT_TRUE(fresh);
  // Listing and reading the intact snapshot go on.
  VerifyReport r = Verify(*fresh);
  // Only the first snapshot is listed, the lost pack is reported by ID, and no object counts as
  // damaged.
  ASSERT_EQ(r.snapshots.size(), 1u);
  EXPECT_EQ(r.snapshots[0].id, first);
  EXPECT_TRUE(r.damaged.empty());
  ASSERT_EQ(r.missing_manifest_packs.size(), 1u);
  EXPECT_EQ(r.missing_manifest_packs[0].blob_id, lost);
  // So does a backup (after listing the snapshots, as every backup does) of
  // the same unchanged folder, and what it saves reads back: its folder
  // listing, the same as the lost one, is stored again, not taken for a
  // duplicate of what the lost pack held.
  Backup(*fresh);
  // Garbage collection alone stays strict, and says how to repair.
  const auto packs = Packs();
  // Maintenance must fail with kBlobNotFound, name the recovery command and leave every pack as it
  // was.
  Error gc = Maintain(*fresh, kSafetyNone);
  EXPECT_TRUE(gc.Is(blob::kBlobNotFound)) << gc.text();
  EXPECT_NE(gc.text().find(std::string(kRecoverIndexCommand)), std::string::npos) << gc.text();
  EXPECT_EQ(Packs(), packs);

  Error recovered =
      repo::WriteSession(env_.ctx(), *fresh, {}, [&](const Context& ctx, repo::Writer& w) {
        // Recovery reports exactly the lost pack as gone and drops some index entries.
        ASSIGN_OR_RETURN(RecoverIndexStats s, RecoverIndex(ctx, w));
        EXPECT_EQ(s.packs_gone, std::vector<std::string>{lost});
        EXPECT_GT(s.entries_dropped, 0u);
        return Error();
      });
  ASSERT_TRUE(recovered.ok()) << recovered.text();
  auto after = env_.Open();
  // After recovery maintenance succeeds. The first snapshot and the one from the fresh backup both
  // read back.
  Error err = Maintain(*after, kSafetyNone);
  EXPECT_TRUE(err.ok()) << err.text();
  VerifyReport whole = Verify(*env_.Open());
  EXPECT_TRUE(whole.ok()) << whole.damaged.size() << " damaged, "
                          << whole.missing_manifest_packs.size() << " manifest packs missing";
  EXPECT_EQ(whole.snapshots.size(), 2u);
}

// DecideMode treats a scheduled time more than one interval ahead of now as set by a clock that
// ran ahead, so the run is due at once.
TEST_F(DamageTest, ScheduleSetByAClockFarAheadIsDueNow) {
  Params p = DefaultParams();
  Schedule s;
  const Time now = env_.clock().Now();
  // One run with the clock two weeks ahead recorded these.
  s.next_full_maintenance_time = now + hours(24 * 14) + p.full_cycle.interval;
  s.next_quick_maintenance_time = now + hours(24 * 14) + p.quick_cycle.interval;
  std::vector<std::string> said;
  EXPECT_EQ(DecideMode(p, s, now, [&](std::string_view l) { said.emplace_back(l); }), Mode::kFull);
  bool logged = false;
  for (const std::string& l : said) logged |= l.find("a clock was ahead") != std::string::npos;
  EXPECT_TRUE(logged);
  // Within one interval the times stand.
  s.next_full_maintenance_time = now + p.full_cycle.interval - minutes(1);
  s.next_quick_maintenance_time = now + p.quick_cycle.interval - minutes(1);
  EXPECT_EQ(DecideMode(p, s, now, nullptr), Mode::kNone);
  s.next_quick_maintenance_time = now + p.quick_cycle.interval + minutes(1);
  EXPECT_EQ(DecideMode(p, s, now, nullptr), Mode::kQuick);
}

}  // namespace
}  // namespace tavro::maintenance
