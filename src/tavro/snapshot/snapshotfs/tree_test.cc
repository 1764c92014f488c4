/*
 * Tests the snapshot tree end to end and its building blocks. A fixture writes objects and
 * directory listings through a writer session; the main test saves a snapshot, reopens the store
 * read-only in a second repository and reads entries back by path, iteration, symlink target and
 * file content. Other tests cover a very large listing, builder summaries, the decoder's rejection
 * of bad input, folder loop and depth limits, and malformed entries that leave their siblings
 * readable.
 */
#include "tavro/snapshot/snapshotfs/tree.h"

#include <gtest/gtest.h>

#include "common/json.h"
#include "tavro/manifest/test_repo.h"
#include "tavro/repo/repository.h"
#include "tavro/snapshot/snapshotfs/listing.h"
#include "tavro/snapshot/snapshots.h"

namespace tavro::snapshot::snapshotfs {
namespace {

using velmora::Json;
// Timestamps are in nanoseconds, so this is one second.
constexpr int64_t kSecond = 1'000'000'000;

class TreeTest : public ::testing::Test {
 protected:
  // Every test that uses the fixture writes through session_, which rests on writer_ and repo_
  // opened here in that order.
  void SetUp() override {
    repo_ = store_.Open("a");
    writer_ = store_.NewWriter(*repo_);
    ASSERT_TRUE(writer_);
    auto s = Session::ForWriter(ctx_, *writer_);
    ASSERT_TRUE(s.ok()) << s.error().text();
    session_ = std::move(*s);
  }

  // Expectations rather than assertions, since this returns a value; a failed write still returns
  // the ID it got.
  object::ID WriteObject(const std::string& data) {
    object::Writer w = session_->objects().NewWriter({});
    EXPECT_TRUE(w.Write(ctx_, data).ok());
    auto id = w.Finish(ctx_);
    EXPECT_TRUE(id.ok());
    return *id;
  }

  // Size comes from the data actually written, so entry and object agree.
  DirEntry FileEntry(std::string name, const std::string& data, int64_t mtime) {
    DirEntry e;
    e.name = std::move(name);
    e.type = "f";
    e.mode = 0644;
    e.size = static_cast<int64_t>(data.size());
    e.mtime = mtime;
    e.uid = 1000;
    e.gid = 1000;
    e.object_id = WriteObject(data);
    return e;
  }

  // Writes the listing of the directory at `path` and returns its entry.
  DirEntry Dir(const std::string& path, DirManifestBuilder& b, int64_t mtime) {
    DirManifest m = b.Build(mtime, "");
    auto id = WriteDirManifest(ctx_, session_->objects(), path, m, "zstd-fastest");
    EXPECT_TRUE(id.ok()) << id.error().text();
    DirEntry e;
    // For a path without a slash rfind gives npos, and npos + 1 wraps to 0, so "" and "sub" keep
    // their whole text as the name.
    e.name = path.substr(path.rfind('/') + 1);
    e.type = "d";
    e.mode = 0755;
    e.mtime = mtime;
    e.object_id = *id;
    // The summary is copied into the entry as a parent listing would hold it; Load later shows it
    // as the folder's size and time.
    e.summary = m.summary;
    return e;
  }

  velmora::Context ctx_ = velmora::Context::Background();
  testing::TestRepository store_;
  std::unique_ptr<repo::Repository> repo_;
  std::unique_ptr<repo::Writer> writer_;
  std::unique_ptr<Session> session_;
};

TEST_F(TreeTest, ThreeLevelTreeReadsBackFieldByField) {
  // root/{b.txt, link, sub/{c.txt, deep/{d.txt}}}
  DirManifestBuilder deep, sub, root;
  DirEntry d = FileEntry("d.txt", "ddd", 30 * kSecond);
  deep.AddEntry(d);
  DirEntry deep_entry = Dir("sub/deep", deep, 5 * kSecond);
  DirEntry c = FileEntry("c.txt", "cc", 20 * kSecond);
  sub.AddEntry(c);
  sub.AddEntry(deep_entry);
  // A failed entry appears only in the summaries, which is why sub counts one failure below.
  sub.AddFailedEntry("sub/locked", false, Error::New("permission denied"));
  DirEntry sub_entry = Dir("sub", sub, 6 * kSecond);
  DirEntry b = FileEntry("b.txt", "b", 10 * kSecond);
  DirEntry link = FileEntry("link", "b.txt", 11 * kSecond);
  link.type = "s";
  link.mode = 0777;
  root.AddEntry(b);
  root.AddEntry(link);
  root.AddEntry(sub_entry);
  // The root listing is written last, after every listing it names already has an ID.
  DirEntry root_entry = Dir("", root, 7 * kSecond);

  Manifest m;
  m.source = {"h", "u", "/src"};
  m.root_entry = root_entry;
  ASSERT_TRUE(SaveSnapshot(ctx_, session_->manifests(), m).ok());
  ASSERT_TRUE(writer_->Flush(ctx_).ok());

  // Reading through a second, read-only repository shows the snapshot survives Flush rather than
  // living only in the writer's memory.
  auto other = store_.Open("b", /*read_only=*/true);
  auto reading = Session::ForReading(ctx_, *other);
  ASSERT_TRUE(reading.ok());
  auto& objects = (*reading)->objects();
  auto snaps = ListSnapshots(ctx_, (*reading)->manifests(), m.source);
  ASSERT_TRUE(snaps.ok());
  ASSERT_EQ(snaps->size(), 1u);

  // 30 * kSecond is d.txt's time, the latest anywhere under the root, and the failed path
  // sub/locked is carried up from sub's listing.
  const DirectorySummary want_root{
      6, 3, 1, 3, 30 * kSecond, "", 1, 0, {{"sub/locked", "permission denied"}}};
  EXPECT_EQ(*snaps->front().root_entry->summary, want_root);

  auto root_dir = EntryAtPath(ctx_, objects, snaps->front(), "/");
  ASSERT_TRUE(root_dir.ok()) << root_dir.error().text();
  auto* rd = dynamic_cast<Directory*>(root_dir->get());
  ASSERT_TRUE(rd);
  auto entries = rd->Iterate(ctx_);
  ASSERT_TRUE(entries.ok()) << entries.error().text();
  std::vector<std::string> names;
  for (const auto& e : *entries) names.push_back(e->name());
  // Sub was added last yet comes first, so the listing's order is not the order entries were
  // added.
  EXPECT_EQ(names, (std::vector<std::string>{"sub", "b.txt", "link"})) << "directories first";
  // 5 is c.txt (2 bytes) plus d.txt (3 bytes), and 30 s is d.txt's time, later than sub's own 6 s.
  EXPECT_EQ((*entries)[0]->size(), 5) << "a subdirectory shows its subtree's size";
  EXPECT_EQ((*entries)[0]->mod_time(), 30 * kSecond) << "and its latest time";
  EXPECT_EQ((*entries)[0]->mode(), 0755u | kModeDir);
  // A file's entry reads back exactly as written, with no summary substitution.
  EXPECT_EQ((*entries)[1]->dir_entry(), b);
  EXPECT_EQ((*entries)[2]->mode(), 0777u | kModeSymlink);
  auto* sl = dynamic_cast<Symlink*>((*entries)[2].get());
  ASSERT_TRUE(sl);
  // The symlink's target is the content of its object, here the text "b.txt".
  EXPECT_EQ(*sl->Readlink(ctx_), "b.txt");

  auto deep_file = EntryAtPath(ctx_, objects, snaps->front(), "sub/deep/d.txt");
  ASSERT_TRUE(deep_file.ok()) << deep_file.error().text();
  EXPECT_EQ((*deep_file)->dir_entry(), d);
  auto reader = dynamic_cast<File*>(deep_file->get())->Open(ctx_);
  ASSERT_TRUE(reader.ok());
  EXPECT_EQ(*(*reader)->ReadAll(), "ddd");

  auto sub_dir = EntryAtPath(ctx_, objects, snaps->front(), "sub");
  auto summary = dynamic_cast<Directory*>(sub_dir->get())->Summary(ctx_);
  ASSERT_TRUE(summary.ok());
  // Two directories are counted, sub and sub/deep, and the one failure is sub/locked.
  EXPECT_EQ(summary->value().total_dir_count, 2);
  EXPECT_EQ(summary->value().num_failed, 1);

  EXPECT_TRUE(EntryAtPath(ctx_, objects, snaps->front(), "sub/missing").error().Is(kEntryNotFound));
  EXPECT_EQ(EntryAtPath(ctx_, objects, snaps->front(), "b.txt/x").error().text(),
            "entry not found \"x\": parent is not a directory");
  // With no names to walk the very same entry is returned, not a copy.
  auto same = GetNestedEntry(ctx_, *root_dir, {});
  EXPECT_EQ(same->get(), root_dir->get());

  std::vector<std::string> visited;
  ASSERT_TRUE(IterateEntries(ctx_, *rd, [&](const Context&, const EntryPtr& e) {
                visited.push_back(e->name());
                return Error();
              }).ok());
  EXPECT_EQ(visited, names);
  // The first entry is "sub", so the failing callback stops there and its error is wrapped with
  // that name.
  EXPECT_EQ(
      IterateEntries(ctx_, *rd, [](const Context&, const EntryPtr&) { return Error::New("stop"); })
          .text(),
      "callback failed on \"sub\": stop");
}

TEST_F(TreeTest, HundredThousandEntriesWrittenAndReadInOrder) {
  DirManifestBuilder b;
  const object::ID obj = WriteObject("same");
  // Entries are added in descending order and must read back ascending; the 1000000 offset gives
  // every name seven digits so text order matches numeric order.
  for (int i = 99999; i >= 0; i--) {
    DirEntry e;
    e.name = "file-" + std::to_string(1000000 + i);
    e.type = "f";
    e.size = i;
    e.mtime = i * kSecond;
    e.object_id = obj;
    b.AddEntry(std::move(e));
  }
  DirManifest m = b.Build(0, "");
  auto id = WriteDirManifest(ctx_, session_->objects(), "big", m, "zstd-fastest");
  ASSERT_TRUE(id.ok()) << id.error().text();
  // A nonzero indirection shows the listing was written across several chunks rather than one
  // object.
  EXPECT_GT(id->indirection(), 0) << "a listing this large spans several chunks";
  auto back = ReadDirManifest(ctx_, session_->objects(), *id);
  ASSERT_TRUE(back.ok()) << back.error().text();
  ASSERT_EQ(back->entries.size(), 100000u);
  for (int i = 0; i < 100000; i++) {
    const DirEntry& e = back->entries[i];
    ASSERT_EQ(e.name, "file-" + std::to_string(1000000 + i));
    ASSERT_EQ(e.size, i);
    ASSERT_EQ(e.mtime, i * kSecond);
  }
  EXPECT_EQ(back->summary->total_file_count, 100000);
  // The sizes are 0 through 99999, whose sum is 99999 × 100000 / 2 = 4999950000.
  EXPECT_EQ(back->summary->total_file_size, int64_t{99999} * 100000 / 2);
}

TEST(BuilderTest, SummariesOfEmptyAndFailingDirectories) {
  DirManifestBuilder empty;
  // With no entries the directory still counts itself, and its max time is the time passed to
  // Build.
  DirManifest e = empty.Build(42, "canceled");
  EXPECT_EQ(e.summary->total_dir_count, 1);
  EXPECT_EQ(e.summary->max_mod_time, 42);
  EXPECT_EQ(e.summary->incomplete_reason, "canceled");

  DirManifestBuilder failing;
  // Of the 25 failures, i % 5 == 0 holds for i = 0, 5, 10, 15, 20, so 5 are ignored and 20 are
  // counted as failed.
  for (int i = 24; i >= 0; i--) {
    failing.AddFailedEntry("p" + std::to_string(10 + i), i % 5 == 0, Error::New("e"));
  }
  DirManifest f = failing.Build(1, "");
  EXPECT_EQ(f.summary->num_failed, 20);
  EXPECT_EQ(f.summary->num_ignored_errors, 5);
  // Only ten failed paths are kept, the lowest by name from p10 to p19, even though they were
  // added highest first and p10 and p15 are ignored ones.
  ASSERT_EQ(f.summary->failed_entries.size(), 10u);
  EXPECT_EQ(f.summary->failed_entries.front().path, "p10");
  EXPECT_EQ(f.summary->failed_entries.back().path, "p19");
}

// Listings come from the repository: whatever they hold, reading them
// gives a listing or an error, never a crash.
TEST(ListingDecodeTest, HostileListingsAreRejected) {
  const std::string obj = R"("obj":"00112233445566778899aabbccddeeff")";
  struct Case {
    std::string json;
    std::string want;  // error prefix, or "" for success
  };
  // After the one sound listing, the cases cover a wrong or missing stream type, an overflowing
  // number, a negative uid, wrongly typed fields, deep bracket nesting, a bare string and
  // truncated input.
  for (const Case& c : std::vector<Case>{
           {R"({"stream":"tavro:directory","entries":[{"name":"a","type":"f",)" + obj + "}]}", ""},
           {R"({"stream":"tavro:indirect","entries":[]})", "invalid directory stream type"},
           {R"({"entries":[]})", "invalid directory stream type"},
           {R"({"stream":"tavro:directory","entries":[{"name":"a","size":1e400}]})",
            "unable to parse directory object"},
           {R"({"stream":"tavro:directory","entries":[{"name":"a","uid":-1}]})",
            "unable to parse directory object"},
           {R"({"stream":"tavro:directory","entries":[{"name":"a","mtime":"x"}]})",
            "unable to parse directory object"},
           {R"({"stream":"tavro:directory","entries":{}})", "unable to parse directory object"},
           {R"({"stream":"tavro:directory","entries":[1]})", "unable to parse directory object"},
           {R"({"stream":"tavro:directory","summary":{"errors":[1]}})",
            "unable to parse directory object"},
           {std::string(100, '[') + std::string(100, ']'), "unable to parse directory object"},
           {R"({"stream":"tavro:directory","entries":[{"name":"a","x":)" + std::string(100, '[') +
                std::string(100, ']') + "}]}",
            "unable to parse directory object"},
           {R"({"stream":"tavro:directory","entries":[{"name":{"a":1}}]})",
            "unable to parse directory object"},
           {R"({"stream":"tavro:directory","entries":[{"name":"a","summ":{"size":"x"}}]})",
            "unable to parse directory object"},
           {R"({"stream":"tavro:directory","entries":[[]]})", "unable to parse directory object"},
           {R"("tavro:directory")", "unable to parse directory object"},
           {"{\"stream\":\"tavro:directory\",\"entries\":[{\"name\":\"a",
            "unable to parse directory object"},
       }) {
    auto got = DecodeDirManifest(c.json);
    if (c.want.empty()) {
      EXPECT_TRUE(got.ok()) << c.json << ": " << got.error().text();
    } else {
      // Only the prefix is checked, so the decoder may add detail after it.
      EXPECT_TRUE(got.failed() && got.error().text().starts_with(c.want))
          << c.json << ": " << (got.ok() ? "accepted" : got.error().text());
    }
  }
  DirEntry odd;
  odd.name = "x";
  odd.type = "p";
  object::ObjectManager* none = nullptr;
  // An entry of unknown type becomes an ErrorEntry without the object manager ever being used.
  auto e = NewEntry(*none, odd);
  ASSERT_EQ(e->kind(), EntryKind::kError);
  EXPECT_EQ(static_cast<ErrorEntry*>(e.get())->error().text(), "unknown or unsupported entry type");
}

// A folder that repeats one of the folders above it, or lies deeper than
// the limit, is an error entry; its siblings are not.
TEST(FolderPathTest, RepeatedAndTooDeepFoldersAreErrorEntries) {
  object::ObjectManager* none = nullptr;
  // Each n gives a distinct object ID, so only a reused n can look like a loop.
  auto folder = [](int n) {
    char hex[40];
    std::snprintf(hex, sizeof hex, "k%032x", n);
    DirEntry d;
    d.name = "d" + std::to_string(n);
    d.type = "d";
    d.object_id = *object::ID::Parse(hex);
    return d;
  };
  std::shared_ptr<const FolderPath> path;
  // The chain built here matches what the Directory constructor would build, with depths 0 to 2047
  // all accepted.
  for (int depth = 0; depth < kMaxFolderDepth; ++depth) {
    auto e = NewEntry(*none, folder(depth), path);
    ASSERT_EQ(e->kind(), EntryKind::kDirectory) << depth;
    path = std::make_shared<const FolderPath>(FolderPath{folder(depth).object_id, depth, path});
  }
  // A folder under a parent at depth 2047 would be at depth 2048 and is refused.
  auto deep = NewEntry(*none, folder(kMaxFolderDepth), path);
  ASSERT_EQ(deep->kind(), EntryKind::kError);
  EXPECT_TRUE(static_cast<ErrorEntry*>(deep.get())->error().Is(kFolderTooDeep));

  auto near_path = std::make_shared<const FolderPath>(FolderPath{folder(7).object_id, 0, nullptr});
  near_path = std::make_shared<const FolderPath>(FolderPath{folder(8).object_id, 1, near_path});
  // Folder 7 sits two levels up in near_path, so listing it again is a loop, while folder 9 under
  // the same path is fine.
  auto loop = NewEntry(*none, folder(7), near_path);
  ASSERT_EQ(loop->kind(), EntryKind::kError);
  const Error& err = static_cast<ErrorEntry*>(loop.get())->error();
  EXPECT_TRUE(err.Is(kFolderLoop)) << err.text();
  EXPECT_EQ(NewEntry(*none, folder(9), near_path)->kind(), EntryKind::kDirectory);
}

// One entry the listing describes badly is an error of its own: the other
// entries of the folder stay readable.
TEST(ListingDecodeTest, MalformedEntryLeavesTheRest) {
  const std::string obj = R"("obj":"00112233445566778899aabbccddeeff")";
  const std::string json = R"({"stream":"tavro:directory","entries":[)"
                           R"({"name":"good","type":"f",)" +
                           obj + R"(},{"name":"bad-id","type":"f","obj":"IZ00"},)" +
                           R"({"name":"no-id","type":"d"},{"type":"f",)" + obj +
                           R"(},{"name":"good","type":"s",)" + obj +
                           R"(},{"name":"odd","type":"p",)" + obj + "}]}";
  auto got = DecodeDirManifest(json);
  // Decoding succeeds although five of the six entries are bad; each problem stays on its own
  // entry.
  ASSERT_TRUE(got.ok()) << got.error().text();
  ASSERT_EQ(got->entries.size(), 6u);
  object::ObjectManager* none = nullptr;
  struct Want {
    EntryKind kind;
    std::string error;  // "" for a sound entry
  };
  const std::vector<Want> want = {
      {EntryKind::kFile, ""},
      {EntryKind::kError, "malformed directory entry: invalid object ID"},
      {EntryKind::kError, "malformed directory entry: no object ID"},
      {EntryKind::kError, "malformed directory entry: entry without a name"},
      {EntryKind::kError, "malformed directory entry: duplicate entry \"good\""},
      {EntryKind::kError, "unknown or unsupported entry type"},
  };
  for (size_t i = 0; i < want.size(); ++i) {
    auto e = NewEntry(*none, got->entries[i]);
    EXPECT_EQ(e->kind(), want[i].kind) << i;
    if (want[i].error.empty()) continue;
    ASSERT_EQ(e->kind(), EntryKind::kError) << i;
    const Error& err = static_cast<ErrorEntry*>(e.get())->error();
    EXPECT_TRUE(err.text().starts_with(want[i].error)) << i << ": " << err.text();
    // The first five are kMalformedEntry; the unknown type is an error without that kind.
    EXPECT_EQ(err.Is(kMalformedEntry), i < 5) << i;
  }
}

}  // namespace
}  // namespace tavro::snapshot::snapshotfs
