// tavro verify, each step a fresh process, on damage made in the storage
// folder itself.
#include <set>

#include "common/json.h"
#include "tavro/cli/cli_testing.h"

namespace tavro::cli {
namespace {

namespace fs = std::filesystem;
using testing::ReadWholeFile;
using testing::WriteFile;

// Three snapshots: "a" twice (the second shares the first's file and adds
// one), "b" once with data of its own.
class VerifyCommandTest : public testing::RepoCliTest {
 protected:
  // Diffs the data packs before and after the first snapshot, so shared_packs_ holds exactly what
  // that snapshot wrote. Returns early if the base fixture skipped or failed.
  void SetUp() override {
    RepoCliTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // 100000 random bytes make shared.bin's content large. The tests later rely on the pack
    // holding it being over 100000 bytes.
    WriteFile(dir_ / "a/shared.bin", *velmora::RandomBytes(100000));
    const std::set<fs::path> before = DataPacks();
    a1_ = Snapshot(dir_ / "a");
    for (const fs::path& p : DataPacks()) {
      if (!before.count(p)) shared_packs_.push_back(p);
    }
    // The second snapshot of a reuses shared.bin's content, so damage to shared_packs_ reaches a1_
    // and a2_ but never b_.
    WriteFile(dir_ / "a/new.txt", "only in the second snapshot of a");
    a2_ = Snapshot(dir_ / "a");
    WriteFile(dir_ / "b/other.txt", "the only file of b");
    b_ = Snapshot(dir_ / "b");
  }

  // The files of the data pack blobs in the storage folder.
  std::set<fs::path> DataPacks() {
    std::set<fs::path> out;
    const fs::path store = dir_ / "store";
    for (const auto& e : fs::recursive_directory_iterator(store)) {
      // Only ".f" files count as blobs. Data packs are those whose path below the store starts
      // with 'p', even when sharding has split the identifier into folders.
      if (!e.is_regular_file() || e.path().extension() != ".f") continue;
      // The blob's identifier starts the path below the store, whatever
      // the sharding cut off as folders.
      if (fs::relative(e.path(), store).string().rfind('p', 0) == 0) out.insert(e.path());
    }
    return out;
  }

  std::string a1_, a2_, b_;
  std::vector<fs::path> shared_packs_;  // written by the first snapshot
};

// At the default 0 percent no files are read. At 100 percent, 3 files are read even though
// shared.bin appears in both snapshots of a.
TEST_F(VerifyCommandTest, IntactRepositoryHasNoErrors) {
  auto quick = Run({"verify"});
  ASSERT_EQ(quick.status, 0) << quick.err;
  EXPECT_TRUE(Contains(quick.out, "no errors: 3 snapshots")) << quick.out;
  EXPECT_TRUE(Contains(quick.out, "0 files read back")) << quick.out;
  auto full = Run({"verify", "--verify-files-percent", "100"});
  ASSERT_EQ(full.status, 0) << full.err;
  EXPECT_TRUE(Contains(full.out, "3 files read back")) << full.out;
  auto j = Run({"verify", "--verify-files-percent", "100", "--json"});
  ASSERT_EQ(j.status, 0) << j.err;
  auto doc = velmora::ParseJson(j.out);
  ASSERT_TRUE(doc.ok()) << j.out;
  EXPECT_EQ((*doc)["ok"], true);
  EXPECT_EQ((*doc)["filesRead"], 3);
  EXPECT_TRUE((*doc)["damaged"].empty());
}

// Removing the first snapshot's only pack must name shared.bin and both snapshots of a. It must
// not name b, or new.txt, whose content lies in a later pack.
TEST_F(VerifyCommandTest, MissingPackNamesTheFileAndExactlyTheSnapshotsReachingIt) {
  ASSERT_EQ(shared_packs_.size(), 1u);
  fs::remove(shared_packs_[0]);
  auto r = Run({"verify"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(Contains(r.out, "damaged file /shared.bin")) << r.out;
  EXPECT_TRUE(Contains(r.out, "missing pack p")) << r.out;
  EXPECT_TRUE(Contains(r.out, "damaged snapshots (2 of 3)")) << r.out;
  EXPECT_TRUE(Contains(r.out, a1_)) << r.out;
  EXPECT_TRUE(Contains(r.out, a2_)) << r.out;
  EXPECT_FALSE(Contains(r.out, b_)) << r.out;
  EXPECT_FALSE(Contains(r.out, "new.txt")) << r.out;
  EXPECT_TRUE(Contains(r.err, "verify found damage: 1 damaged object in 2 of 3 snapshots"))
      << r.err;

  // A script reads the same findings from one document, with the same exit.
  auto j = Run({"verify", "--json"});
  EXPECT_EQ(j.status, 1);
  auto doc = velmora::ParseJson(j.out);
  ASSERT_TRUE(doc.ok()) << j.out;
  EXPECT_EQ((*doc)["ok"], false);
  EXPECT_EQ((*doc)["snapshots"], 3);
  ASSERT_EQ((*doc)["damaged"].size(), 1u) << j.out;
  const auto& damaged = (*doc)["damaged"][0];
  EXPECT_EQ(damaged["folder"], false);
  std::set<std::string> reaching;
  for (const auto& place : damaged["places"]) {
    EXPECT_EQ(place["path"], "/shared.bin");
    reaching.insert(place["snapshot"].get<std::string>());
  }
  EXPECT_EQ(reaching, (std::set<std::string>{a1_, a2_}));
  ASSERT_FALSE(damaged["problems"].empty());
  EXPECT_TRUE(Contains(damaged["problems"][0].get<std::string>(), "missing pack p"));
  // The removed pack is reported as missing, not as an unindexed pack.
  EXPECT_TRUE((*doc)["unindexedPacks"].empty());
}

// Flipping one bit inside the pack leaves the index and the pack listing consistent. A structural
// check therefore passes, and only reading the files back at 100 percent finds the damage.
TEST_F(VerifyCommandTest, DamagedByteIsFoundWhenTheFilesAreRead) {
  ASSERT_EQ(shared_packs_.size(), 1u);
  std::string pack = ReadWholeFile(shared_packs_[0]);
  ASSERT_GT(pack.size(), 100000u);
  // For a pack of, say, 100200 bytes, this flips byte 50100, inside the 100000 random bytes of
  // shared.bin.
  pack[pack.size() / 2] ^= 0x01;
  WriteFile(shared_packs_[0], pack);

  auto structure = Run({"verify"});
  EXPECT_EQ(structure.status, 0) << "the index and the packs still agree: " << structure.out;
  auto r = Run({"verify", "--verify-files-percent", "100"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(Contains(r.out, "damaged file /shared.bin")) << r.out;
  EXPECT_TRUE(Contains(r.out, "unreadable content")) << r.out;
  EXPECT_TRUE(Contains(r.out, a1_)) << r.out;
  EXPECT_TRUE(Contains(r.out, a2_)) << r.out;
  EXPECT_FALSE(Contains(r.out, b_)) << r.out;
}

// The files of the blobs whose identifiers start with `prefix`.
std::set<fs::path> BlobFiles(const fs::path& store, const std::string& prefix) {
  std::set<fs::path> out;
  for (const auto& e : fs::recursive_directory_iterator(store)) {
    if (!e.is_regular_file() || e.path().extension() != ".f") continue;
    std::string rel = fs::relative(e.path(), store).string();
    // Removing the folder separators joins the sharding folders back into the blob identifier, so
    // the prefix is matched against the whole identifier.
    std::erase(rel, '/');
    if (rel.rfind(prefix, 0) == 0) out.insert(e.path());
  }
  return out;
}

TEST_F(VerifyCommandTest, LostIndexBlobsAreNamedNeverCostAPackAndAreRecovered) {
  const fs::path store = dir_ / "store";
  // Removes every blob whose identifier starts with "xn", leaving packs that no index names.
  for (const fs::path& p : BlobFiles(store, "xn")) fs::remove(p);
  // Older than the margin for index blobs that a store lists late.
  std::set<fs::path> packs = BlobFiles(store, "p");
  for (const fs::path& p : BlobFiles(store, "q")) packs.insert(p);
  for (const fs::path& p : packs) {
    // Moving the packs two hours into the past makes verify treat them as damage rather than as
    // recent packs that get only a note.
    fs::last_write_time(p, fs::last_write_time(p) - std::chrono::hours(2));
  }

  auto r = Run({"verify"});
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_TRUE(Contains(r.out, "snapshot manifests among them")) << r.out;
  EXPECT_TRUE(Contains(r.err, "contents no index names; the index is damaged")) << r.err;
  EXPECT_TRUE(Contains(r.err, "tavro repo recover-index")) << r.err;

  // Full maintenance with safety off must still refuse on a damaged index, and it must delete no
  // pack; the comparison below checks that.
  auto gc = Run({"maintenance", "run", "--full", "--force", "--safety", "none"});
  EXPECT_EQ(gc.status, 1) << gc.out;
  EXPECT_TRUE(Contains(gc.err, "the index is damaged")) << gc.err;
  std::set<fs::path> after = BlobFiles(store, "p");
  for (const fs::path& p : BlobFiles(store, "q")) after.insert(p);
  EXPECT_EQ(after, packs);

  // After the index is recovered, all three snapshots list again and a full read-back finds no
  // errors.
  auto recovered = Run({"repo", "recover-index"});
  ASSERT_EQ(recovered.status, 0) << recovered.err;
  EXPECT_TRUE(Contains(recovered.out, "Recovered ")) << recovered.out;
  auto listed = Run({"snapshot", "ls"});
  EXPECT_EQ(listed.status, 0) << listed.err;
  for (const std::string& id : {a1_, a2_, b_}) EXPECT_TRUE(Contains(listed.out, id)) << listed.out;
  auto whole = Run({"verify", "--verify-files-percent", "100"});
  EXPECT_EQ(whole.status, 0) << whole.out << whole.err;
  EXPECT_TRUE(Contains(whole.out, "no errors: 3 snapshots")) << whole.out;
}

// The format blob is deleted, but this connection still holds it in its cache. Verify therefore
// runs and names the blob.
TEST_F(VerifyCommandTest, LostFormatBlobIsNamedAndWrittenBackFromTheCache) {
  const fs::path store = dir_ / "store";
  const std::set<fs::path> format = BlobFiles(store, "tavro.repository");
  ASSERT_EQ(format.size(), 1u);
  const std::string bytes = ReadWholeFile(*format.begin());
  fs::remove(*format.begin());

  // This connection still holds the format in its cache.
  auto r = Run({"verify"});
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_TRUE(Contains(r.out, "blob tavro.repository does not read from the storage")) << r.out;
  EXPECT_TRUE(Contains(r.out, "repair-format")) << r.out;
  // A new connection says what is wrong instead of "not initialized".
  auto c = Tavro({"repo", "connect", "--config-file", (dir_ / "other.config").string(), "--storage",
                  "filesystem", "--path", store.string()},
                 env_);
  EXPECT_EQ(c.status, 1);
  EXPECT_TRUE(Contains(c.err, "holds a repository's packs but not its format blob")) << c.err;
  EXPECT_FALSE(fs::exists(dir_ / "other.config"));

  // With a wrong password, repair-format is refused and writes no format blob.
  auto wrong = Tavro({"repo", "repair-format", "--config-file", config_},
                     {{"TAVRO_PASSWORD", "yanlis"},
                      {"XDG_CONFIG_HOME", (dir_ / "config").string()},
                      {"XDG_CACHE_HOME", (dir_ / "cache").string()}});
  EXPECT_EQ(wrong.status, 1);
  EXPECT_TRUE(Contains(wrong.err, "invalid repository password")) << wrong.err;
  EXPECT_TRUE(BlobFiles(store, "tavro.repository").empty());

  auto repaired = Run({"repo", "repair-format"});
  ASSERT_EQ(repaired.status, 0) << repaired.err;
  const std::set<fs::path> back = BlobFiles(store, "tavro.repository");
  ASSERT_EQ(back.size(), 1u);
  // The repaired blob must be byte for byte what was removed. A second repair then has nothing to
  // do.
  EXPECT_EQ(ReadWholeFile(*back.begin()), bytes);
  auto again = Run({"repo", "repair-format"});
  EXPECT_EQ(again.status, 1);
  EXPECT_TRUE(Contains(again.err, "nothing to repair")) << again.err;
  auto whole = Run({"verify", "--verify-files-percent", "100"});
  EXPECT_EQ(whole.status, 0) << whole.out << whole.err;
  EXPECT_TRUE(Contains(whole.out, "no errors: 3 snapshots")) << whole.out;
}

// Usage errors exit with status 2. Values out of range and non-numbers share one message.
TEST_F(VerifyCommandTest, ClearErrors) {
  ExpectRefused({
      {{"verify", "--verify-files-percent", "101"}, 2, "--verify-files-percent needs"},
      {{"verify", "--verify-files-percent", "-1"}, 2, "--verify-files-percent needs"},
      {{"verify", "--verify-files-percent", "half"}, 2, "--verify-files-percent needs"},
      {{"verify", "everything"}, 2, "too many arguments"},
  });
}

}  // namespace
}  // namespace tavro::cli
