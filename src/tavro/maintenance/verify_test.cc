/*
 * Tests for VerifySnapshots. Each test builds three snapshots through the fixture, damages the
 * repository in one way, and checks the report. The damage is a deleted pack, a flipped bit in a
 * pack, a snapshot whose root has no index entry, or a root listing holding a malformed entry. The
 * checks cover the problem's kind, the content and pack it names, the snapshots and paths that
 * reach it, and the counts. ContentOf finds the pack behind a file so a test can damage it, and
 * Verify reads everything back through a new connection.
 */
#include "tavro/maintenance/verify.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "common/random.h"
#include "tavro/content/manager/errors.h"
#include "tavro/maintenance/test_env.h"
#include "tavro/snapshot/snapshotfs/listing.h"
#include "tavro/snapshot/snapshotfs/tree.h"
#include "tavro/snapshot/snapshots.h"

namespace tavro::maintenance {
namespace {

namespace fs = std::filesystem;

// Three snapshots: "a" twice (the second adds a file and shares the
// first's), "b" once with data of its own.
class VerifyTest : public testing::SessionTest {
 protected:
  // Tests index snapshots_ by this order: 0 and 1 are "a" before and after new.txt is added, and 2
  // is "b".
  void SetUp() override {
    SessionTest::SetUp();
    if (HasFatalFailure()) return;
    shared_data_ = *velmora::RandomBytes(100000);
    Write("a/shared.bin", shared_data_);
    snapshots_.push_back(Snapshot("a"));
    Write("a/new.txt", "only in the second snapshot of a");
    snapshots_.push_back(Snapshot("a"));
    Write("b/other.txt", "the only file of b");
    snapshots_.push_back(Snapshot("b"));
  }

  void Write(const std::string& name, const std::string& data) {
    const fs::path p = fs::path(env_.path()) / name;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << data;
  }

  snapshot::Manifest Snapshot(const std::string& dir) {
    snapshot::Manifest m = env_.BackUp(*session_, env_.path() + "/" + dir);
    // Moves the test clock on a minute after each backup, so successive snapshots do not share a
    // time.
    env_.clock().Advance(std::chrono::minutes(1));
    return m;
  }

  // The index entry of the one content of a file of snapshot `i`.
  content::Info ContentOf(size_t i, const std::string& path) {
    auto entry =
        snapshot::snapshotfs::EntryAtPath(env_.ctx(), session_->objects(), snapshots_[i], path);
    EXPECT_TRUE(entry.ok()) << entry.error().text();
    if (entry.failed()) return {};
    // With indirection 0 the object's content holds the file's bytes; a longer stream's content
    // would be its chunk index, and damaging that would test something else.
    EXPECT_EQ((*entry)->object_id().indirection(), 0) << "one chunk";
    auto info = writer_->Contents().ContentInfo(env_.ctx(), (*entry)->object_id().content_id());
    EXPECT_TRUE(info.ok()) << info.error().text();
    return info.ok() ? *info : content::Info{};
  }

  // Verifies through a fresh connection, so that nothing read before is
  // served from a cache.
  VerifyReport Verify(double files_percent) {
    auto repo = env_.Open();
    auto writer = env_.NewWriter(*repo);
    VerifyOptions o;
    o.files_percent = files_percent;
    auto r = VerifySnapshots(env_.ctx(), *writer, o);
    EXPECT_TRUE(r.ok()) << r.error().text();
    return r.ok() ? std::move(*r) : VerifyReport{};
  }

  std::string shared_data_;
  std::vector<snapshot::Manifest> snapshots_;
};

TEST_F(VerifyTest, IntactRepositoryReadsBackWhatIsAsked) {
  struct Case {
    double percent;
    uint64_t files_read;
  };
  // At 100 percent every file object is drawn: shared.bin, new.txt and other.txt, each read once
  // although two snapshots share shared.bin.
  for (const Case& c : {Case{0, 0}, Case{100, 3}}) {
    VerifyReport r = Verify(c.percent);
    EXPECT_TRUE(r.ok()) << c.percent;
    ASSERT_EQ(r.snapshots.size(), 3u);
    // Three files and three folder listings (a's root changed once).
    EXPECT_EQ(r.objects_checked, 6u) << c.percent;
    // Each of the six objects is one content here: shared.bin fits one chunk, and each listing is
    // one content.
    EXPECT_EQ(r.contents_checked, 6u) << c.percent;
    EXPECT_EQ(r.files_read, c.files_read) << c.percent;
    if (c.files_read) {
      // Reading all files counts shared.bin's 100000 bytes plus the two text files, so the total
      // exceeds the shared data alone.
      EXPECT_GT(r.bytes_read, shared_data_.size()) << c.percent;
    }
    EXPECT_TRUE(r.DamagedSnapshots().empty());
  }
}

TEST_F(VerifyTest, MissingPackNamesTheFileAndExactlyTheSnapshotsReachingIt) {
  const content::Info shared = ContentOf(0, "shared.bin");
  // Snapshots 0 and 1 must share shared.bin's pack while new.txt lies in another, so deleting the
  // pack damages one object only.
  ASSERT_EQ(shared.pack_blob_id, ContentOf(1, "shared.bin").pack_blob_id);
  ASSERT_NE(shared.pack_blob_id, ContentOf(1, "new.txt").pack_blob_id);
  ASSERT_TRUE(env_.storage().DeleteBlob(env_.ctx(), shared.pack_blob_id).ok());

  // Reading the files back adds nothing: a file whose pack is gone is not
  // read.
  for (double percent : {0.0, 100.0}) {
    VerifyReport r = Verify(percent);
    EXPECT_FALSE(r.ok());
    ASSERT_EQ(r.damaged.size(), 1u) << percent;
    const DamagedObject& d = r.damaged[0];
    EXPECT_FALSE(d.directory);
    ASSERT_EQ(d.problems.size(), 1u);
    EXPECT_EQ(d.problems[0].kind, ProblemKind::kMissingPack);
    EXPECT_EQ(d.problems[0].content_id, shared.content_id.String());
    EXPECT_EQ(d.problems[0].pack_blob_id, shared.pack_blob_id);
    // Attribute finds both "a" snapshots at the same path; snapshot 2 never reaches it, and Fill
    // sorts and deduplicates the places.
    EXPECT_EQ(d.places, (std::vector<Place>{{0, "/shared.bin"}, {1, "/shared.bin"}}));
    EXPECT_EQ(r.DamagedSnapshots(), (std::vector<size_t>{0, 1}));
    // shared.bin already has a problem, so Check never draws it for reading; only the two intact
    // files are read.
    EXPECT_EQ(r.files_read, percent > 0 ? 2u : 0u) << "new.txt and other.txt";
  }
}

TEST_F(VerifyTest, DamagedBytesAreFoundWhenTheFileIsRead) {
  const content::Info shared = ContentOf(0, "shared.bin");
  std::string pack;
  {
    velmora::gather::WriteBuffer buf;
    ASSERT_TRUE(env_.storage().GetBlob(env_.ctx(), shared.pack_blob_id, 0, -1, &buf).ok());
    pack = buf.ToString();
  }
  // Flipping one bit keeps the pack's length, so the offset and length check passes and only a
  // full read, through its checksum, finds the damage.
  pack[shared.pack_offset + shared.packed_length / 2] ^= 0x01;
  ASSERT_TRUE(
      env_.storage()
          .PutBlob(env_.ctx(), shared.pack_blob_id, velmora::gather::Bytes::FromString(pack), {})
          .ok());

  EXPECT_TRUE(Verify(0).ok()) << "the index and the packs agree";
  VerifyReport r = Verify(100);
  ASSERT_EQ(r.damaged.size(), 1u);
  const DamagedObject& d = r.damaged[0];
  ASSERT_EQ(d.problems.size(), 1u);
  EXPECT_EQ(d.problems[0].kind, ProblemKind::kUnreadableContent);
  EXPECT_EQ(d.problems[0].content_id, shared.content_id.String());
  EXPECT_EQ(d.problems[0].pack_blob_id, shared.pack_blob_id);
  // Blame reads each content on its own and names the one that fails, with the checksum error.
  EXPECT_TRUE(d.problems[0].error.Is(content::manager::kInvalidChecksum))
      << d.problems[0].error.text();
  EXPECT_EQ(r.DamagedSnapshots(), (std::vector<size_t>{0, 1}));
}

TEST_F(VerifyTest, FolderThatDoesNotReadIsDamageAndIsNotEntered) {
  // A snapshot of "b" whose root has no index entry.
  const BrokenSnapshot broken = SaveBrokenCopy(snapshots_[2]);

  VerifyReport r = Verify(100);
  // The broken copy is a fourth saved snapshot, loaded with the other three.
  ASSERT_EQ(r.snapshots.size(), 4u);
  ASSERT_EQ(r.damaged.size(), 1u);
  const DamagedObject& d = r.damaged[0];
  EXPECT_TRUE(d.directory);
  EXPECT_EQ(d.object_id, object::ID::Direct(broken.missing).String());
  ASSERT_EQ(d.problems.size(), 1u);
  EXPECT_EQ(d.problems[0].kind, ProblemKind::kMissingIndexEntry);
  EXPECT_EQ(d.problems[0].content_id, broken.missing.String());
  ASSERT_EQ(d.places.size(), 1u);
  EXPECT_EQ(r.snapshots[d.places[0].snapshot].id, broken.id);
  // The root's listing does not read, so Check returns kNotEntered and Attribute records only the
  // root place "/".
  EXPECT_EQ(d.places[0].path, "/");
  // The broken copy's root is not entered, so its file adds no read; the three distinct files of
  // the intact snapshots are read once each.
  EXPECT_EQ(r.files_read, 3u) << "the intact snapshots are read";
}

// A listing with one entry whose object ID does not parse: that entry is
// named with the folder and snapshot holding it, and the rest of the folder
// is checked.
TEST_F(VerifyTest, MalformedEntryIsNamedAndTheRestOfItsFolderChecked) {
  auto listing = snapshot::snapshotfs::ReadDirManifest(env_.ctx(), session_->objects(),
                                                       snapshots_[2].root_entry->object_id);
  ASSERT_TRUE(listing.ok()) << listing.error().text();
  std::string text = snapshot::EncodeDirManifest(*listing);
  const std::string list_start = R"("entries":[)";
  const size_t at = text.find(list_start);
  ASSERT_NE(at, std::string::npos);
  // Puts an entry whose object ID does not parse ahead of the listing's real entries.
  text.insert(at + list_start.size(), R"({"name":"bad","type":"f","obj":"IZ00"},)");
  object::WriterOptions wo;
  wo.prefix = "k";
  object::Writer w = session_->objects().NewWriter(wo);
  ASSERT_TRUE(w.Write(env_.ctx(), text).ok());
  auto root_id = w.Finish(env_.ctx());
  ASSERT_TRUE(root_id.ok());
  snapshot::Manifest odd = snapshots_[2];
  odd.root_entry->object_id = *root_id;
  auto saved = snapshot::SaveSnapshot(env_.ctx(), session_->manifests(), odd);
  ASSERT_TRUE(saved.ok()) << saved.error().text();
  // Flushed so that the fresh connection opened by Verify sees the new listing and manifest.
  ASSERT_TRUE(writer_->Flush(env_.ctx()).ok());

  VerifyReport r = Verify(100);
  ASSERT_EQ(r.damaged.size(), 1u);
  const DamagedObject& d = r.damaged[0];
  EXPECT_EQ(d.object_id, root_id->String());
  ASSERT_EQ(d.problems.size(), 1u);
  // ReadListing records the bad entry, wrapped with its quoted name, and goes on; the listing
  // still counts as read, so the folder is entered.
  EXPECT_TRUE(d.problems[0].error.Is(snapshot::snapshotfs::kMalformedEntry));
  EXPECT_NE(d.problems[0].error.text().find("entry \"bad\": malformed directory entry"),
            std::string::npos)
      << d.problems[0].error.text();
  ASSERT_EQ(d.places.size(), 1u);
  EXPECT_EQ(r.snapshots[d.places[0].snapshot].id, *saved);
  EXPECT_EQ(d.places[0].path, "/");
  // The odd root lists the same other.txt object as snapshot 2, which is checked once, so the
  // count stays at three.
  EXPECT_EQ(r.files_read, 3u) << "the other entries are checked";
}

}  // namespace
}  // namespace tavro::maintenance
