/*
 * Tests the ID set that collection marks into, and the collection itself. The IDSet tests check
 * concurrent insertion and which identifier differences give separate entries. SnapshotGCTest
 * builds a source folder, backs it up, writes unreferenced content, and runs CollectGarbage with
 * start times shifted ahead of the test clock to simulate age. Further cases check that referenced
 * contents are undeleted, and that an unloadable manifest or an unreadable tree fails the run
 * without writing deletions.
 */
#include "tavro/maintenance/snapshot_gc.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "tavro/maintenance/id_set.h"
#include "tavro/maintenance/test_env.h"
#include "tavro/snapshot/snapshots.h"
#include "tavro/upload/uploader.h"

namespace tavro::maintenance {
namespace {

namespace fs = std::filesystem;
using std::chrono::hours;

// Copies i's bytes to offset 4 of a 32-byte zero digest; the prefix defaults to none.
content::ID SequentialID(int i, std::string_view prefix = "") {
  // Digests that differ in one byte only, unlike real ones, so the set's
  // spreading is tested too.
  std::string digest(32, '\0');
  std::memcpy(digest.data() + 4, &i, sizeof i);
  return *content::ID::FromHash(prefix, digest);
}

TEST(IDSetTest, HoldsManyIDsOnceEachAcrossThreads) {
  IDSet set;
  std::atomic<int> added{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++) {
    // Every thread offers the same IDs: each is added exactly once.
    threads.emplace_back([&] {
      for (int i = 0; i < 200000; i++) {
        if (set.Put(SequentialID(i))) added++;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(added.load(), 200000);
  EXPECT_EQ(set.size(), 200000u);
  EXPECT_TRUE(set.Contains(SequentialID(199999)));
  EXPECT_FALSE(set.Contains(SequentialID(200000)));
  // The default ID is absent until it is put, and is then held like any other.
  EXPECT_FALSE(set.Contains(content::ID()));
  EXPECT_TRUE(set.Put(content::ID()));
  EXPECT_TRUE(set.Contains(content::ID()));
}

TEST(IDSetTest, TellsApartWhatMakesIdentifiersDiffer) {
  const std::string digest = std::string(16, 'a') + std::string(16, 'b');
  const content::ID plain = *content::ID::FromHash("", digest);
  const object::ID direct = object::ID::Direct(plain);
  struct Case {
    const char* what;
    object::ID id;
  };
  const Case cases[] = {
      {"prefix", object::ID::Direct(*content::ID::FromHash("k", digest))},
      {"shorter digest", object::ID::Direct(*content::ID::FromHash("", digest.substr(0, 16)))},
      {"first digest byte", object::ID::Direct(*content::ID::FromHash("", "b" + digest.substr(1)))},
      {"13th digest byte", object::ID::Direct(*content::ID::FromHash(
                               "", digest.substr(0, 12) + "z" + digest.substr(13)))},
      {"indirect", *object::ID::IndirectTo(direct)},
      {"compressed", object::ID::Direct(plain, true)},
  };
  // Each case uses a fresh set holding `direct`, which also stands for its plain content. Each
  // variant must become a second entry, giving size 2.
  for (const Case& c : cases) {
    IDSet set;
    ASSERT_TRUE(set.Put(direct));
    EXPECT_TRUE(set.Contains(plain)) << "a content and its direct object are one entry";
    EXPECT_FALSE(set.Contains(c.id)) << c.what;
    EXPECT_TRUE(set.Put(c.id)) << c.what;
    EXPECT_EQ(set.size(), 2u) << c.what;
  }
}

class SnapshotGCTest : public testing::SessionTest {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    if (HasFatalFailure()) return;
    root_ = env_.path() + "/source";
    fs::create_directories(root_);
  }

  void WriteFile(const std::string& name, const std::string& data) {
    std::ofstream(root_ + "/" + name, std::ios::binary) << data;
  }

  // A snapshot of the source folder, saved and flushed.
  snapshot::Manifest Snapshot() { return env_.BackUp(*session_, root_); }

  // Writes uncompressed, unprefixed content that no snapshot names, and flushes so the index holds
  // it; on failure it returns the default ID.
  content::ID Unreferenced(const std::string& data) {
    auto id = writer_->Contents().WriteContent(env_.ctx(), velmora::gather::Bytes::FromString(data),
                                               "", compression::kNoCompression);
    EXPECT_TRUE(id.ok()) << id.error().text();
    Flush();
    return id.ok() ? *id : content::ID();
  }

  void Flush() {
    Error err = writer_->Flush(env_.ctx());
    ASSERT_TRUE(err.ok()) << err.text();
  }

  // A lookup failure is recorded as a test failure and then reads as not deleted.
  bool Deleted(const content::ID& id) {
    auto info = writer_->Contents().ContentInfo(env_.ctx(), id);
    EXPECT_TRUE(info.ok()) << info.error().text();
    return info.ok() && info->deleted;
  }

  // Shifts the start time `after` ahead of the clock, so every content seems that much older;
  // deletion is on and full safety applies.
  Result<SnapshotGCStats> Collect(std::chrono::nanoseconds after) {
    return CollectGarbage(env_.ctx(), *writer_, true, kSafetyFull, env_.clock().Now() + after);
  }

  std::string root_;
};

TEST_F(SnapshotGCTest, DeletesUnreferencedContentOnlyPastTheMinimumAge) {
  WriteFile("kept.txt", "referenced by a snapshot");
  Snapshot();
  const content::ID orphan = Unreferenced("no snapshot names this");
  struct Case {
    int hours;
    bool deleted;
  };
  // The 23 h run comes first and leaves the orphan in place for the 25 h run; 23 h falls short of
  // the 24 h minimum and 25 h passes it.
  for (const Case& c : {Case{23, false}, Case{25, true}}) {
    auto s = Collect(hours(c.hours));
    ASSERT_TRUE(s.ok()) << s.error().text();
    EXPECT_EQ(Deleted(orphan), c.deleted) << c.hours << " h";
    EXPECT_EQ(s->deleted_content_count, c.deleted ? 1u : 0u) << c.hours << " h";
    EXPECT_EQ(s->unreferenced_recent_content_count, c.deleted ? 0u : 1u) << c.hours << " h";
    EXPECT_GE(s->in_use_content_count, 2u) << "the file and the directory listing";
    EXPECT_GE(s->in_use_system_content_count, 1u) << "the manifest content";
  }
}

TEST_F(SnapshotGCTest, UndeletesContentReferencedAgain) {
  // Contents a snapshot names but an earlier collection that raced with it
  // deleted: the file's data, or the folder listing the walk must read to
  // reach the file at all.
  for (bool listing : {false, true}) {
    SCOPED_TRACE(listing ? "folder listing" : "file data");
    WriteFile(listing ? "sub/b.txt" : "a.txt", listing ? "in a folder" : "a snapshot needs this");
    snapshot::Manifest m = Snapshot();
    std::vector<content::ID> named;
    Error err = writer_->Contents().IterateContents(env_.ctx(), {}, [&](const content::Info& i) {
      // Unprefixed contents are file data, and prefixed ones other than 'm' are folder listings,
      // so `listing` chooses which kind to delete.
      if (i.content_id.HasPrefix() == listing && i.content_id.Prefix() != "m") {
        named.push_back(i.content_id);
      }
      return Error();
    });
    ASSERT_TRUE(err.ok());
    ASSERT_FALSE(named.empty());
    // Deleting directly mimics an earlier collection that raced with the snapshot.
    for (const content::ID& id : named) {
      ASSERT_TRUE(writer_->Contents().DeleteContent(env_.ctx(), id).ok());
    }
    Flush();
    for (const content::ID& id : named) ASSERT_TRUE(Deleted(id));

    auto s = Collect(hours(25));
    ASSERT_TRUE(s.ok()) << s.error().text();
    // Every deleted content is still named by a snapshot, so each must be counted as recovered and
    // read as not deleted.
    EXPECT_EQ(s->recovered_content_count, named.size());
    for (const content::ID& id : named) EXPECT_FALSE(Deleted(id)) << id.String();
  }
}

TEST_F(SnapshotGCTest, UndecodableSnapshotManifestFailsWithoutDeleting) {
  WriteFile("a.txt", "data");
  Snapshot();
  const content::ID orphan = Unreferenced("would be deleted by a complete mark");
  // A snapshot manifest whose payload is not a snapshot.
  manifest::Labels labels = snapshot::SourceLabels({"laptop", "ayse", root_});
  labels["type"] = "snapshot";
  // The payload's startTime is not a time, so the manifest is stored but cannot be loaded as a
  // snapshot.
  auto bad = session_->manifests().Put(env_.ctx(), labels, velmora::Json{{"startTime", "yarın"}});
  ASSERT_TRUE(bad.ok()) << bad.error().text();
  Flush();

  // Not even a repository told to skip malformed manifests in listings lets
  // a collection take an unreadable snapshot for absent.
  for (bool ignore : {false, true}) {
    repo::DiagnosticSwitches switches;
    switches.ignore_malformed_manifests = ignore;
    // Each pass reopens the repository, with the switch set or not, and uses a new writer on it.
    auto repo = env_.Open("laptop", false, "", switches);
    ASSERT_TRUE(repo);
    auto writer = env_.NewWriter(*repo);
    ASSERT_TRUE(writer);
    auto s = CollectGarbage(env_.ctx(), *writer, true, kSafetyFull, env_.clock().Now() + hours(25));
    // Both passes must fail at loading and leave the orphan undeleted.
    EXPECT_TRUE(s.failed()) << "ignore=" << ignore;
    if (s.failed()) {
      EXPECT_NE(s.error().text().find("unable to load manifest IDs"), std::string::npos);
    }
    EXPECT_FALSE(Deleted(orphan)) << "no deletion entry may be written";
  }
}

TEST_F(SnapshotGCTest, UnreadableTreeFailsNamingTheSnapshot) {
  WriteFile("a.txt", "data");
  snapshot::Manifest m = Snapshot();
  const content::ID orphan = Unreferenced("would be deleted by a complete mark");
  // A second snapshot whose root names a content that does not exist.
  const std::string id = SaveBrokenCopy(m).id;

  auto s = Collect(hours(25));
  ASSERT_TRUE(s.failed());
  // MarkInUse prefixes walk paths with "snapshot " and the ID, so the error names the broken copy.
  EXPECT_NE(s.error().text().find("snapshot " + id), std::string::npos) << s.error().text();
  EXPECT_FALSE(Deleted(orphan));
}

}  // namespace
}  // namespace tavro::maintenance
