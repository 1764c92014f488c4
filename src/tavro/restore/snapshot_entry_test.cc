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

constexpr int64_t kSecond = 1'000'000'000;
constexpr int64_t kBase = 1'700'000'000 * kSecond + 987'654'321;

std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 2654435761u) >> 11);
  return s;
}

int64_t Mtime(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return int64_t{st.st_mtim.tv_sec} * kSecond + st.st_mtim.tv_nsec;
}

class SnapshotRestoreTest : public ::testing::Test {
 protected:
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
    o.splitter = "FIXED-1M";
    object::Writer w = session_->objects().NewWriter(o);
    EXPECT_TRUE(w.Write(ctx_, data).ok());
    auto id = w.Finish(ctx_);
    EXPECT_TRUE(id.ok());
    DirEntry e;
    e.name = std::move(name);
    e.type = "f";
    e.mode = mode;
    e.size = static_cast<int64_t>(data.size());
    e.mtime = mtime;
    e.object_id = *id;
    return e;
  }
  DirEntry Link(std::string name, const std::string& target, int64_t mtime) {
    DirEntry e = File(std::move(name), target, 0777, mtime);
    e.type = "s";
    return e;
  }
  DirEntry Dir(std::string name, std::vector<DirEntry> entries, uint32_t mode, int64_t mtime) {
    sfs::DirManifestBuilder b;
    for (DirEntry& e : entries) b.AddEntry(std::move(e));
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
    ASSERT_LE(info->pack_offset + info->packed_length, bytes.size());
    bytes[info->pack_offset + info->packed_length / 2] ^= 0x55;
    ASSERT_TRUE(
        storage.PutBlob(ctx_, info->pack_blob_id, velmora::gather::Bytes::FromView(bytes), {})
            .ok());
  }

  inline static const snapshot::SourceInfo kSource{"host", "ayse", "/home/ayse"};
  velmora::Context ctx_ = velmora::Context::Background();
  tavro::testing::TestRepository store_;
  std::unique_ptr<repo::Repository> repo_, reader_repo_;
  std::unique_ptr<repo::Writer> writer_;
  std::unique_ptr<snapshot::Session> session_, reading_;
};

TEST_F(SnapshotRestoreTest, TreeFromARepositoryIsRestoredByteForByte) {
  TempDir tmp;
  const std::string out = tmp.path() + "/out";
  const std::string outside = tmp.path() + "/outside";
  fs::create_directories(outside);
  const std::string big = Pattern(3 * (1 << 20) + 4321);

  DirEntry lying = File("lying-size", big, 0600, kBase);
  lying.size = 1;  // the listing may say anything; the data decides
  DirEntry root =
      Dir("",
          {File("a.txt", "hello", 0644, kBase + kSecond), File("empty", "", 0640, kBase),
           File("ro", "read only", 0444, kBase + 2 * kSecond), lying,
           Dir("sub",
               {File("big", big, 0644, kBase + 3 * kSecond),
                Dir("deep", {File("d", "ddd", 0600, kBase + 4 * kSecond)}, 0700, kBase),
                Link("up", "../a.txt", kBase + 5 * kSecond)},
               0755, kBase),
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
  options.parallel = 4;
  options.ignore_errors = true;
  Result<Stats> stats = RestoreEntry(ctx_, output, FromSnapshot(snap_root), options);
  ASSERT_TRUE(stats.ok()) << stats.error().text();

  EXPECT_EQ(stats->ignored_error_count, 3);
  EXPECT_EQ(stats->restored_file_count, 6);
  EXPECT_EQ(stats->restored_symlink_count, 1);
  EXPECT_EQ(stats->restored_total_file_size, 5 + 9 + 2 * static_cast<int64_t>(big.size()) + 3);
  EXPECT_TRUE(fs::is_empty(outside));
  EXPECT_FALSE(fs::exists(tmp.path() + "/evil"));

  EXPECT_EQ(ReadAll(out + "/a.txt"), "hello");
  EXPECT_EQ(ReadAll(out + "/empty"), "");
  EXPECT_EQ(ReadAll(out + "/lying-size"), big);
  EXPECT_EQ(ReadAll(out + "/sub/big"), big);
  EXPECT_EQ(ReadAll(out + "/sub/deep/d"), "ddd");
  EXPECT_EQ(fs::read_symlink(out + "/sub/up").string(), "../a.txt");
  EXPECT_EQ(Mtime(out + "/sub/up"), kBase + 5 * kSecond);
  EXPECT_EQ(fs::status(out + "/ro").permissions() & fs::perms::all, fs::perms(0444));
  EXPECT_EQ(Mtime(out + "/a.txt"), kBase + kSecond);
  // Directories get the times the snapshot tree gives them.
  struct Want {
    std::string path;
    std::vector<std::string> names;
  };
  for (const Want& w :
       std::vector<Want>{{"", {}}, {"/sub", {"sub"}}, {"/sub/deep", {"sub", "deep"}}}) {
    auto e = sfs::GetNestedEntry(ctx_, snap_root, w.names);
    ASSERT_TRUE(e.ok()) << e.error().text();
    EXPECT_EQ(Mtime(out + w.path), (*e)->mod_time()) << w.path;
  }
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
  EXPECT_EQ(stats->restored_file_count, static_cast<int>(want.size()));
  for (const Want& w : want) EXPECT_EQ(ReadAll(out + "/" + w.path), w.data) << w.path;
}

// A damaged pack fails the files whose data it holds, each by its path; the
// others restore, and a file that failed halfway leaves nothing behind.
TEST_F(SnapshotRestoreTest, DamagedPackFailsTheFilesItHoldsByPath) {
  const std::string big = Pattern(2 * (1 << 20) + 99);  // three chunks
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
  ASSERT_FALSE(HasFatalFailure());
  sfs::EntryPtr snap_root = Reopen();
  ASSERT_TRUE(snap_root);

  for (bool ignore : {true, false}) {
    SCOPED_TRACE(ignore ? "ignoring errors" : "stopping at errors");
    TempDir tmp;
    const std::string out = tmp.path() + "/out";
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
    options.on_ignored_error = [&](std::string_view path, const Error& err) {
      std::lock_guard lock(mu);
      EXPECT_TRUE(ignored.emplace(path, err.text()).second) << path;
    };
    Result<Stats> stats = RestoreEntry(ctx_, output, FromSnapshot(snap_root), options);
    EXPECT_FALSE(fs::exists(out + "/damaged.bin"));
    EXPECT_FALSE(fs::exists(out + "/sub/big"));
    if (!ignore) {
      // Whichever of the two failed first.
      ASSERT_TRUE(stats.failed());
      const std::string& text = stats.error().text();
      EXPECT_TRUE(text.find(opening) != std::string::npos ||
                  text.find(reading) != std::string::npos)
          << text;
      EXPECT_TRUE(stats.error().Is(content::manager::kInvalidChecksum)) << text;
      EXPECT_TRUE(ignored.empty());
      continue;
    }
    ASSERT_TRUE(stats.ok()) << stats.error().text();
    EXPECT_EQ(stats->ignored_error_count, 2);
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
    ASSERT_EQ(ignored.size(), 2u);
    EXPECT_NE(ignored["damaged.bin"].find(opening), std::string::npos) << ignored["damaged.bin"];
    EXPECT_NE(ignored["sub/big"].find(reading), std::string::npos) << ignored["sub/big"];
  }
}

}  // namespace
}  // namespace tavro::restore
