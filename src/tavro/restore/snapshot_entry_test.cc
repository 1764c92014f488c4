/*
 * Restores snapshots end to end. Each test builds a tree of DirEntry values through a writing
 * session and saves it as the single snapshot of kSource. It then reopens the snapshot from a
 * second, read-only client, so nothing comes from a cache, and restores FromSnapshot of the root
 * into a temporary directory with RestoreEntry. The checks cover file bytes, modes, times,
 * symlinks, refused names, stats counters, and how errors are reported or ignored. Two tests alter
 * stored data after saving, either by serving one content as another through AliasStore or by
 * flipping a byte in a pack blob, to drive the failure paths.
 */
#include "tavro/restore/snapshot_entry.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <mutex>

#include "common/strings.h"
#include "tavro/content/manager/errors.h"
#include "tavro/manifest/test_repo.h"
#include "tavro/restore/filesystem_output.h"
#include "tavro/restore/filesystem_output_testing.h"
#include "tavro/restore/restore.h"
#include "tavro/snapshot/snapshotfs/listing.h"
#include "tavro/snapshot/snapshots.h"

namespace tavro::restore {
namespace {

namespace fs = std::filesystem;
namespace sfs = snapshot::snapshotfs;
using snapshot::DirEntry;
using velmora::testing::ReadAll;
using velmora::testing::TempDir;

// Times here are nanosecond counts, so one second is this many units.
constexpr int64_t kSecond = 1'000'000'000;
// A base time with a non-zero sub-second part, so the time checks also require nanoseconds to
// survive the restore.
constexpr int64_t kBase = 1'700'000'000 * kSecond + 987'654'321;

// Builds n bytes, each from a fixed function of its index, so equal lengths always give equal data
// across calls.
std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 2654435761u) >> 11);
  return s;
}

// Uses lstat so that a symlink's own time is read rather than its target's. The result is in the
// same nanosecond units as kBase.
int64_t Mtime(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return int64_t{st.st_mtim.tv_sec} * kSecond + st.st_mtim.tv_nsec;
}

class SnapshotRestoreTest : public ::testing::Test {
 protected:
  // Opens the writing client, a writer and a session on it. Every helper below writes through
  // session_, so trees can only be built after this has run.
  void SetUp() override {
    repo_ = store_.Open("writer");
    auto w = repo_->NewWriter(ctx_, {});
    ASSERT_TRUE(w.ok());
    writer_ = std::move(*w);
    auto s = snapshot::Session::ForWriter(ctx_, *writer_);
    ASSERT_TRUE(s.ok()) << s.error().text();
    session_ = std::move(*s);
  }

  // A file of 1 MiB chunks, so that larger ones are indirect objects.
  DirEntry File(std::string name, const std::string& data, uint32_t mode, int64_t mtime) {
    object::WriterOptions o;
    // Fixed 1 MiB splitting makes chunk borders predictable. Data over 1 MiB spans several
    // contents, while small data is a single content, which DamageStoredData requires.
    o.splitter = "FIXED-1M";
    object::Writer w = session_->objects().NewWriter(o);
    EXPECT_TRUE(w.Write(ctx_, data).ok());
    auto id = w.Finish(ctx_);
    EXPECT_TRUE(id.ok());
    DirEntry e;
    e.name = std::move(name);
    e.type = "f";
    e.mode = mode;
    // The size is recorded from the data, but a test may overwrite it; the first test shows that
    // restore takes the length from the stored object instead.
    e.size = static_cast<int64_t>(data.size());
    e.mtime = mtime;
    e.object_id = *id;
    return e;
  }
  // A symlink's target is stored as the data of a file object and the entry is retyped to "s", so
  // Readlink later reads that data back.
  DirEntry Link(std::string name, const std::string& target, int64_t mtime) {
    DirEntry e = File(std::move(name), target, 0777, mtime);
    e.type = "s";
    return e;
  }
  DirEntry Dir(std::string name, std::vector<DirEntry> entries, uint32_t mode, int64_t mtime) {
    sfs::DirManifestBuilder b;
    for (DirEntry& e : entries) b.AddEntry(std::move(e));
    // e.summary below is taken from this manifest. The tests rely on it for a folder's newest
    // time, and on it alone when the entry's mtime is zero.
    snapshot::DirManifest m = b.Build(mtime, "");
    auto id = sfs::WriteDirManifest(ctx_, session_->objects(), name, m, "zstd-fastest");
    EXPECT_TRUE(id.ok()) << id.error().text();
    DirEntry e;
    e.name = std::move(name);
    e.type = "d";
    e.mode = mode;
    e.mtime = mtime;
    e.object_id = *id;
    e.summary = m.summary;
    return e;
  }

  // Saves a snapshot of `root` and flushes it to the store.
  void Save(DirEntry root) {
    snapshot::Manifest m;
    m.source = kSource;
    m.root_entry = std::move(root);
    EXPECT_TRUE(snapshot::SaveSnapshot(ctx_, session_->manifests(), m).ok());
    EXPECT_TRUE(writer_->Flush(ctx_).ok());
  }
  // Opens the saved snapshot's root from another client, as a fresh process
  // would (nothing of it in any cache).
  sfs::EntryPtr Reopen() {
    reader_repo_ = store_.Open("reader", /*read_only=*/true);
    auto reading = snapshot::Session::ForReading(ctx_, *reader_repo_);
    EXPECT_TRUE(reading.ok()) << reading.error().text();
    reading_ = std::move(*reading);
    auto snaps = snapshot::ListSnapshots(ctx_, reading_->manifests(), kSource);
    // Each test saves a single snapshot for kSource, so exactly one must be listed.
    EXPECT_TRUE(snaps.ok() && snaps->size() == 1);
    auto r = sfs::SnapshotRoot(reading_->objects(), snaps->front());
    EXPECT_TRUE(r.ok()) << r.error().text();
    return *r;
  }
  sfs::EntryPtr SaveAndReopen(DirEntry root) {
    Save(std::move(root));
    return Reopen();
  }

  // Flips a byte inside the stored bytes of a file's data (one content) in
  // the pack blob holding them.
  void DamageStoredData(const DirEntry& file) {
    std::optional<content::ID> cid = file.object_id.ContentID();
    ASSERT_TRUE(cid) << file.name << " is not one content";
    auto info = writer_->Contents().ContentInfo(ctx_, *cid);
    ASSERT_TRUE(info.ok()) << info.error().text();
    blob::Storage& storage = repo_->BlobStorage();
    velmora::gather::WriteBuffer pack;
    ASSERT_TRUE(storage.GetBlob(ctx_, info->pack_blob_id, 0, -1, &pack).ok());
    std::string bytes = pack.ToString();
    // Keeps the flip below inside the blob that was read.
    ASSERT_LE(info->pack_offset + info->packed_length, bytes.size());
    bytes[info->pack_offset + info->packed_length / 2] ^= 0x55;
    ASSERT_TRUE(
        storage.PutBlob(ctx_, info->pack_blob_id, velmora::gather::Bytes::FromView(bytes), {})
            .ok());
  }

  // The source that every snapshot here is saved under and listed by.
  inline static const snapshot::SourceInfo kSource{"host", "ayse", "/home/ayse"};
  velmora::Context ctx_ = velmora::Context::Background();
  tavro::testing::TestRepository store_;
  // repo_ is the writing client; reader_repo_ is the read-only client that Reopen opens.
  std::unique_ptr<repo::Repository> repo_, reader_repo_;
  std::unique_ptr<repo::Writer> writer_;
  std::unique_ptr<snapshot::Session> session_, reading_;
};

TEST_F(SnapshotRestoreTest, TreeFromARepositoryIsRestoredByteForByte) {
  TempDir tmp;
  const std::string out = tmp.path() + "/out";
  const std::string outside = tmp.path() + "/outside";
  fs::create_directories(outside);
  // 3 MiB plus 4321 bytes spans four 1 MiB chunks, so this data is stored as an indirect object.
  const std::string big = Pattern(3 * (1 << 20) + 4321);

  DirEntry lying = File("lying-size", big, 0600, kBase);
  lying.size = 1;  // the listing may say anything; the data decides
  DirEntry root = Dir(
      "",
      {File("a.txt", "hello", 0644, kBase + kSecond), File("empty", "", 0640, kBase),
       File("ro", "read only", 0444, kBase + 2 * kSecond), lying,
       Dir("sub",
           {File("big", big, 0644, kBase + 3 * kSecond),
            Dir("deep", {File("d", "ddd", 0600, kBase + 4 * kSecond)}, 0700, kBase - 9 * kSecond),
            Link("up", "../a.txt", kBase + 5 * kSecond)},
           0755, kBase - 7 * kSecond),
       // Names this target cannot take: counted, never followed outside.
       File("../evil", "evil", 0644, kBase), Link("X", outside, kBase),
       Dir("x", {File("payload", "evil", 0644, kBase)}, 0755, kBase)},
      0750, kBase);
  sfs::EntryPtr snap_root = SaveAndReopen(root);
  ASSERT_TRUE(snap_root);

  FilesystemOutputOptions fo = testing::SystemOutput(out, false);
  // A target that folds letter case: "X" and "x" are refused, not one
  // written through the other.
  fo.name_rules = {.windows_names = true, .case_insensitive = true};
  FilesystemOutput output(fo);
  Options options;
  // Four workers run with ignore_errors set, so refused names are counted and the rest of the tree
  // still restores.
  options.parallel = 4;
  options.ignore_errors = true;
  Result<Stats> stats = RestoreEntry(ctx_, output, FromSnapshot(snap_root), options);
  ASSERT_TRUE(stats.ok()) << stats.error().text();

  // The three refusals are "../evil", "X" and "x"; because "x" is refused, its payload is never
  // written.
  EXPECT_EQ(stats->ignored_error_count, 3);
  // The six files are a.txt, empty, ro, lying-size, sub/big and sub/deep/d; the symlink is counted
  // separately.
  EXPECT_EQ(stats->restored_file_count, 6);
  EXPECT_EQ(stats->restored_symlink_count, 1);
  // 5 for a.txt, 0 for empty, 9 for ro, the real length of big twice, and 3 for sub/deep/d.
  // lying-size counts its data, not its stored size of 1.
  EXPECT_EQ(stats->restored_total_file_size, 5 + 9 + 2 * static_cast<int64_t>(big.size()) + 3);
  // Neither the link to outside nor the "../" name wrote anything beyond out.
  EXPECT_TRUE(fs::is_empty(outside));
  EXPECT_FALSE(fs::exists(tmp.path() + "/evil"));

  EXPECT_EQ(ReadAll(out + "/a.txt"), "hello");
  EXPECT_EQ(ReadAll(out + "/empty"), "");
  EXPECT_EQ(ReadAll(out + "/lying-size"), big);
  EXPECT_EQ(ReadAll(out + "/sub/big"), big);
  EXPECT_EQ(ReadAll(out + "/sub/deep/d"), "ddd");
  EXPECT_EQ(fs::read_symlink(out + "/sub/up").string(), "../a.txt");
  // The symlink keeps its own time, read through lstat.
  EXPECT_EQ(Mtime(out + "/sub/up"), kBase + 5 * kSecond);
  EXPECT_EQ(fs::status(out + "/ro").permissions() & fs::perms::all, fs::perms(0444));
  EXPECT_EQ(Mtime(out + "/a.txt"), kBase + kSecond);
  // Folders get their own times back, not the newest time below them
  // (which the tree shows for browsing).
  struct Want {
    std::string path;
    std::vector<std::string> names;
    int64_t own, newest;
  };
  for (const Want& w : std::vector<Want>{
           {"", {}, kBase, kBase},
           {"/sub", {"sub"}, kBase - 7 * kSecond, kBase + 5 * kSecond},
           {"/sub/deep", {"sub", "deep"}, kBase - 9 * kSecond, kBase + 4 * kSecond}}) {
    // Looks each folder up in the reopened snapshot to compare its browsing time (the newest time)
    // with the restored folder's own time.
    auto e = sfs::GetNestedEntry(ctx_, snap_root, w.names);
    ASSERT_TRUE(e.ok()) << e.error().text();
    EXPECT_EQ(Mtime(out + w.path), w.own) << w.path;
    EXPECT_EQ((*e)->mod_time(), w.newest) << w.path;
  }
}

// Serves one content in place of another, as a repository written by
// someone holding its key can: a listing stored under an ID that is not its
// own hash.
class AliasStore final : public object::ContentStore {
 public:
  AliasStore(object::ContentStore& inner, content::ID from, content::ID to)
      : inner_(inner), from_(from), to_(to) {}
  bool SupportsContentCompression() const override { return inner_.SupportsContentCompression(); }
  Result<content::ID> WriteContent(const Context& ctx, const velmora::gather::Bytes& data,
                                   std::string_view prefix,
                                   compression::HeaderID compressor) override {
    return inner_.WriteContent(ctx, data, prefix, compressor);
  }
  Error GetContent(const Context& ctx, const content::ID& id,
                   velmora::gather::WriteBuffer* out) override {
    // Only reads are redirected: GetContent and ContentInfo for from_ answer with to_, while
    // writes and prefetches pass through unchanged.
    return inner_.GetContent(ctx, id == from_ ? to_ : id, out);
  }
  Result<content::Info> ContentInfo(const Context& ctx, const content::ID& id) override {
    return inner_.ContentInfo(ctx, id == from_ ? to_ : id);
  }
  Result<std::vector<content::ID>> PrefetchContents(const Context& ctx,
                                                    const std::vector<content::ID>& ids,
                                                    std::string_view hint) override {
    return inner_.PrefetchContents(ctx, ids, hint);
  }

 private:
  object::ContentStore& inner_;
  const content::ID from_, to_;
};

// A folder whose listing leads back to a folder above it is one failed
// entry: the restore ends, with or without ignoring errors, and everything
// else is restored.
TEST_F(SnapshotRestoreTest, FolderNamingItsAncestorEndsThatBranchOnly) {
  // A file entry retyped as a folder. Its own object holds "placeholder", not a listing; only the
  // alias below makes it read as one.
  DirEntry back = File("back", "placeholder", 0644, kBase);
  back.type = "d";
  DirEntry top =
      Dir("top", {Dir("inner", {File("x", "x", 0644, kBase), back}, 0755, kBase)}, 0755, kBase);
  sfs::EntryPtr saved = SaveAndReopen(Dir("", {top, File("ok", "fine", 0644, kBase)}, 0755, kBase));
  ASSERT_TRUE(saved);
  // "back" reads as the listing of "top": top/inner/back/inner is
  // top/inner again.
  AliasStore alias(reading_->objects().store(), *back.object_id.ContentID(),
                   *top.object_id.ContentID());
  // Every object read of the tree goes through the alias, because the root is rebuilt on these
  // objects further down.
  auto objects = object::ObjectManager::Create(&alias, reading_->objects().default_splitter());
  ASSERT_TRUE(objects.ok()) << objects.error().text();
  // Both modes must end on the loop: ignoring reports it and goes on, while stopping returns it as
  // the restore's error.
  for (bool ignore : {true, false}) {
    SCOPED_TRACE(ignore ? "ignoring errors" : "stopping at errors");
    TempDir tmp;
    const std::string out = tmp.path() + "/out";
    FilesystemOutput output(testing::SystemOutput(out, false));
    Options options;
    options.parallel = 2;
    options.ignore_errors = ignore;
    std::vector<std::string> failed;
    // Called for each ignored error with the entry's path relative to out.
    options.on_ignored_error = [&](std::string_view path, const Error& err) {
      EXPECT_TRUE(err.Is(sfs::kFolderLoop)) << err.text();
      failed.emplace_back(path);
    };
    Result<Stats> stats = RestoreEntry(
        ctx_, output, FromSnapshot(sfs::NewEntry(**objects, saved->dir_entry())), options);
    if (!ignore) {
      ASSERT_TRUE(stats.failed());
      EXPECT_TRUE(stats.error().Is(sfs::kFolderLoop)) << stats.error().text();
      continue;
    }
    ASSERT_TRUE(stats.ok()) << stats.error().text();
    // back reads as top's listing, whose only child is inner, so top/inner/back/inner is where a
    // folder names an ancestor.
    EXPECT_EQ(failed, std::vector<std::string>{"top/inner/back/inner"});
    EXPECT_EQ(stats->ignored_error_count, 1);
    EXPECT_EQ(ReadAll(out + "/ok"), "fine");
    EXPECT_EQ(ReadAll(out + "/top/inner/x"), "x");
    // back is still created, but stays empty because its one child is the failed entry.
    EXPECT_TRUE(fs::is_empty(out + "/top/inner/back"));
  }
}

// Another writer's year-9999 time: restored as the nearest time the file
// system holds, with a warning naming the file; a far-past one likewise.
TEST_F(SnapshotRestoreTest, TimesTheFileSystemCannotHoldAreClampedWithAWarning) {
  // Two times far outside the usual range, one late and one early; either may be beyond what the
  // file system holds.
  const auto late = *velmora::FileTime::ParseRfc3339("9999-12-31T23:59:59.999999999Z");
  const auto early = *velmora::FileTime::ParseRfc3339("1600-01-01T00:00:00Z");
  DirEntry f = File("late", "x", 0644, kBase), g = File("early", "y", 0644, kBase);
  f.mtime = late;
  g.mtime = early;
  sfs::EntryPtr snap_root = SaveAndReopen(Dir("", {f, g}, 0755, kBase));
  ASSERT_TRUE(snap_root);
  TempDir tmp;
  const std::string out = tmp.path() + "/out";
  FilesystemOutputOptions fo = testing::SystemOutput(out, false);
  std::mutex mu;
  std::map<std::string, Error> warned;
  fo.on_warning = [&](const std::string& path, const Error& w) {
    std::lock_guard lock(mu);
    warned[path] = w;
  };
  FilesystemOutput output(fo);
  Result<Stats> stats = RestoreEntry(ctx_, output, FromSnapshot(snap_root), Options{});
  ASSERT_TRUE(stats.ok()) << stats.error().text();
  // For each file, either the exact stored time was kept or it was clamped and a warning was
  // raised; which one happens depends on the file system.
  for (const auto& [name, want] : {std::pair{"late", late}, std::pair{"early", early}}) {
    struct stat st {};
    ASSERT_EQ(::stat((out + "/" + name).c_str(), &st), 0);
    const auto got = velmora::FileTime::FromParts(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
    // A file system that holds the exact time owes no warning.
    if (got == want) {
      EXPECT_EQ(warned.count(out + "/" + name), 0u) << name;
      continue;
    }
    // Clamped towards the stored time, never wrapped past it.
    EXPECT_TRUE(want == late ? got > velmora::FileTime(kBase) : got < velmora::FileTime(kBase))
        << name;
    ASSERT_EQ(warned.count(out + "/" + name), 1u) << name;
    const Error& w = warned[out + "/" + name];
    EXPECT_TRUE(w.Is(kTimeClamped)) << w.text();
    // The warning names the stored time in RFC 3339 UTC form.
    EXPECT_NE(w.text().find(want.Rfc3339Utc()), std::string::npos) << w.text();
  }
}

// A listing with only the summary's time for a folder (as older writers
// leave it) restores the folder with that time.
TEST_F(SnapshotRestoreTest, FolderWithoutItsOwnTimeGetsTheSummaryTime) {
  DirEntry sub = Dir("sub", {File("f", "x", 0644, kBase + 3 * kSecond)}, 0755, kBase);
  // Zero leaves the folder without a time of its own. Its summary's newest time, kBase + 3 s from
  // its one file f, is what the restored folder must get.
  sub.mtime = 0;
  sfs::EntryPtr snap_root = SaveAndReopen(Dir("", {sub}, 0755, kBase));
  ASSERT_TRUE(snap_root);
  TempDir tmp;
  FilesystemOutput output(testing::SystemOutput(tmp.path() + "/out", false));
  Result<Stats> stats = RestoreEntry(ctx_, output, FromSnapshot(snap_root), Options{});
  ASSERT_TRUE(stats.ok()) << stats.error().text();
  EXPECT_EQ(Mtime(tmp.path() + "/out/sub"), kBase + 3 * kSecond);
}

// Names Windows cannot hold are plain names on Linux: a kernel tree keeps
// "aux.c", and files that differ only in letter case.
TEST_F(SnapshotRestoreTest, LinuxRulesRestoreWindowsDeviceNamesAndCaseTwins) {
  TempDir tmp;
  const std::string out = tmp.path() + "/out";
  struct Want {
    std::string path, data;
  };
  const std::vector<Want> want = {{"aux.c", "int aux;\n"},
                                  {"CON", "console"},
                                  {"Makefile", "all:\n"},
                                  {"makefile", "lower\n"},
                                  {"x.", "dot"},
                                  {"a\\b", "backslash"},
                                  {"Drivers/lpt1.h", "#pragma once\n"},
                                  {"drivers/Lpt1.h", "other\n"}};
  DirEntry root =
      Dir("",
          {File("aux.c", want[0].data, 0644, kBase), File("CON", want[1].data, 0644, kBase),
           File("Makefile", want[2].data, 0644, kBase), File("makefile", want[3].data, 0644, kBase),
           File("x.", want[4].data, 0644, kBase), File("a\\b", want[5].data, 0644, kBase),
           Dir("Drivers", {File("lpt1.h", want[6].data, 0644, kBase)}, 0755, kBase),
           Dir("drivers", {File("Lpt1.h", want[7].data, 0644, kBase)}, 0755, kBase)},
          0755, kBase);
  sfs::EntryPtr snap_root = SaveAndReopen(root);
  ASSERT_TRUE(snap_root);

  FilesystemOutput output(testing::SystemOutput(out, false));  // the local rules
  Options options;
  options.parallel = 4;
  Result<Stats> stats = RestoreEntry(ctx_, output, FromSnapshot(snap_root), options);
  ASSERT_TRUE(stats.ok()) << stats.error().text();
  // All eight entries restore as files, with none refused or merged by case.
  EXPECT_EQ(stats->restored_file_count, static_cast<int>(want.size()));
  // Each path reads back its own data, so the case twins did not overwrite one another.
  for (const Want& w : want) EXPECT_EQ(ReadAll(out + "/" + w.path), w.data) << w.path;
}

// A damaged pack fails the files whose data it holds, each by its path; the
// others restore, and a file that failed halfway leaves nothing behind.
TEST_F(SnapshotRestoreTest, DamagedPackFailsTheFilesItHoldsByPath) {
  const std::string big = Pattern(2 * (1 << 20) + 99);  // three chunks
  // Small enough to be a single content, so DamageStoredData can target it.
  DirEntry damaged = File("damaged.bin", "these bytes are damaged in the pack", 0644, kBase);
  // Written again, the middle chunk of "big" is the same content: damaging
  // it fails "big" after its first chunk is written.
  DirEntry middle = File("middle", big.substr(1 << 20, 1 << 20), 0644, kBase);
  Save(Dir("",
           {File("a.txt", "intact", 0644, kBase), damaged,
            Dir("sub", {File("big", big, 0644, kBase), File("c.txt", "also intact", 0644, kBase)},
                0755, kBase)},
           0755, kBase));
  DamageStoredData(damaged);
  DamageStoredData(middle);
  // ASSERTs inside the helpers only return from the helper, so a failure there is checked here
  // before going on.
  ASSERT_FALSE(HasFatalFailure());
  // Reopened after the damage, so the restore reads the altered blobs through a fresh client.
  sfs::EntryPtr snap_root = Reopen();
  ASSERT_TRUE(snap_root);

  for (bool ignore : {true, false}) {
    SCOPED_TRACE(ignore ? "ignoring errors" : "stopping at errors");
    TempDir tmp;
    const std::string out = tmp.path() + "/out";
    // Opening damaged.bin fails outright, while sub/big fails only when reading after its first
    // chunk, so the two failures carry different message prefixes.
    const std::string opening =
        "unable to open snapshot file for " + velmora::Quote(out + "/damaged.bin") + ": ";
    const std::string reading =
        "cannot read snapshot data for " + velmora::Quote(out + "/sub/big") + ": ";
    FilesystemOutput output(testing::SystemOutput(out, false));
    Options options;
    options.parallel = 4;
    options.ignore_errors = ignore;
    std::mutex mu;
    std::map<std::string, std::string> ignored;  // path: error
    // emplace fails on a repeated key, so a path reported twice fails the check.
    options.on_ignored_error = [&](std::string_view path, const Error& err) {
      std::lock_guard lock(mu);
      EXPECT_TRUE(ignored.emplace(path, err.text()).second) << path;
    };
    Result<Stats> stats = RestoreEntry(ctx_, output, FromSnapshot(snap_root), options);
    // In both modes a failed file leaves nothing at its path, including sub/big, whose first chunk
    // had already been written.
    EXPECT_FALSE(fs::exists(out + "/damaged.bin"));
    EXPECT_FALSE(fs::exists(out + "/sub/big"));
    if (!ignore) {
      // Whichever of the two failed first.
      ASSERT_TRUE(stats.failed());
      const std::string& text = stats.error().text();
      EXPECT_TRUE(text.find(opening) != std::string::npos ||
                  text.find(reading) != std::string::npos)
          << text;
      // The underlying cause is the content checksum failing on the flipped byte.
      EXPECT_TRUE(stats.error().Is(content::manager::kInvalidChecksum)) << text;
      // Without ignore_errors, nothing goes through the ignored-error callback.
      EXPECT_TRUE(ignored.empty());
      continue;
    }
    ASSERT_TRUE(stats.ok()) << stats.error().text();
    // The two ignored errors are damaged.bin and sub/big.
    EXPECT_EQ(stats->ignored_error_count, 2);
    // Only a.txt and sub/c.txt count as restored.
    EXPECT_EQ(stats->restored_file_count, 2);
    EXPECT_EQ(stats->restored_total_file_size, 6 + 11);  // the failed file's bytes taken back
    EXPECT_EQ(ReadAll(out + "/a.txt"), "intact");
    EXPECT_EQ(ReadAll(out + "/sub/c.txt"), "also intact");
    std::vector<std::string> left;  // no temporary file
    for (const auto& e : fs::recursive_directory_iterator(out)) {
      left.push_back(e.path().lexically_relative(out));
    }
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"a.txt", "sub", "sub/c.txt"}));
    // Each failure is reported under its path relative to out, with the message prefix of the step
    // that failed.
    ASSERT_EQ(ignored.size(), 2u);
    EXPECT_NE(ignored["damaged.bin"].find(opening), std::string::npos) << ignored["damaged.bin"];
    EXPECT_NE(ignored["sub/big"].find(reading), std::string::npos) << ignored["sub/big"];
  }
}

}  // namespace
}  // namespace tavro::restore
