/*
 * Tests the maintenance entry point on a repository whose clock the test moves, through a fixture
 * that stores parameters naming this client as owner, backs up a source folder with the uploader
 * and runs RunMaintenance inside a write session. The tests cover the owner rule, which cycle
 * "auto" picks and which tasks each cycle records, the diagnostic log, the machine-local lock, a
 * denied listing, clock skew, content verification, refusal of read-only connections, and repeated
 * full cycles that free the data of deleted snapshots while every live snapshot reads back byte
 * for byte.
 */
#include "tavro/maintenance/maintenance.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <random>

#include "common/strings.h"
#include "platform/instance_lock.h"
#include "tavro/maintenance/diagnostic_log.h"
#include "tavro/maintenance/test_env.h"
#include "tavro/snapshot/snapshotfs/tree.h"
#include "tavro/snapshot/snapshots.h"
#include "tavro/upload/uploader.h"

namespace tavro::maintenance {
namespace {

namespace fs = std::filesystem;
using snapshot::snapshotfs::Directory;
using snapshot::snapshotfs::EntryKind;
using snapshot::snapshotfs::EntryPtr;
using snapshot::snapshotfs::File;
using std::chrono::hours;
using std::chrono::minutes;
using testing::ClockedRepository;

// Each byte is the low byte of one mt19937 draw, so one seed always gives the same data and
// different seeds give data that does not deduplicate or compress.
std::string RandomData(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen());
  return s;
}

repo::WriteSessionOptions Purpose(std::string purpose) {
  repo::WriteSessionOptions o;
  o.purpose = std::move(purpose);
  return o;
}

class MaintenanceTest : public ::testing::Test {
 protected:
  // Storing this client as owner lets Maintain run without force; the owner test overwrites it
  // with "".
  void SetUp() override {
    repo_ = env_.Open();
    ASSERT_TRUE(repo_);
    SetParamOwner(ClientIdentity(*repo_));
    root_ = env_.path() + "/source";
    fs::create_directories(root_);
  }

  // Each call is its own write session with purpose "maintenance" and full safety, so whatever the
  // run changed is flushed before the next call reads the schedule.
  Error Maintain(Mode mode = Mode::kAuto, bool force = false, RunOutcome* outcome = nullptr) {
    return repo::WriteSession(env_.ctx(), *repo_, Purpose("maintenance"),
                              [&](const Context& ctx, repo::Writer& w) {
                                return RunMaintenance(ctx, w, mode, force, kSafetyFull, outcome);
                              });
  }

  // Stored as the application stores it: the parameters with this owner.
  void SetParamOwner(const std::string& owner) {
    // SetParams replaces every parameters manifest, so the last call wins; the session flushes it
    // before returning.
    Error err =
        repo::WriteSession(env_.ctx(), *repo_, {}, [&](const Context& ctx, repo::Writer& w) {
          auto m = manifest::Manager::ForWriter(w);
          Params p = DefaultParams();
          p.owner = owner;
          return SetParams(ctx, *m, p);
        });
    ASSERT_TRUE(err.ok()) << err.text();
  }

  // A failed read records a test failure and returns an empty Schedule, so a caller's comparison
  // fails instead of the test crashing.
  Schedule Stored() {
    auto s = GetSchedule(env_.ctx(), *repo_);
    EXPECT_TRUE(s.ok()) << s.error().text();
    return s.ok() ? *s : Schedule();
  }

  // Comparing two of these maps shows exactly which task types recorded a run between two reads of
  // the schedule.
  static std::map<std::string, size_t> RunCounts(const Schedule& s) {
    std::map<std::string, size_t> out;
    for (const auto& [type, runs] : s.runs) out[type] = runs.size();
    return out;
  }

  void Put(const std::string& name, const std::string& data) {
    fs::create_directories(fs::path(root_ + "/" + name).parent_path());
    std::ofstream(root_ + "/" + name, std::ios::binary) << data;
  }

  // Backs up the source folder; returns the snapshot ID.
  std::string Backup() {
    // The uploader runs on the test clock, so snapshot times follow Advance, and no previous
    // manifests are passed, so every file is hashed again; on failure the ID stays empty.
    std::string id;
    Error err = repo::WriteSession(
        env_.ctx(), *repo_, Purpose("backup"), [&](const Context& ctx, repo::Writer& w) {
          ASSIGN_OR_RETURN(auto session, snapshot::Session::ForWriter(ctx, w));
          upload::UploaderOptions uo;
          uo.clock = [this] { return env_.clock().Now(); };
          upload::Uploader up(session->objects(), uo);
          ASSIGN_OR_RETURN(snapshot::Manifest m,
                           up.Upload(ctx, root_, nullptr, {}, {"laptop", "ayse", root_}));
          ASSIGN_OR_RETURN(id, snapshot::SaveSnapshot(ctx, session->manifests(), m));
          return Error();
        });
    EXPECT_TRUE(err.ok()) << err.text();
    return id;
  }

  ClockedRepository env_;
  std::unique_ptr<repo::Repository> repo_;
  std::string root_;
};

TEST_F(MaintenanceTest, OnlyTheOwnerRunsUnlessForced) {
  // With owner "" this client is not the owner, so the run fails before the schedule blob is read
  // or written.
  SetParamOwner("");
  Error err = Maintain();
  ASSERT_TRUE(err.failed());
  EXPECT_TRUE(err.Is(kNotOwned));
  EXPECT_EQ(err.text(), "maintenance must be run by designated user: ");
  EXPECT_TRUE(env_.List(kScheduleBlobID).empty()) << "nothing but the parameters is read";

  // Forced, "auto" decides nothing for a client that is not the owner.
  ASSERT_TRUE(Maintain(Mode::kAuto, true).ok());
  EXPECT_TRUE(env_.List(kScheduleBlobID).empty());
  // An explicit mode runs.
  ASSERT_TRUE(Maintain(Mode::kQuick, true).ok());
  EXPECT_FALSE(env_.List(kScheduleBlobID).empty());
}

// The first "auto" run is full because no run is recorded yet; one garbage collection marks
// contents but does not yet drop them.
TEST_F(MaintenanceTest, FirstAutoRunIsFullThenQuickRunsOnlyEpochTasks) {
  Put("a.txt", "a");
  Backup();
  ASSERT_TRUE(Maintain().ok());
  Schedule first = Stored();
  auto counts = RunCounts(first);
  EXPECT_EQ(counts["snapshot-gc"], 1u);
  EXPECT_EQ(counts.count("full-drop-deleted-content"), 0u) << "one collection is not enough";
  EXPECT_EQ(counts["cleanup-logs"], 1u);
  EXPECT_EQ(counts["advance-epoch"], 1u);
  ASSERT_FALSE(first.runs["snapshot-gc"][0].extra.empty());
  EXPECT_EQ(first.runs["snapshot-gc"][0].extra[0].kind, "snapshotGCStats");
  const Time now = repo_->Now();
  // The full interval is 24 hours by default, so the next full time lies between 23 hours and 24
  // hours plus a minute from now.
  EXPECT_LT(first.next_full_maintenance_time - now, hours(24) + minutes(1));
  EXPECT_GT(first.next_full_maintenance_time - now, hours(23));

  // Not due yet: nothing runs.
  ASSERT_TRUE(Maintain().ok());
  EXPECT_EQ(RunCounts(Stored()), counts);

  // 61 minutes passes the one-hour quick interval but not the full one, so only the quick cycle is
  // due and only its epoch tasks gain a run.
  env_.clock().Advance(minutes(61));
  auto packs_before = env_.List("p");
  ASSERT_TRUE(Maintain().ok());
  auto after = RunCounts(Stored());
  for (auto& [type, n] : after) {
    bool epoch_task = type == "compact-single-epoch" || type == "advance-epoch";
    EXPECT_EQ(n, counts[type] + (epoch_task ? 1 : 0)) << type;
  }
  EXPECT_EQ(env_.List("p"), packs_before) << "a quick cycle with epochs deletes nothing";
}

TEST_F(MaintenanceTest, RunWritesAReadableDiagnosticLog) {
  ASSERT_TRUE(Maintain(Mode::kFull).ok());
  auto logs = env_.List(kDiagnosticLogPrefix);
  ASSERT_EQ(logs.size(), 1u);
  auto text = DiagnosticLog::Read(env_.ctx(), *repo_, logs.begin()->first);
  ASSERT_TRUE(text.ok()) << text.error().text();
  EXPECT_NE(text->find("Running full maintenance..."), std::string::npos) << *text;
  EXPECT_NE(text->find("Finished full maintenance."), std::string::npos);
  EXPECT_NE(text->find("Looking for unreferenced contents..."), std::string::npos);
}

// The lock file is named from the temp directory and the hex repository ID; holding it here stands
// for another run on this machine, so the run succeeds at once without touching the schedule.
TEST_F(MaintenanceTest, SecondRunOnTheMachineReturnsAtOnce) {
  std::string lock_path =
      (fs::temp_directory_path() / ("tavro-" + velmora::HexEncode(repo_->UniqueID()) + ".mlock"))
          .string();
  auto held = velmora::platform::TryInstanceLock(lock_path);
  ASSERT_TRUE(held.ok() && *held);
  RunOutcome outcome;
  ASSERT_TRUE(Maintain(Mode::kFull, false, &outcome).ok());
  EXPECT_TRUE(env_.List(kScheduleBlobID).empty()) << "nothing changed";
  EXPECT_TRUE(outcome.locked_elsewhere);
  EXPECT_EQ(outcome.mode, Mode::kNone);
  // Releasing the lock lets the same call run a full cycle and report its start time.
  held->reset();
  ASSERT_TRUE(Maintain(Mode::kFull, false, &outcome).ok());
  EXPECT_FALSE(env_.List(kScheduleBlobID).empty());
  EXPECT_FALSE(outcome.locked_elsewhere);
  EXPECT_EQ(outcome.mode, Mode::kFull);
  EXPECT_FALSE(outcome.start.IsZero());
}

TEST_F(MaintenanceTest, RevokedDeviceFailsInsteadOfRetryingForever) {
  Put("a.txt", "a");
  Backup();
  // Listing is refused as a revoked device's would be; the run must fail with that error kind.
  env_.storage().list_error = Error::New(blob::kAccessDenied);
  Error err = Maintain(Mode::kFull);
  ASSERT_TRUE(err.failed());
  EXPECT_TRUE(err.Is(blob::kAccessDenied)) << err.text();
}

TEST_F(MaintenanceTest, ClockSkewStopsTheRunAfterTheDueTimesMoved) {
  // Skews of 4 minutes either way pass and 6 minutes fail, so the allowed skew lies between them;
  // the cases run in turn against one repository.
  struct Case {
    minutes skew;
    bool ok;
  } cases[] = {{minutes(4), true}, {minutes(-4), true}, {minutes(6), false}, {minutes(-6), false}};
  for (const Case& c : cases) {
    env_.storage().store_skew = c.skew;
    // Forcing makes the quick cycle run in every case, whatever the due times after the previous
    // case.
    Error err = Maintain(Mode::kQuick, true);
    EXPECT_EQ(err.ok(), c.ok) << c.skew.count() << " min: " << err.text();
    if (!c.ok) {
      EXPECT_NE(err.text().find("error checking for clock skew: clock skew detected"),
                std::string::npos);
      // The due time is already past now after a failed check, showing the due times are advanced
      // before the clock is checked.
      EXPECT_GT(Stored().next_quick_maintenance_time, repo_->Now()) << "moved before the check";
    }
  }
}

TEST_F(MaintenanceTest, VerificationAroundTasksFindsAMissingPack) {
  Put("a.txt", "a");
  Backup();
  auto packs = env_.List("p");
  ASSERT_FALSE(packs.empty());
  // Deleting one pack leaves index entries that name a missing blob, which only reading the
  // contents can find.
  ASSERT_TRUE(repo_->BlobStorage().DeleteBlob(env_.ctx(), packs.begin()->first).ok());
  struct Case {
    std::optional<double> percent;
    bool ok;
  } cases[] = {{std::nullopt, true}, {0.0, true}, {100.0, false}};
  for (const Case& c : cases) {
    repo::DiagnosticSwitches switches;
    switches.maintenance_content_verify_percent = c.percent;
    // Each case reopens the repository with its own verification percentage: unset and 0 read
    // nothing, 100 reads every content and finds the missing pack.
    repo_ = env_.Open("laptop", false, "", switches);
    ASSERT_TRUE(repo_);
    Error err = Maintain(Mode::kQuick, true);
    EXPECT_EQ(err.ok(), c.ok) << c.percent.value_or(-1) << ": " << err.text();
    if (!c.ok) {
      EXPECT_NE(err.text().find("maintenance verify contents"), std::string::npos);
    }
  }
}

TEST_F(MaintenanceTest, ReadOnlyConnectionIsRefused) {
  auto ro = env_.Open("laptop", /*read_only=*/true);
  ASSERT_TRUE(ro);
  auto w = ro->NewWriter(env_.ctx(), {});
  ASSERT_TRUE(w.ok()) << w.error().text();
  // Refused even when forced, before any lock or schedule is touched.
  Error err = RunMaintenance(env_.ctx(), **w, Mode::kFull, true);
  EXPECT_EQ(err.text(), "not running maintenance on read-only repository connection");
}

// Every remaining snapshot reads back byte for byte after repeated full
// cycles, and the storage loses the deleted snapshots' unique data.
TEST_F(MaintenanceTest, FullCyclesKeepLiveSnapshotsAndFreeDeletedData) {
  // 300 KiB of random data per file; with four live files the live data is at least 4 times this.
  constexpr size_t kSize = 300 << 10;
  std::map<std::string, std::map<std::string, std::string>> expected;  // snapshot -> files
  std::map<std::string, std::string> files;
  auto put = [&](const std::string& name, uint32_t seed, size_t size = 300 << 10) {
    files[name] = RandomData(size, seed);
    Put(name, files[name]);
  };
  auto remove = [&](const std::string& name) {
    files.erase(name);
    fs::remove(root_ + "/" + name);
  };
  auto backup = [&] {
    std::string id = Backup();
    expected[id] = files;
    // Each snapshot gets its own time, an hour after the one before.
    env_.clock().Advance(hours(1));
    return id;
  };
  put("a", 1);
  put("dir/b", 2);
  const std::string s1 = backup();
  remove("a");
  put("dir/c", 3);
  const std::string s2 = backup();
  remove("dir/c");
  put("d", 4);
  const std::string s3 = backup();
  put("dir/b", 5);  // changed
  put("sub/e", 6);
  backup();
  // The seven log files added below each hold kSize/10 bytes, 7 × 30720 = 215040 bytes, counted
  // here so the comparison below rests only on the two deleted files.
  const int64_t before = env_.TotalSize("p") + 7 * int64_t(kSize / 10);

  // Snapshots 1 and 2 go: "a" and "dir/c" are theirs alone.
  Error err = repo::WriteSession(env_.ctx(), *repo_, {}, [&](const Context& ctx, repo::Writer& w) {
    auto m = manifest::Manager::ForWriter(w);
    RETURN_IF_ERROR(m->Delete(ctx, s1));
    return m->Delete(ctx, s2);
  });
  ASSERT_TRUE(err.ok()) << err.text();
  expected.erase(s1);
  expected.erase(s2);

  // Maintenance follows each backup, as in the application; the small new
  // packs of the backups give the rewrite its short packs.
  for (int i = 0; i < 7; i++) {
    // 25 hours passes the 24-hour full interval, so every "auto" run is a full cycle.
    env_.clock().Advance(hours(25));
    put("log/" + std::to_string(i), 100 + i, kSize / 10);
    backup();
    Error run = Maintain();
    ASSERT_TRUE(run.ok()) << "run " << i << ": " << run.text();
  }
  // Until the packs the last rewrite left behind are deleted too.
  for (int i = 0; i < 3; i++) {
    Schedule s = Stored();
    // Stops once a blob deletion ended after the latest rewrite, so the packs that rewrite emptied
    // are gone before sizes are compared; at most three more runs.
    if (s.LatestSuccessfulEnd({task::kFullDeleteBlobs}) >
        s.LatestSuccessfulEnd({task::kFullRewriteContents})) {
      break;
    }
    env_.clock().Advance(hours(25));
    ASSERT_TRUE(Maintain().ok());
  }
  Schedule s = Stored();
  EXPECT_FALSE(s.runs["full-drop-deleted-content"].empty());
  EXPECT_FALSE(s.runs["full-delete-blobs"].empty());

  // A fresh client with empty caches reads everything from the storage.
  auto fresh = env_.Open("other");
  ASSERT_TRUE(fresh);
  auto session = snapshot::Session::ForReading(env_.ctx(), *fresh);
  ASSERT_TRUE(session.ok()) << session.error().text();
  for (const auto& [id, want] : expected) {
    auto m = snapshot::LoadSnapshot(env_.ctx(), (*session)->manifests(), id);
    ASSERT_TRUE(m.ok()) << m.error().text();
    std::map<std::string, std::string> got;
    std::function<void(const std::shared_ptr<Directory>&, const std::string&)> walk =
        [&](const std::shared_ptr<Directory>& dir, const std::string& prefix) {
          auto entries = dir->Iterate(env_.ctx());
          ASSERT_TRUE(entries.ok()) << entries.error().text();
          for (const EntryPtr& e : *entries) {
            std::string path = prefix.empty() ? e->name() : prefix + "/" + e->name();
            if (e->kind() == EntryKind::kDirectory) {
              walk(std::static_pointer_cast<Directory>(e), path);
              continue;
            }
            auto r = std::static_pointer_cast<File>(e)->Open(env_.ctx());
            ASSERT_TRUE(r.ok()) << path << ": " << r.error().text();
            auto all = (*r)->ReadAll();
            ASSERT_TRUE(all.ok()) << path << ": " << all.error().text();
            got[path] = *all;
          }
        };
    // The walk starts at the snapshot's root entry and recurses into directories, collecting each
    // file's full data by path.
    walk(std::make_shared<Directory>(&(*session)->objects(), *m->root_entry), "");
    EXPECT_EQ(got.size(), want.size()) << id;
    for (const auto& [path, data] : want) EXPECT_TRUE(got[path] == data) << id << " " << path;
  }
  const int64_t after = env_.TotalSize("p");
  // "a" and "dir/c" belong only to the deleted snapshots, so at least 2 × kSize must be gone;
  // "dir/b" with seed 2 stays because the third snapshot still holds it.
  EXPECT_LE(after, before - 2 * int64_t(kSize))
      << "the unique data of the deleted snapshots" << ToJson(Stored()).dump(1);
  // The live "dir/b" (both versions), "d" and "sub/e" keep at least 4 × kSize in the packs.
  EXPECT_GE(after, 4 * int64_t(kSize)) << "the live data stays";
}

}  // namespace
}  // namespace tavro::maintenance
