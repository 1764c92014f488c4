/*
 * Runs BackupSource against a test repository holding a two-file source folder, with each run in a
 * write session of its own. It checks that an unchanged tree reuses the previous snapshot, that
 * runs without that test always save, that an incomplete earlier snapshot cannot stand for the
 * source, and that a cancelled context saves nothing.
 */
#include "tavro/backup/backup_source.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "tavro/manifest/test_repo.h"
#include "tavro/repo/repository.h"

namespace tavro::backup {
namespace {

namespace fs = std::filesystem;

class BackupSourceTest : public ::testing::Test {
 protected:
  // Opens the repository as host "laptop" and fills the source folder that every run backs up.
  void SetUp() override {
    repo_ = env_.Open("laptop");
    ASSERT_TRUE(repo_);
    root_ = env_.path() + "/source";
    Put("a.txt", "alpha");
    Put("sub/b.txt", "beta");
  }

  // Creates the parent folders first and writes in binary, so the bytes stored are exactly `data`.
  void Put(const std::string& name, const std::string& data) {
    fs::create_directories(fs::path(root_ + "/" + name).parent_path());
    std::ofstream(root_ + "/" + name, std::ios::binary) << data;
  }

  // One backup in a write session of its own.
  Result<SourceOutcome> Run(const Context& ctx, const SourceOptions& options) {
    SourceOutcome out;
    // `out` is set only when BackupSource succeeds; the session stores the snapshot when this
    // callback returns without error.
    Error err = repo::WriteSession(ctx, *repo_, {}, [&](const Context& c, repo::Writer& w) {
      ASSIGN_OR_RETURN(auto session, snapshot::Session::ForWriter(c, w));
      ASSIGN_OR_RETURN(out, BackupSource(c, *session, root_, source_, options));
      return Error();
    });
    // Any failure, whether from the session or from the backup, replaces the outcome.
    if (err.failed()) return err;
    return out;
  }

  // Lists the source's snapshots through a read-only session; a failure is recorded and reads as
  // an empty list.
  std::vector<snapshot::Manifest> Snapshots() {
    auto session = snapshot::Session::ForReading(env_.ctx(), *repo_);
    EXPECT_TRUE(session.ok());
    auto list = snapshot::ListSnapshots(env_.ctx(), (*session)->manifests(), source_);
    EXPECT_TRUE(list.ok()) << list.error().text();
    return list.ok() ? *list : std::vector<snapshot::Manifest>{};
  }

  // Saves `m` again marked incomplete, as a stopped run leaves it.
  void SaveIncomplete(snapshot::Manifest m) {
    m.incomplete_reason = "canceled";
    Error err = repo::WriteSession(env_.ctx(), *repo_, {}, [&](const Context& c, repo::Writer& w) {
      ASSIGN_OR_RETURN(auto session, snapshot::Session::ForWriter(c, w));
      // Keeps only the error, since the new snapshot id is not needed.
      return snapshot::SaveSnapshot(c, session->manifests(), m).error();
    });
    ASSERT_TRUE(err.ok()) << err.text();
  }

  tavro::testing::TestRepository env_;
  std::unique_ptr<repo::Repository> repo_;
  std::string root_;
  // The source's identity (host, user, path) names the snapshots; its path differs from the
  // on-disk folder root_.
  snapshot::SourceInfo source_{"laptop", "ayse", "/source"};
};

TEST_F(BackupSourceTest, AnUnchangedTreeIsRepresentedByThePreviousSnapshot) {
  SourceOptions o;
  o.skip_unchanged = true;
  o.description = "Velmora Yedekleme";
  auto first = Run(env_.ctx(), o);
  ASSERT_TRUE(first.ok()) << first.error().text();
  EXPECT_FALSE(first->unchanged);
  EXPECT_FALSE(first->manifest.id.empty());
  EXPECT_EQ(first->manifest.description, "Velmora Yedekleme");

  auto second = Run(env_.ctx(), o);
  ASSERT_TRUE(second.ok()) << second.error().text();
  EXPECT_TRUE(second->unchanged);
  // The second run saves nothing and reports the first snapshot's id.
  EXPECT_EQ(second->manifest.id, first->manifest.id);
  EXPECT_EQ(Snapshots().size(), 1u);

  // New content changes the root object, so the next run saves a second snapshot.
  Put("a.txt", "alpha, changed");
  auto third = Run(env_.ctx(), o);
  ASSERT_TRUE(third.ok()) << third.error().text();
  EXPECT_FALSE(third->unchanged);
  EXPECT_NE(third->manifest.id, first->manifest.id);
  EXPECT_EQ(Snapshots().size(), 2u);
}

TEST_F(BackupSourceTest, WithoutTheUnchangedTestEveryRunSavesASnapshot) {
  ASSERT_TRUE(Run(env_.ctx(), {}).ok());
  auto second = Run(env_.ctx(), {});
  ASSERT_TRUE(second.ok()) << second.error().text();
  EXPECT_FALSE(second->unchanged);
  EXPECT_EQ(Snapshots().size(), 2u);
}

TEST_F(BackupSourceTest, AnIncompletePreviousSnapshotCannotStandForTheSource) {
  auto first = Run(env_.ctx(), {});
  ASSERT_TRUE(first.ok()) << first.error().text();
  // Only an incomplete snapshot of the same tree is left.
  Error err = repo::WriteSession(env_.ctx(), *repo_, {}, [&](const Context& c, repo::Writer& w) {
    ASSIGN_OR_RETURN(auto session, snapshot::Session::ForWriter(c, w));
    return session->manifests().Delete(c, first->manifest.id);
  });
  ASSERT_TRUE(err.ok()) << err.text();
  SaveIncomplete(first->manifest);

  SourceOptions o;
  o.skip_unchanged = true;
  auto next = Run(env_.ctx(), o);
  ASSERT_TRUE(next.ok()) << next.error().text();
  // The incomplete copy has the same root, yet the run still saves.
  EXPECT_FALSE(next->unchanged);
  EXPECT_TRUE(next->manifest.incomplete_reason.empty());
  int complete = 0;
  for (const auto& m : Snapshots()) complete += m.incomplete_reason.empty() ? 1 : 0;
  // Only the new run's snapshot is complete; the incomplete copy remains beside it.
  EXPECT_EQ(complete, 1);
}

TEST_F(BackupSourceTest, AStoppedRunFailsWithItsContextsErrorAndSavesNothing) {
  auto [ctx, cancel] = env_.ctx().WithCancel();
  // The context is cancelled before the run starts.
  cancel();
  auto r = Run(ctx, {});
  ASSERT_TRUE(r.failed());
  EXPECT_TRUE(r.error().Is(velmora::kCanceled)) << r.error().text();
  // No snapshot of the source exists afterwards.
  EXPECT_TRUE(Snapshots().empty());
}

}  // namespace
}  // namespace tavro::backup
