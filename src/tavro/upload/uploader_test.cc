/*
 * Runs the uploader end to end against a test repository and checks what it stores. Each test
 * writes files under a source folder and uploads them through the fixture's Upload. It then reads
 * the manifest back as a sorted map from relative path to entry, plus the stored object contents.
 * File access goes through TestFileSystem, which records every open and refuses chosen names on
 * open or listing. Its hooks can run before an open or before each read, so a test can change,
 * delete or checkpoint a file at a chosen byte offset. The last test builds its own repository on
 * storage that rejects chosen writes.
 */
#include "tavro/upload/uploader.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>

#include "common/strings.h"
#include "tavro/blob/errors.h"
#include "tavro/blob/wrapper.h"
#include "tavro/compression/test_data.h"
#include "tavro/manifest/test_repo.h"
#include "tavro/snapshot/snapshotfs/tree.h"
#include "tavro/snapshot/snapshots.h"
#include "tavro/upload/checkpoint_keeper.h"

namespace tavro::upload {
namespace {

namespace fs = std::filesystem;
using snapshot::snapshotfs::Directory;
using snapshot::snapshotfs::EntryKind;
using snapshot::snapshotfs::EntryPtr;

// Parent folders are created first, so a test can write a nested path in one call. The stream is a
// temporary, so the data is flushed and the file closed before Write returns.
void Write(const fs::path& p, const std::string& data) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << data;
}

// Calls a hook before each read with the file's name and position.
class HookFile final : public ignore::File {
 public:
  using Hook = std::function<void(const std::string& name, int64_t position)>;
  HookFile(std::unique_ptr<ignore::File> inner, std::string name, Hook hook)
      : inner_(std::move(inner)), name_(std::move(name)), hook_(std::move(hook)) {}
  // The hook sees the offset before this read, so it can act once a given byte count has been
  // passed. The position then advances only by the bytes actually returned.
  Result<size_t> Read(char* buf, size_t n) override {
    hook_(name_, position_);
    ASSIGN_OR_RETURN(size_t got, inner_->Read(buf, n));
    position_ += got;
    return got;
  }
  // Keeps the offset the hook sees in step with seeks, so reads after a seek report positions from
  // the new offset.
  Error Seek(int64_t offset) override {
    position_ = offset;
    return inner_->Seek(offset);
  }

 private:
  std::unique_ptr<ignore::File> inner_;
  std::string name_;
  Hook hook_;
  // Offset of the next read as the hook sees it: it starts at 0, Seek sets it, and each Read
  // advances it.
  int64_t position_ = 0;
};

// The local file system, counting opens and failing chosen paths.
class TestFileSystem final : public ignore::FileSystem {
 public:
  // Every override passes the call to the local file system; only List and Open add behaviour of
  // their own.
  const ignore::FileSystem& real = ignore::LocalFileSystem();
  // Open can be called from several upload threads at once, so `opened` is guarded by `mu`. It is
  // a multiset so that a file opened twice is counted twice.
  mutable std::mutex mu;
  mutable std::multiset<std::string> opened;
  // Matched against the last path component only, so one name refuses every path that ends in it.
  std::set<std::string> unreadable, unlistable;
  // When set, each opened file is wrapped in a HookFile, so this runs before every read of it.
  HookFile::Hook read_hook;
  // Runs after the open is recorded but before the unreadable check, so it sees every open,
  // refused ones included.
  std::function<void(const std::string& name)> before_open;

  Result<ignore::Entry> Stat(const std::string& path) const override { return real.Stat(path); }
  Error List(const std::string& path,
             const std::function<Error(const ignore::Entry&)>& fn) const override {
    // Only the listing fails; Stat still succeeds, so the folder is found but its contents cannot
    // be read.
    if (unlistable.count(fs::path(path).filename())) return Error::New("permission denied");
    return real.List(path, fn);
  }
  Result<std::unique_ptr<ignore::File>> Open(const std::string& path) const override {
    std::string name = fs::path(path).filename();
    {
      std::lock_guard lock(mu);
      // Recorded before any refusal or failed open, so refused and vanished files still show up in
      // `opened`.
      opened.insert(name);
    }
    if (before_open) before_open(name);
    if (unreadable.count(name)) return Error::New("permission denied");
    ASSIGN_OR_RETURN(auto file, real.Open(path));
    // Without a read hook the real file is returned unwrapped.
    if (!read_hook) return file;
    return std::unique_ptr<ignore::File>(new HookFile(std::move(file), name, read_hook));
  }
  Result<std::string> ReadLink(const std::string& path) const override {
    return real.ReadLink(path);
  }
  std::string Join(std::string_view dir, std::string_view name) const override {
    return real.Join(dir, name);
  }
  std::string LinkDestination(std::string_view link, std::string_view target) const override {
    return real.LinkDestination(link, target);
  }
};

// `uploader` stays null until the fixture's Upload sets it, so this class only works when the test
// also sets `cancel_`.
class CancelOnFirstFile final : public Progress {
 public:
  Uploader* uploader = nullptr;
  void HashingFile(std::string_view) override { uploader->Cancel(); }
};

class UploaderTest : public ::testing::Test {
 protected:
  // Builds a repository client, a writer and a writing session on it, and an empty source folder.
  // Each test then fills `root_` and uploads into the session's object store.
  void SetUp() override {
    repo_ = env_.Open("laptop");
    ASSERT_TRUE(repo_);
    writer_ = env_.NewWriter(*repo_);
    auto session = snapshot::Session::ForWriter(env_.ctx(), *writer_);
    ASSERT_TRUE(session.ok()) << session.error().text();
    session_ = std::move(*session);
    root_ = env_.path() + "/source";
    fs::create_directories(root_);
  }

  Result<snapshot::Manifest> Upload(UploaderOptions options,
                                    std::shared_ptr<const policy::Tree> policy = nullptr,
                                    const std::vector<snapshot::Manifest>& previous = {},
                                    Uploader** out = nullptr) {
    // The test file system is used unless a test supplies its own.
    if (!options.fs) options.fs = &fs_;
    Uploader up(session_->objects(), options);
    // `*out` points at an Uploader local to this call. Hooks may use it while Upload runs, but it
    // is gone once Upload returns.
    if (out) *out = &up;
    // Links the cancel progress object to this run's Uploader before any file is hashed.
    if (cancel_) cancel_->uploader = &up;
    return up.Upload(env_.ctx(), root_, std::move(policy), previous, source_);
  }

  // Returns the whole object as a string. If the open or read fails, it records a test failure and
  // returns an empty string, so callers can compare contents directly.
  std::string ReadObject(const object::ID& id) {
    auto r = session_->objects().Open(env_.ctx(), id);
    EXPECT_TRUE(r.ok()) << r.error().text();
    if (r.failed()) return "";
    auto all = (*r)->ReadAll();
    EXPECT_TRUE(all.ok());
    return all.ok() ? *all : "";
  }

  // Every entry below `dir` by relative path.
  void Collect(const std::shared_ptr<Directory>& dir, const std::string& prefix,
               std::map<std::string, EntryPtr>* out) {
    // Iterate loads one directory's listing; subdirectories are handled by the recursion below.
    auto entries = dir->Iterate(env_.ctx());
    ASSERT_TRUE(entries.ok()) << entries.error().text();
    for (const EntryPtr& e : *entries) {
      std::string path = prefix.empty() ? e->name() : prefix + "/" + e->name();
      (*out)[path] = e;
      if (e->kind() == EntryKind::kDirectory) {
        Collect(std::static_pointer_cast<Directory>(e), path, out);
      }
    }
  }

  // Walks the manifest from its root directory. Paths are relative and joined with '/', and the
  // map sorts them, for example "docs" before "docs/deep". A manifest without a root entry fails
  // the test and yields an empty map.
  std::map<std::string, EntryPtr> Tree(const snapshot::Manifest& m) {
    std::map<std::string, EntryPtr> out;
    EXPECT_TRUE(m.root_entry.has_value());
    if (m.root_entry) {
      Collect(std::make_shared<Directory>(&session_->objects(), *m.root_entry), "", &out);
    }
    return out;
  }

  tavro::testing::TestRepository env_;
  std::unique_ptr<repo::Repository> repo_;
  std::unique_ptr<repo::Writer> writer_;
  std::unique_ptr<snapshot::Session> session_;
  TestFileSystem fs_;
  // Set only by the cancel test; Upload links it to each new Uploader.
  CancelOnFirstFile* cancel_ = nullptr;
  std::string root_;
  snapshot::SourceInfo source_{"laptop", "ayse", "/source"};
};

// Covers a small file, an empty file, a 3 MiB file two folders deep, a relative symlink, a pipe,
// and a file with setuid and an exact nanosecond modification time.
TEST_F(UploaderTest, EveryEntryKindIsStoredAndReadBack) {
  const std::string big = compression::testing::RandomBytes(3 << 20, 5);
  Write(root_ + "/a.txt", "hello");
  Write(root_ + "/empty", "");
  Write(root_ + "/docs/deep/big.bin", big);
  ASSERT_EQ(::symlink("docs/deep/big.bin", (root_ + "/link").c_str()), 0);
  ASSERT_EQ(::mkfifo((root_ + "/pipe").c_str(), 0600), 0);
  ASSERT_EQ(::chmod((root_ + "/a.txt").c_str(), 04750), 0);
  // UTIME_OMIT leaves the access time unchanged; only the modification time is set, down to the
  // nanosecond.
  struct timespec times[2] = {{0, UTIME_OMIT}, {1700000000, 123456789}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (root_ + "/a.txt").c_str(), times, 0), 0);

  auto m = Upload({});
  ASSERT_TRUE(m.ok()) << m.error().text();
  EXPECT_EQ(m->incomplete_reason, "");
  // Three files (a.txt, empty, big.bin), since the link and the pipe are not counted. Three
  // folders: the source root, docs and docs/deep.
  EXPECT_EQ(m->stats.total_file_count, 3);
  EXPECT_EQ(m->stats.total_directory_count, 3);
  EXPECT_EQ(m->stats.error_count, 0) << "the pipe is skipped as an unknown type";
  // Only regular file sizes are summed: 5 bytes plus big's size. The empty file adds nothing, and
  // the link's target text is not counted.
  EXPECT_EQ(m->stats.total_file_size, int64_t(5 + big.size()));

  auto tree = Tree(*m);
  std::vector<std::string> paths;
  for (const auto& [p, e] : tree) paths.push_back(p);
  EXPECT_EQ(paths, (std::vector<std::string>{"a.txt", "docs", "docs/deep", "docs/deep/big.bin",
                                             "empty", "link"}));
  const EntryPtr& a = tree["a.txt"];
  EXPECT_EQ(a->kind(), EntryKind::kFile);
  EXPECT_EQ(a->size(), 5);
  // Stored in nanoseconds: the seconds times one billion plus the nanoseconds set above.
  EXPECT_EQ(a->mod_time(), 1700000000LL * 1000000000 + 123456789);
  // The 04750 mode comes back as the 0750 permission bits plus the snapshot's own setuid flag.
  EXPECT_EQ(a->dir_entry().mode, 0750u | snapshot::kModeSetuid);
  EXPECT_EQ(a->uid(), ::getuid());
  EXPECT_EQ(ReadObject(a->object_id()), "hello");
  EXPECT_EQ(ReadObject(tree["docs/deep/big.bin"]->object_id()), big);
  EXPECT_EQ(ReadObject(tree["empty"]->object_id()), "");
  EXPECT_EQ(tree["link"]->kind(), EntryKind::kSymlink);
  // A symlink's object holds its target text as written, not the contents of the file it points
  // to.
  EXPECT_EQ(ReadObject(tree["link"]->object_id()), "docs/deep/big.bin");
  // Folder summaries cover what lies below them: docs holds one file, and its size is big's size.
  EXPECT_EQ(tree["docs"]->dir_entry().summary->total_file_count, 1);
  EXPECT_EQ(tree["docs"]->size(), int64_t(big.size()));
}

// Five 1000-byte files are uploaded, then uploaded again with the first manifest as the previous
// one. Only the file whose modification time moved is opened the second time.
TEST_F(UploaderTest, UnchangedFilesAreReusedWithoutOpeningThem) {
  for (int i = 0; i < 5; ++i) Write(root_ + "/d/f" + std::to_string(i), std::string(1000, 'a' + i));
  auto first = Upload({});
  ASSERT_TRUE(first.ok());
  // On the first run every file is opened exactly once.
  EXPECT_EQ(fs_.opened.size(), 5u);

  // One nanosecond later on one file only.
  auto st = fs_.Stat(root_ + "/d/f3");
  ASSERT_TRUE(st.ok());
  // One nanosecond later is the smallest change possible, showing that reuse compares modification
  // times at full precision.
  const velmora::FileTime later =
      velmora::FileTime::FromParts(st->mtime.seconds(), int64_t{st->mtime.nanos()} + 1);
  struct timespec times[2] = {{0, UTIME_OMIT}, {later.seconds(), later.nanos()}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (root_ + "/d/f3").c_str(), times, 0), 0);
  // Cleared so that only the second run's opens are counted.
  fs_.opened.clear();
  auto second = Upload({}, nullptr, {*first});
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(fs_.opened, (std::multiset<std::string>{"f3"}));
  // Four entries are taken from the previous manifest, and one is read again.
  EXPECT_EQ(second->stats.cached_files, 4);
  EXPECT_EQ(second->stats.non_cached_files, 1);
  auto tree = Tree(*second);
  // A reused entry still points at readable content.
  EXPECT_EQ(ReadObject(tree["d/f0"]->object_id()), std::string(1000, 'a'));
  EXPECT_EQ(tree["d/f3"]->mod_time(), later);
}

// One unreadable file and one unlistable folder give two failures per run. The policy decides
// whether they count as errors or as ignored errors. Either way the run succeeds, and both
// failures are listed in the root summary.
TEST_F(UploaderTest, ErrorsFollowThePolicy) {
  Write(root_ + "/ok", "fine");
  Write(root_ + "/secret", "no");
  Write(root_ + "/locked/inside", "no");
  fs_.unreadable = {"secret"};
  fs_.unlistable = {"locked"};
  struct Case {
    bool ignore;
    int errors, ignored;
  };
  // Not ignoring gives 2 errors and 0 ignored; ignoring gives 0 errors and 2 ignored.
  for (const Case& c : {Case{false, 2, 0}, Case{true, 0, 2}}) {
    policy::Policy p;
    p.error_handling.ignore_file_errors = c.ignore;
    p.error_handling.ignore_directory_errors = c.ignore;
    auto m = Upload({}, policy::Tree::Single(p));
    ASSERT_TRUE(m.ok()) << m.error().text();
    EXPECT_EQ(m->stats.error_count, c.errors);
    EXPECT_EQ(m->stats.ignored_error_count, c.ignored);
    auto tree = Tree(*m);
    EXPECT_EQ(ReadObject(tree["ok"]->object_id()), "fine") << "the rest is backed up";
    EXPECT_EQ(tree.count("secret"), 0u);
    const auto& summary = *m->root_entry->summary;
    // num_failed counts only the failures that were not ignored.
    EXPECT_EQ(summary.num_failed, c.errors);
    // failed_entries lists both failures whatever the policy.
    EXPECT_EQ(summary.failed_entries.size(), 2u);
  }
}

TEST_F(UploaderTest, CancelledRunIsMarkedCanceled) {
  Write(root_ + "/a/one", "1");
  Write(root_ + "/b/two", "2");
  CancelOnFirstFile cancel;
  // Both links are needed: `cancel_` lets the fixture hand the Uploader to the cancel object, and
  // `o.progress` makes the uploader call it.
  cancel_ = &cancel;
  UploaderOptions o;
  o.progress = &cancel;
  o.parallel_uploads = 1;
  auto m = Upload(o);
  ASSERT_TRUE(m.ok()) << m.error().text();
  // A cancelled run still returns a manifest; the cancellation shows only as its incomplete
  // reason.
  EXPECT_EQ(m->incomplete_reason, "canceled");
  EXPECT_EQ(m->root_entry->summary->incomplete_reason, "canceled");
  EXPECT_EQ(m->stats.error_count, 0) << "the stop itself is not an error";
}

// Four 1 MiB files against a 1 MiB limit, uploaded one at a time. The run stops early and returns
// a manifest that carries the reason and holds fewer than four files.
TEST_F(UploaderTest, ByteLimitStopsTheRun) {
  for (int i = 0; i < 4; ++i) Write(root_ + "/f" + std::to_string(i), std::string(1 << 20, 'x'));
  UploaderOptions o;
  o.max_upload_bytes = 1 << 20;
  o.parallel_uploads = 1;
  auto m = Upload(o);
  ASSERT_TRUE(m.ok()) << m.error().text();
  EXPECT_EQ(m->incomplete_reason, "limit reached");
  EXPECT_LT(m->stats.total_file_count, 4);
}

TEST_F(UploaderTest, LargeFilesAreReadInPartsAndJoined) {
  // 2 MiB plus 12345 bytes, just over the 1 MiB part size set below, so the file is split into
  // several parts, the last one short.
  const std::string data = compression::testing::RandomBytes((2 << 20) + 12345, 9);
  Write(root_ + "/large", data);
  Write(root_ + "/exact", std::string(2 << 20, 'e'));
  policy::Policy p;
  p.upload.parallel_upload_above_size = 1 << 20;
  UploaderOptions o;
  // Three parallel uploads, so parts can be stored out of order yet must be joined back in order.
  o.parallel_uploads = 3;
  auto m = Upload(o, policy::Tree::Single(p));
  ASSERT_TRUE(m.ok()) << m.error().text();
  auto tree = Tree(*m);
  EXPECT_EQ(tree["large"]->size(), int64_t(data.size()));
  EXPECT_EQ(ReadObject(tree["large"]->object_id()), data);
  // Exactly two parts' worth gets a third, empty part.
  EXPECT_EQ(ReadObject(tree["exact"]->object_id()), std::string(2 << 20, 'e'));
}

TEST_F(UploaderTest, CheckpointsRecordWhatIsStoredSoFar) {
  // 24 MiB, so a checkpoint at 20 MiB leaves part of the file still unread.
  const std::string big = compression::testing::RandomBytes(24 << 20, 11);
  Write(root_ + "/big", big);
  Write(root_ + "/sub/small", "small");
  std::vector<snapshot::Manifest> checkpoints;
  UploaderOptions o;
  o.parallel_uploads = 1;
  // Collects each checkpoint manifest instead of storing it. Returning an empty Error reports
  // success.
  o.save_checkpoint = [&](const Context&, const snapshot::Manifest& m) {
    checkpoints.push_back(m);
    return Error();
  };
  Uploader* uploader = nullptr;
  bool done = false;
  fs_.read_hook = [&](const std::string& name, int64_t position) {
    // `done` limits this to one checkpoint, although the hook runs before every later read of big.
    if (name == "big" && position >= (20 << 20) && !done) {
      done = true;
      // `uploader` was set through Upload's out parameter before any file was read.
      Error err = uploader->CheckpointNow();
      EXPECT_TRUE(err.ok()) << err.text();
    }
  };
  auto m = Upload(o, nullptr, {}, &uploader);
  ASSERT_TRUE(m.ok()) << m.error().text();
  EXPECT_EQ(m->incomplete_reason, "");
  ASSERT_EQ(checkpoints.size(), 1u);
  const snapshot::Manifest& c = checkpoints[0];
  EXPECT_EQ(c.incomplete_reason, "checkpoint");
  // A checkpoint shares the start time of the run that made it.
  EXPECT_EQ(c.start_time, m->start_time);
  auto tree = Tree(c);
  std::string partial;
  for (const auto& [path, e] : tree) {
    EXPECT_NE(path, "big") << "a partial file never looks complete";
    // The partly read file is stored under a name that begins with ".checkpointed.big."; rfind at
    // position 0 is a prefix test.
    if (path.rfind(".checkpointed.big.", 0) == 0) partial = ReadObject(e->object_id());
  }
  ASSERT_FALSE(partial.empty()) << "the chunks stored before the checkpoint are kept";
  EXPECT_LT(partial.size(), big.size());
  // What the checkpoint kept is an exact prefix of the file.
  EXPECT_EQ(partial, big.substr(0, partial.size()));
  // The final manifest still holds the whole file.
  EXPECT_EQ(ReadObject(Tree(*m)["big"]->object_id()), big);
}

TEST_F(UploaderTest, KeptCheckpointsAreOneSnapshotAtATimeAndGoAtTheEnd) {
  Write(root_ + "/big", compression::testing::RandomBytes(24 << 20, 12));
  Write(root_ + "/small", "small");
  // The source's snapshots as a fresh client sees them: incomplete reasons.
  auto stored = [&] {
    std::vector<std::string> reasons;
    auto other = env_.Open("other");
    auto reading = snapshot::Session::ForReading(env_.ctx(), *other);
    EXPECT_TRUE(reading.ok());
    if (reading.failed()) return reasons;
    auto ids = snapshot::ListSnapshotManifests(env_.ctx(), (*reading)->manifests(), source_, {});
    EXPECT_TRUE(ids.ok());
    auto loaded = snapshot::LoadSnapshots(env_.ctx(), (*reading)->manifests(), *ids,
                                          snapshot::LoadMode::kStrict);
    EXPECT_TRUE(loaded.ok());
    for (const auto& m : *loaded) reasons.push_back(m.incomplete_reason);
    return reasons;
  };
  // Checkpoints go through the keeper, which saves them to the repository so that another client
  // can list them.
  CheckpointKeeper keeper(*session_);
  UploaderOptions o;
  o.parallel_uploads = 1;
  o.save_checkpoint = [&](const Context& ctx, const snapshot::Manifest& m) {
    return keeper.Save(ctx, m);
  };
  Uploader* uploader = nullptr;
  int checkpoints = 0;
  std::vector<std::vector<std::string>> seen;
  fs_.read_hook = [&](const std::string& name, int64_t position) {
    // Checkpoints once reading passes 8 MiB and again past 16 MiB: the threshold rises by 8 MiB
    // after each checkpoint and stops after two.
    if (name != "big" || position < (8 << 20) * (checkpoints + 1) || checkpoints == 2) return;
    checkpoints++;
    Error err = uploader->CheckpointNow();
    EXPECT_TRUE(err.ok()) << err.text();
    // The repository is read right after each checkpoint, while the upload is still in progress.
    seen.push_back(stored());
  };
  auto m = Upload(o, nullptr, {}, &uploader);
  ASSERT_TRUE(m.ok()) << m.error().text();
  ASSERT_EQ(checkpoints, 2);
  const std::vector<std::string> one_checkpoint = {"checkpoint"};
  EXPECT_EQ(seen[0], one_checkpoint);
  EXPECT_EQ(seen[1], one_checkpoint) << "the second replaced the first";
  // The final snapshot is saved, the keeper finishes, and the writer flushes. After these steps
  // the fresh client must see only the complete snapshot.
  ASSERT_TRUE(snapshot::SaveSnapshot(env_.ctx(), session_->manifests(), *m).ok());
  ASSERT_TRUE(keeper.Finish(env_.ctx()).ok());
  ASSERT_TRUE(writer_->Flush(env_.ctx()).ok());
  EXPECT_EQ(stored(), std::vector<std::string>{""}) << "only the complete snapshot is left";
}

TEST_F(UploaderTest, EntriesThatChangeDuringTheWalkAreRecordedAsTheyWereRead) {
  // The exact bytes matter only as a name that is not valid UTF-8.
  const std::string odd_name = "ad\xff\xfe\x01.bin";  // not UTF-8, with a control byte
  Write(root_ + "/" + odd_name, "odd");
  // 3 MiB, cut to 1 MiB once reading passes 1 MiB.
  Write(root_ + "/shrinks", std::string(3 << 20, 's'));
  // 1 MiB, with another MiB appended on every read made between 1 and 2 MiB.
  Write(root_ + "/grows", std::string(1 << 20, 'g'));
  Write(root_ + "/vanishes", "gone soon");
  // A path longer than the system allows.
  std::string deep = root_;
  while (deep.size() < 4200) deep += "/" + std::string(200, 'd');
  std::error_code ec;
  // Creating it may fail on systems that refuse such paths, so the error check at the end runs
  // only if it was made.
  fs::create_directories(deep, ec);
  bool deep_made = !ec;
  fs_.read_hook = [&](const std::string& name, int64_t position) {
    if (name == "shrinks" && position >= (1 << 20)) fs::resize_file(root_ + "/shrinks", 1 << 20);
    if (name == "grows" && position >= (1 << 20) && position < (2 << 20)) {
      std::ofstream(root_ + "/grows", std::ios::app) << std::string(1 << 20, 'G');
    }
  };
  // Nothing is refused by name here; only the hooks change files.
  fs_.unreadable = {};
  // "vanishes" disappears between the listing and the read.
  fs_.before_open = [&](const std::string& name) {
    if (name == "vanishes") fs::remove(root_ + "/vanishes");
  };
  auto m = Upload({});
  ASSERT_TRUE(m.ok()) << m.error().text();
  auto tree = Tree(*m);
  // A name that would not come back as it is is an error, not a changed name.
  std::set<std::string> failed;
  for (const auto& f : m->root_entry->summary->failed_entries) failed.insert(f.path);
  EXPECT_TRUE(failed.count(odd_name));
  EXPECT_TRUE(failed.count("vanishes"));
  // Every stored path is valid UTF-8, because names that are not come back as failures instead.
  for (const auto& [path, e] : tree) EXPECT_TRUE(velmora::IsValidUtf8(path)) << path;
  for (const char* name : {"shrinks", "grows"}) {
    ASSERT_TRUE(tree.count(name)) << name;
    std::string stored = ReadObject(tree[name]->object_id());
    // The stored size is the number of bytes stored, whatever the file's size was when it was
    // listed.
    EXPECT_EQ(int64_t(stored.size()), tree[name]->size()) << name << ": size is what was read";
  }
  EXPECT_EQ(tree.count("vanishes"), 0u);
  // The over-long path must produce at least one error, whether counted or ignored.
  if (deep_made) EXPECT_GE(m->stats.error_count + m->stats.ignored_error_count, 1);
}

TEST_F(UploaderTest, SourcesThatAreNotFoldersOrFiles) {
  // The default source is an existing empty folder, so it uploads without error.
  EXPECT_TRUE(Upload({}).ok());
  root_ = env_.path() + "/missing";
  auto missing = Upload({});
  ASSERT_TRUE(missing.failed());
  EXPECT_NE(missing.error().text().find("unable to determine entry type"), std::string::npos);
  root_ = env_.path() + "/fifo";
  // A named pipe as the source is refused before anything is read.
  ASSERT_EQ(::mkfifo(root_.c_str(), 0600), 0);
  EXPECT_NE(Upload({}).error().text().find("unsupported source: " + root_ +
                                           " is neither a folder nor a regular file"),
            std::string::npos);
  root_ = env_.path() + "/link";
  // A symlink to "." is refused even though it leads to a folder.
  ASSERT_EQ(::symlink(".", root_.c_str()), 0);
  EXPECT_NE(Upload({}).error().text().find("unsupported source: " + root_ +
                                           " is a symbolic link; give the folder or file it "
                                           "points to"),
            std::string::npos);
  UploaderOptions o;
  // 46 minutes, one over the 45-minute limit given in the expected message.
  o.checkpoint_interval = std::chrono::minutes(46);
  // The source is reset to the valid folder, so only the interval is wrong.
  root_ = env_.path() + "/source";
  EXPECT_EQ(Upload(o).error().text(), "checkpoint interval cannot be greater than 45m0s");
}

// A folder listing that cannot be stored ends the run with the store's
// error under the folder's name, its identity kept for the caller.
TEST(UploaderStoreTest, AListingThatCannotBeStoredKeepsTheStoresError) {
  velmora::testing::TempDir dir;
  const Context ctx = Context::Background();
  blob::filesystem::Options o;
  o.path = dir.path() + "/store";
  // The last argument lets the store create its folder.
  auto store = blob::filesystem::FilesystemStorage::New(ctx, o, true);
  ASSERT_TRUE(store.ok()) << store.error().text();
  ASSERT_TRUE(repo::Initialize(ctx, **store, {}, "parola").ok());
  // The first content a session writes stores its marker first.
  blob::OperationHooks hooks;
  // Every write whose blob ID begins with "s" fails as access denied; all other writes go through.
  hooks.on_put_blob = [](const Context&, std::string_view id, blob::PutOptions*) {
    return id.starts_with("s") ? Error::New(blob::kAccessDenied) : Error();
  };
  repo::CacheSettings caches;
  caches.directory = dir.path() + "/cache";
  repo::ClientOptions client;
  client.host_name = "laptop";
  client.user_name = "ayse";
  // Only this client goes through the hooks; the repository was initialized on the plain store
  // above.
  auto repo = repo::OpenStorage(ctx, std::make_shared<blob::HookStorage>(*store, hooks), client,
                                caches, "", "parola", {});
  ASSERT_TRUE(repo.ok()) << repo.error().text();
  auto writer = (*repo)->NewWriter(ctx, {});
  ASSERT_TRUE(writer.ok()) << writer.error().text();
  auto session = snapshot::Session::ForWriter(ctx, **writer);
  ASSERT_TRUE(session.ok()) << session.error().text();
  // An empty subfolder, so a folder listing must be written.
  fs::create_directories(dir.path() + "/source/empty");

  Uploader up((*session)->objects(), {});
  auto m = up.Upload(ctx, dir.path() + "/source", nullptr, {}, {"laptop", "ayse", "/source"});
  ASSERT_TRUE(m.failed());
  // Is checks the error's kind, so the store's access-denied error stays recognizable under the
  // added text.
  EXPECT_TRUE(m.error().Is(blob::kAccessDenied)) << m.error().text();
  EXPECT_TRUE(m.error().text().starts_with(
      "unable to process directory \"empty\": error writing dir manifest: "))
      << m.error().text();
}

}  // namespace
}  // namespace tavro::upload
