// tavro maintenance run, each step a fresh process.
#include "platform/instance_lock.h"
#include "tavro/cli/maintenance/maintenance_testing.h"

namespace tavro::cli {
namespace {

using testing::WriteFile;

class MaintenanceRunTest : public testing::MaintenanceCliTest {};

// Run as the owner, so no --force is needed.
TEST_F(MaintenanceRunTest, OwnerRunsACycleAndItsTasksAreRecorded) {
  ASSERT_EQ(Run({"maintenance", "set", "--owner", "me"}).status, 0);
  auto quick = Run({"maintenance", "run"});
  ASSERT_EQ(quick.status, 0) << quick.err;
  // The quick cycle records exactly compact-single-epoch and advance-epoch, and no snapshot-gc.
  EXPECT_TRUE(Contains(quick.out, "quick maintenance: 2 tasks")) << quick.out;
  EXPECT_TRUE(Contains(quick.out, "compact-single-epoch")) << quick.out;
  EXPECT_TRUE(Contains(quick.out, "advance-epoch")) << quick.out;
  EXPECT_FALSE(Contains(quick.out, "snapshot-gc")) << quick.out;

  auto full = Run({"maintenance", "run", "--full"});
  ASSERT_EQ(full.status, 0) << full.err;
  EXPECT_TRUE(Contains(full.out, "full maintenance: ")) << full.out;
  for (const char* task : {"snapshot-gc", "cleanup-logs", "delete-superseded-epoch-indexes"}) {
    EXPECT_TRUE(Contains(full.out, task)) << task << "\n" << full.out;
  }
  EXPECT_FALSE(Contains(full.out, "failed")) << full.out;

  // The schedule holds what the two runs said they ran.
  EXPECT_EQ(Info()["isOwner"], true);
  // advance-epoch ran in both the quick and the full cycle, giving two records; snapshot-gc ran
  // only in the full one, giving one.
  EXPECT_EQ(Runs("advance-epoch").size(), 2u);
  EXPECT_EQ(Runs("snapshot-gc").size(), 1u);
  EXPECT_EQ(Runs("advance-epoch")[0]["success"], true);
}

// No owner is set at first, so the refusal takes its "no client is set" form; exit status 1 marks
// a failure that is not a usage error.
TEST_F(MaintenanceRunTest, ClientThatIsNotTheOwnerIsToldWhoIsAndHowToRunAnyway) {
  auto none = Run({"maintenance", "run"});
  EXPECT_EQ(none.status, 1);
  EXPECT_TRUE(Contains(none.err, "no client is set to run maintenance")) << none.err;
  EXPECT_TRUE(Contains(none.err, "--owner me")) << none.err;

  ASSERT_EQ(Run({"maintenance", "set", "--owner", "ops@server"}).status, 0);
  auto other = Run({"maintenance", "run"});
  EXPECT_EQ(other.status, 1);
  EXPECT_TRUE(Contains(other.err, "run by ops@server, not by this client")) << other.err;
  EXPECT_TRUE(Contains(other.err, "--force")) << other.err;
  // The refusal comes before any task is recorded.
  EXPECT_TRUE(Runs("advance-epoch").empty()) << "nothing ran";

  // --force runs the cycle although ops@server is the owner, and records it.
  auto forced = Run({"maintenance", "run", "--force"});
  ASSERT_EQ(forced.status, 0) << forced.err;
  EXPECT_TRUE(Contains(forced.out, "quick maintenance: 2 tasks")) << forced.out;
  EXPECT_EQ(Runs("advance-epoch").size(), 1u);
}

TEST_F(MaintenanceRunTest, RunHeldByAnotherProcessSaysSoAndSucceeds) {
  ASSERT_EQ(Run({"maintenance", "set", "--owner", "me"}).status, 0);
  // The test holds the lock at the config path plus ".mlock" for the rest of the test, so the CLI
  // process finds it taken.
  auto held = velmora::platform::TryInstanceLock(config_ + ".mlock");
  ASSERT_TRUE(held.ok() && *held);
  auto r = Run({"maintenance", "run", "--full"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(Contains(r.out, "already running on this computer")) << r.out;
  // Exit status 0 and no snapshot-gc record show that the run stopped without doing anything.
  EXPECT_TRUE(Runs("snapshot-gc").empty()) << "nothing ran";
}

TEST_F(MaintenanceRunTest, SafetyNoneCollectsUnusedDataAtOnce) {
  ASSERT_EQ(Run({"maintenance", "set", "--owner", "me"}).status, 0);
  WriteFile(dir_ / "source/a.bin", std::string(5000, 'a'));
  // The snapshot is deleted at once, so its 5000-byte content is no longer referenced.
  const std::string id = Snapshot(dir_ / "source");
  ASSERT_EQ(Run({"snapshot", "rm", id}).status, 0);

  // The full margins keep the data of a deleted snapshot for a day; none
  // deletes it in the same run.
  struct Case {
    std::vector<std::string> flags;
    bool deleted;
  };
  // The cases run in this order against one repository. The "none" case must come last, because
  // once it deletes the content the two cases that keep it could no longer be checked.
  for (const Case& c :
       {Case{{}, false}, Case{{"--safety", "full"}, false}, Case{{"--safety", "none"}, true}}) {
    std::vector<std::string> args = {"maintenance", "run", "--full"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    auto r = Run(args);
    ASSERT_EQ(r.status, 0) << r.err;
    velmora::Json runs = Runs("snapshot-gc");
    ASSERT_FALSE(runs.empty());
    // The gc task's counts are read from the first run's extra data; a missing key counts as 0.
    const velmora::Json gc = runs[0]["extra"][0]["data"];
    ASSERT_TRUE(gc.is_object()) << runs.dump();
    EXPECT_EQ(gc.value("deletedContentCount", 0) > 0, c.deleted) << gc.dump();
    EXPECT_EQ(gc.value("unreferencedRecentContentCount", 0) > 0, !c.deleted) << gc.dump();
  }
}

// "--quick" is not among the known flags, so the parser refuses it.
TEST_F(MaintenanceRunTest, ClearErrors) {
  ExpectRefused({
      {{"maintenance", "run", "--safety", "some"}, 2, "--safety needs full or none"},
      {{"maintenance", "run", "now"}, 2, "too many arguments"},
      {{"maintenance", "run", "--quick"}, 2, "--quick"},
  });
}

}  // namespace
}  // namespace tavro::cli
