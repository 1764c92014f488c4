/*
 * Tests restores onto a real filesystem target built from in-memory trees. They cover contents,
 * modes and times, incremental skipping, overwrite rules, read-only entries, hostile names, sparse
 * and mis-sized files, cancellation and a full disk. The helpers read and set file times in
 * nanoseconds, drop root's file-mode capabilities on a thread, and run RestoreEntry against a
 * FilesystemOutput. The full-disk test runs this executable again in its own user and mount
 * namespaces, steered by an environment variable, and reads back the child's log and XML report.
 */
#include "tavro/restore/restore.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.h"
#include "tavro/restore/filesystem_output.h"
#include "tavro/restore/filesystem_output_testing.h"
#include "tavro/restore/memory_tree_testing.h"
#include "tavro/restore/names.h"
#include "testing/temp_dir.h"

namespace tavro::restore {
namespace {

namespace fs = std::filesystem;
using namespace tavro::restore::testing;  // NOLINT: the tree builders
using velmora::testing::ReadAll;
using velmora::testing::TempDir;

// Uses EXPECT rather than ASSERT so it can return a value. On failure the returned stat is all
// zeros and the test carries on.
struct stat Lstat(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}
// In nanoseconds, the unit kSecond is counted in: seconds times kSecond plus the nanosecond part,
// so times compare exactly with the snapshot's.
int64_t Mtime(const std::string& path) {
  struct stat st = Lstat(path);
  return int64_t{st.st_mtim.tv_sec} * kSecond + st.st_mtim.tv_nsec;
}
void WriteText(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}
// Sets access and modification time alike; AT_SYMLINK_NOFOLLOW gives a link the time itself rather
// than its target. For example, 2'500'000'000 ns splits into 2 seconds and 500000000 ns.
void SetMtime(const std::string& path, int64_t nanos) {
  struct timespec t {
    nanos / kSecond, nanos % kSecond
  };
  struct timespec times[2] = {t, t};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

// Runs `fn` on a thread without the capabilities that let root ignore file
// modes (tasks it starts inherit that), so permission faults show as they
// would for any user.
void AsOrdinaryUser(const std::function<void()>& fn) {
  // Linux capabilities belong to each thread, so dropping them here leaves the test's main thread
  // as it was.
  std::thread t([&] {
    if (::geteuid() == 0) {
      // Version 3 headers take two data words of 32 capabilities each; capability cap sits in word
      // cap/32 at bit cap%32.
      __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
      __user_cap_data_struct data[2]{};
      ASSERT_EQ(::syscall(SYS_capget, &header, data), 0);
      for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER}) {
        data[cap / 32].effective &= ~(1u << (cap % 32));
      }
      // Only the effective set is cleared. An ASSERT failing in here returns from this lambda
      // only, not from the test.
      ASSERT_EQ(::syscall(SYS_capset, &header, data), 0);
    }
    fn();
  });
  t.join();
}

// Uses four tasks and ignores errors. Passing overwrite false turns on incremental mode, so
// matching existing files are skipped instead of refused.
Options SystemOptions(bool overwrite) {
  Options o;
  o.parallel = 4;
  o.incremental = !overwrite;
  o.ignore_errors = true;
  return o;
}

Result<Stats> Restore(const std::shared_ptr<const Entry>& root, FilesystemOutputOptions out,
                      Options options) {
  FilesystemOutput output(std::move(out));
  return RestoreEntry(velmora::Context::Background(), output, root, options);
}

// 3 MiB plus 17 bytes, so the last block is partial. The bytes are derived from each index, so a
// misplaced or dropped chunk changes the content.
std::string BigData() {
  std::string s(3 * (1 << 20) + 17, '\0');
  for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>((i * 2654435761u) >> 13);
  return s;
}

// Three directories (root, sub, deep), six files and one link, with distinct modes, set-id and
// sticky bits, and times on either side of kBaseTime. Files given no time get kBaseTime.
std::shared_ptr<const Entry> SampleTree() {
  return DirOf("root",
               {FileOf("a.txt", "hello", 0644, kBaseTime + kSecond), FileOf("empty", "", 0600),
                FileOf("big", BigData(), 0640), FileOf("ro.txt", "read only", 0444),
                FileOf("tool", "#!", snapshot::kModeSetuid | snapshot::kModeSetgid | 0755),
                DirOf("sub",
                      {DirOf("deep", {FileOf("f", "x")}, 0755, kBaseTime + 7 * kSecond),
                       LinkOf("link", "../a.txt", kBaseTime + 9 * kSecond)},
                      snapshot::kModeSticky | 0700, kBaseTime + 5 * kSecond)},
               0750, kBaseTime - 3 * kSecond);
}
constexpr int kSampleFiles = 6;
// The six files' sizes: 5 for hello, the big data, 9 for read only, 2 for the script header and 1
// for f; the empty file adds 0.
const int64_t kSampleBytes = 5 + 3 * (1 << 20) + 17 + 9 + 2 + 1;

TEST(Restore, WritesTheTreeWithModesAndTimesOnParallelTasks) {
  TempDir tmp;
  std::string out = tmp.path() + "/out";
  Options options = SystemOptions(true);
  std::mutex mu;
  Stats last;
  int reports = 0;
  // Reports may come from any task, so the callback locks before copying.
  options.progress_callback = [&](const Stats& s) {
    std::lock_guard lock(mu);
    last = s;
    reports++;
  };
  Result<Stats> stats = Restore(SampleTree(), SystemOutput(out, true), options);
  ASSERT_TRUE(stats.ok()) << stats.error().text();

  EXPECT_EQ(ReadAll(out + "/a.txt"), "hello");
  EXPECT_EQ(ReadAll(out + "/big"), BigData());
  EXPECT_EQ(Lstat(out + "/empty").st_size, 0);
  EXPECT_EQ(ReadAll(out + "/sub/deep/f"), "x");
  EXPECT_EQ(fs::read_symlink(out + "/sub/link").string(), "../a.txt");
  EXPECT_TRUE(S_ISLNK(Lstat(out + "/sub/link").st_mode));

  struct Want {
    std::string path;
    mode_t mode;
    int64_t mtime;
  };
  // The mask 07777 keeps setuid and setgid (06755) and sticky (01700) in the comparison.
  for (const Want& w : std::vector<Want>{{"", 0750, kBaseTime - 3 * kSecond},
                                         {"/a.txt", 0644, kBaseTime + kSecond},
                                         {"/empty", 0600, kBaseTime},
                                         {"/big", 0640, kBaseTime},
                                         {"/ro.txt", 0444, kBaseTime},
                                         {"/tool", 06755, kBaseTime},
                                         {"/sub", 01700, kBaseTime + 5 * kSecond},
                                         {"/sub/deep", 0755, kBaseTime + 7 * kSecond}}) {
    // Directories keep the snapshot's times although files went in later.
    EXPECT_EQ(Lstat(out + w.path).st_mode & 07777, w.mode) << w.path;
    EXPECT_EQ(Mtime(out + w.path), w.mtime) << w.path;
  }
  // The link has its own time; its target keeps its own.
  EXPECT_EQ(Mtime(out + "/sub/link"), kBaseTime + 9 * kSecond);

  EXPECT_EQ(stats->restored_file_count, kSampleFiles);
  // Three directories are restored but only two enqueued: the root is pushed as the first job, not
  // as a listed child.
  EXPECT_EQ(stats->restored_dir_count, 3);
  EXPECT_EQ(stats->restored_symlink_count, 1);
  EXPECT_EQ(stats->enqueued_file_count, kSampleFiles);
  EXPECT_EQ(stats->enqueued_dir_count, 2);
  EXPECT_EQ(stats->enqueued_symlink_count, 1);
  EXPECT_EQ(stats->restored_total_file_size, kSampleBytes);
  EXPECT_EQ(stats->enqueued_total_file_size, kSampleBytes);
  EXPECT_EQ(stats->ignored_error_count, 0);
  EXPECT_GT(reports, 0);
  // The last report already holds the final totals because Run reports once more after closing the
  // output.
  EXPECT_EQ(last.restored_total_file_size, kSampleBytes);
  EXPECT_EQ(last.restored_file_count, kSampleFiles);
}

TEST(Restore, ExistingTargetFolderFollowsOverwriteDirectories) {
  struct Case {
    std::string name;
    bool existing_file_inside;
    bool target_is_file;
    bool overwrite_directories;
    std::string error;  // "" for success
  };
  // An empty existing folder is accepted, a non-empty one only with overwrite_directories, and a
  // file in its place never.
  for (const Case& c : std::vector<Case>{
           {"empty folder", false, false, false, ""},
           {"non-empty folder", true, false, false,
            "non-empty directory already exists, not overwriting it: "},
           {"non-empty folder, overwriting", true, false, true, ""},
           {"a file", false, true, true, "already exists and it is not a directory"},
       }) {
    TempDir tmp;
    std::string out = tmp.path() + "/out";
    if (c.target_is_file) {
      WriteText(out, "x");
    } else {
      fs::create_directory(out);
      if (c.existing_file_inside) WriteText(out + "/other", "keep");
    }
    FilesystemOutputOptions fo = SystemOutput(out, false);
    fo.overwrite_directories = c.overwrite_directories;
    Options options = SystemOptions(false);
    options.ignore_errors = false;
    Result<Stats> stats = Restore(DirOf("root", {FileOf("new", "data")}), fo, options);
    if (c.error.empty()) {
      ASSERT_TRUE(stats.ok()) << c.name << ": " << stats.error().text();
      EXPECT_EQ(ReadAll(out + "/new"), "data") << c.name;
    } else {
      ASSERT_TRUE(stats.failed()) << c.name;
      EXPECT_NE(stats.error().text().find(c.error), std::string::npos) << stats.error().text();
      // The failure belongs to the root entry, so the root job's error copying prefix appears
      // under restore error.
      EXPECT_EQ(stats.error().text().rfind("restore error: error copying: ", 0), 0)
          << stats.error().text();
      // The root directory failed before its children were listed, so no file was written.
      EXPECT_FALSE(fs::exists(out + "/new")) << c.name;
    }
    if (c.existing_file_inside) {
      EXPECT_EQ(ReadAll(out + "/other"), "keep") << c.name;
    }
  }
}

TEST(Restore, IncrementalRestoreSkipsMatchingFilesOnly) {
  TempDir tmp;
  std::string out = tmp.path() + "/out";
  // The first restore fills the target so the later runs have something to compare against.
  ASSERT_TRUE(Restore(SampleTree(), SystemOutput(out, false), SystemOptions(false)).ok());

  // Over an identical earlier restore everything is skipped, even without
  // overwriting.
  Result<Stats> again = Restore(SampleTree(), SystemOutput(out, false), SystemOptions(false));
  ASSERT_TRUE(again.ok()) << again.error().text();
  EXPECT_EQ(again->skipped_count, kSampleFiles + 1);  // the link too
  EXPECT_EQ(again->skipped_total_file_size, kSampleBytes);
  EXPECT_EQ(again->restored_file_count, 0);
  EXPECT_EQ(again->ignored_error_count, 0);

  // Local copies altered in content but kept at the snapshot's size; only
  // time or size tells them apart.
  struct Case {
    std::string file;
    int64_t mtime;  // local, against the snapshot's
    std::string local;
    bool rewritten;
  };
  // Sizes are equal except for big. a.txt is 1 s newer and empty is 1.9 s older, both within the 2
  // s allowance, so they stay. f is 3 s newer, ro.txt 3 s older and big differs in size, so those
  // three are written again.
  std::vector<Case> cases = {{"a.txt", kBaseTime + 2 * kSecond, "HELLO", false},
                             {"empty", kBaseTime - 1'900'000'000, "", false},
                             {"sub/deep/f", kBaseTime + 3 * kSecond, "y", true},
                             {"ro.txt", kBaseTime - 3 * kSecond, "READ ONLY", true},
                             {"big", kBaseTime, "short", true}};
  for (const Case& c : cases) {
    std::string p = out + "/" + c.file;
    // ro.txt is 0444 after the first restore; adding owner write lets WriteText change it.
    fs::permissions(p, fs::perms::owner_write, fs::perm_options::add);
    WriteText(p, c.local);
    SetMtime(p, c.mtime);
  }
  FilesystemOutputOptions fo = SystemOutput(out, true);
  Options options = SystemOptions(true);
  // SystemOptions(true) turned incremental mode off; setting it again makes this run overwrite
  // while still skipping matching files.
  options.incremental = true;
  Result<Stats> third = Restore(SampleTree(), fo, options);
  ASSERT_TRUE(third.ok()) << third.error().text();
  EXPECT_EQ(third->restored_file_count, 3);
  // Four skips: the three untouched files and the link.
  EXPECT_EQ(third->skipped_count, kSampleFiles - 3 + 1);
  for (const Case& c : cases) {
    EXPECT_EQ(ReadAll(out + "/" + c.file) != c.local, c.rewritten) << c.file;
  }
  EXPECT_EQ(ReadAll(out + "/big"), BigData());
  // The rewritten read-only file gets the snapshot's 0444 mode back.
  EXPECT_EQ(Lstat(out + "/ro.txt").st_mode & 0777, 0444u);
}

TEST(Restore, PresentFileWithoutOverwriteFailsOrIsCounted) {
  for (bool ignore : {false, true}) {
    TempDir tmp;
    std::string out = tmp.path() + "/out";
    fs::create_directory(out);
    WriteText(out + "/present", "mine");
    FilesystemOutputOptions fo = SystemOutput(out, false);
    Options options = SystemOptions(false);
    // Not incremental, so the present file is not compared and creating it fails.
    options.incremental = false;
    options.ignore_errors = ignore;
    std::mutex mu;
    std::vector<std::string> ignored;
    // May run on any task, hence the lock.
    options.on_ignored_error = [&](std::string_view path, const Error& err) {
      std::lock_guard lock(mu);
      ignored.push_back(std::string(path) + ": " + err.text());
    };
    Result<Stats> stats =
        Restore(DirOf("root", {FileOf("present", "theirs"), FileOf("other", "o")}), fo, options);
    EXPECT_EQ(ReadAll(out + "/present"), "mine");
    if (!ignore) {
      ASSERT_TRUE(stats.failed());
      EXPECT_NE(stats.error().text().find("copy file: error creating file: unable to create \"" +
                                          out + "/present\", it already exists"),
                std::string::npos)
          << stats.error().text();
      // A restore that stopped on the error reports no ignored errors.
      EXPECT_TRUE(ignored.empty());
      continue;
    }
    ASSERT_TRUE(stats.ok()) << stats.error().text();
    EXPECT_EQ(stats->ignored_error_count, 1);
    // The reported path is relative to the restored root, so it is just the file name.
    EXPECT_EQ(ignored,
              std::vector<std::string>{"present: copy file: error creating file: unable to "
                                       "create \"" +
                                       out + "/present\", it already exists"});
    // Only other was restored; present keeps its local content either way.
    EXPECT_EQ(stats->restored_file_count, 1);
    EXPECT_EQ(ReadAll(out + "/other"), "o");
  }
}

TEST(Restore, ReadOnlyFilesAndFoldersAreRestoredReadOnlyAndCanBeRestoredOver) {
  auto tree = [](const std::string& text) {
    return DirOf("root", {DirOf("locked", {FileOf("ro.txt", text, 0444)}, 0555)});
  };
  for (bool atomic : {true, false}) {
    for (bool skip_permissions : {false, true}) {
      TempDir tmp;
      std::string out = tmp.path() + "/out";
      // Run without root's overrides, so the 0555 folder and 0444 file left by the first run bind
      // the second as they would for any user.
      AsOrdinaryUser([&] {
        FilesystemOutputOptions fo = SystemOutput(out, true);
        fo.write_files_atomically = atomic;
        Options options = SystemOptions(true);
        options.ignore_errors = false;
        ASSERT_TRUE(Restore(tree("first"), fo, options).ok());
        EXPECT_EQ(Lstat(out + "/locked/ro.txt").st_mode & 0777, 0444u);
        EXPECT_EQ(Lstat(out + "/locked").st_mode & 0777, 0555u);

        // With skip_permissions the file's mode is not checked below; the folder's 0555 is
        // expected either way.
        fo.skip_permissions = skip_permissions;
        Result<Stats> second = Restore(tree("second"), fo, options);
        ASSERT_TRUE(second.ok()) << "atomic " << atomic << ": " << second.error().text();
        EXPECT_EQ(ReadAll(out + "/locked/ro.txt"), "second");
        // Read-only again: as the snapshot says, or as the folder was.
        if (!skip_permissions) {
          EXPECT_EQ(Lstat(out + "/locked/ro.txt").st_mode & 0777, 0444u) << atomic;
        }
        EXPECT_EQ(Lstat(out + "/locked").st_mode & 0777, 0555u) << atomic;
      });
      // Gives the owner full rights on the folder again so the temporary folder can be removed.
      fs::permissions(out + "/locked", fs::perms::owner_all, fs::perm_options::add);
    }
  }
}

TEST(Restore, LinksFollowOverwriteSymlinks) {
  struct Case {
    bool existing_is_link;
    bool overwrite;
    std::string error;
  };
  // An existing link is replaced only with overwrite_symlinks; a file in the link's place is
  // refused even then.
  for (const Case& c : std::vector<Case>{{true, false, "will not overwrite existing symlink"},
                                         {true, true, ""},
                                         {false, true, "already exists and is not a symlink"}}) {
    TempDir tmp;
    std::string out = tmp.path() + "/out";
    fs::create_directory(out);
    if (c.existing_is_link) {
      fs::create_symlink("old-target", out + "/l");
    } else {
      WriteText(out + "/l", "file");
    }
    FilesystemOutputOptions fo = SystemOutput(out, false);
    fo.overwrite_symlinks = c.overwrite;
    Options options = SystemOptions(true);
    options.ignore_errors = false;
    Result<Stats> stats = Restore(DirOf("root", {LinkOf("l", "new-target")}), fo, options);
    if (c.error.empty()) {
      ASSERT_TRUE(stats.ok()) << stats.error().text();
      EXPECT_EQ(fs::read_symlink(out + "/l").string(), "new-target");
    } else {
      ASSERT_TRUE(stats.failed());
      EXPECT_NE(stats.error().text().find(c.error), std::string::npos) << stats.error().text();
    }
  }
}

// Names from a listing cannot reach outside the target or through links,
// whichever names the target accepts.
TEST(Restore, HostileNamesWriteNothingOutsideTheTargetAndAreCounted) {
  struct Case {
    NameRules rules;
    int refused;
    std::vector<std::string> written;  // below the test folder
  };
  // Written under both rules: the outside folder, the target's path and ok.
  const std::vector<std::string> kAlways = {"outside", "t", "t/out", "t/out/ok"};
  std::vector<std::string> on_linux = kAlways;
  // Linux rules accept backslashes, names like CON, trailing dots and names differing only in
  // case, so these are written too, including x's payload.
  on_linux.insert(on_linux.end(), {"t/out/..\\evil", "t/out/CON", "t/out/x.", "t/out/X", "t/out/x",
                                   "t/out/x/payload"});
  // Windows rules refuse 7: both evil names, a/b, CON, x. and the case pair X and x. Linux rules
  // refuse only ../evil and a/b.
  for (const Case& c :
       std::vector<Case>{{{.windows_names = true, .case_insensitive = true}, 7, kAlways},
                         {{.windows_names = false, .case_insensitive = false}, 2, on_linux}}) {
    SCOPED_TRACE(c.rules.windows_names ? "Windows rules" : "Linux rules");
    TempDir tmp;
    std::string out = tmp.path() + "/t/out";
    std::string outside = tmp.path() + "/outside";
    fs::create_directories(outside);
    auto tree = DirOf("root", {
                                  FileOf("..\\evil", "e"),
                                  FileOf("../evil", "e"),
                                  FileOf("a/b", "e"),
                                  FileOf("CON", "e"),
                                  FileOf("x.", "e"),
                                  LinkOf("X", outside),
                                  DirOf("x", {FileOf("payload", "e")}),
                                  FileOf("ok", "fine"),
                              });
    FilesystemOutputOptions fo = SystemOutput(out, true);
    fo.name_rules = c.rules;
    Result<Stats> stats = Restore(tree, fo, SystemOptions(true));
    ASSERT_TRUE(stats.ok()) << stats.error().text();
    EXPECT_EQ(stats->ignored_error_count, c.refused);
    // The link X points to outside, yet nothing may land there, whether through the link or by
    // path.
    EXPECT_TRUE(fs::is_empty(outside));
    std::vector<std::string> written;
    // The recursive iterator does not enter links, so X is listed as one entry only.
    for (const auto& e : fs::recursive_directory_iterator(tmp.path())) {
      written.push_back(e.path().lexically_relative(tmp.path()).string());
    }
    std::sort(written.begin(), written.end());
    std::vector<std::string> want = c.written;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(written, want);

    // Without ignoring errors the first bad name ends the restore.
    Options strict = SystemOptions(true);
    strict.ignore_errors = false;
    // The same tree into the already written target; the first refused name ends the restore with
    // the invalid-name error.
    Result<Stats> failed = Restore(tree, fo, strict);
    ASSERT_TRUE(failed.failed());
    EXPECT_TRUE(failed.error().Is(kInvalidEntryName)) << failed.error().text();
    EXPECT_TRUE(fs::is_empty(outside));
  }
}

// Paths given to the output directly are held to the same rules, and links
// already in the target are never followed.
TEST(FilesystemOutput, NeverWritesThroughLinksOrOutsideTheTarget) {
  TempDir tmp;
  std::string out = tmp.path() + "/out";
  std::string outside = tmp.path() + "/outside";
  fs::create_directories(out);
  fs::create_directories(outside);
  fs::create_directory_symlink(outside, out + "/link");
  fs::create_directories(out + "/real");
  fs::create_directory_symlink(outside, out + "/real/inner");
  FilesystemOutputOptions fo = SystemOutput(out, true);
  fo.write_files_atomically = false;
  FilesystemOutput output(fo);
  auto file = FileOf("f", "data");
  auto dir = DirOf("d", {});
  auto link = LinkOf("l", "anything");
  const auto ctx = velmora::Context::Background();
  const auto& as_file = static_cast<const File&>(*file);
  const auto& as_dir = static_cast<const Directory&>(*dir);
  const auto& as_link = static_cast<const Symlink&>(*link);
  // Each path leaves the target, goes through a link or is not in plain form (absolute, doubled
  // slash, leading dot), and every operation must refuse it.
  for (std::string path :
       {"../outside/f", "real/../../outside/f", "/f", "link/f", "real/inner/f", "real//f", "./f"}) {
    EXPECT_TRUE(output.WriteFile(ctx, path, as_file, {}).failed()) << path;
    EXPECT_TRUE(output.BeginDirectory(ctx, path, as_dir).failed()) << path;
    EXPECT_TRUE(output.CreateSymlink(ctx, path, as_link).failed()) << path;
    EXPECT_FALSE(output.FileExists(path, as_file)) << path;
  }
  // A link where a directory or file is to go is not entered or written
  // through; a file replaces it.
  EXPECT_TRUE(output.BeginDirectory(ctx, "link", as_dir).failed());
  // Writing a file at real/inner replaces the link there with a regular file instead of writing
  // into outside.
  ASSERT_TRUE(output.WriteFile(ctx, "real/inner", as_file, {}).ok());
  EXPECT_FALSE(fs::is_symlink(out + "/real/inner"));
  EXPECT_TRUE(fs::is_empty(outside));
}

TEST(FilesystemOutput, SizesFilesFromTheirDataNotTheListing) {
  struct Case {
    std::string name;
    std::string data;
    int64_t listed_size;
  };
  for (bool atomic : {true, false}) {
    TempDir tmp;
    std::string out = tmp.path() + "/out";
    fs::create_directories(out);
    FilesystemOutputOptions fo = SystemOutput(out, true);
    fo.write_files_atomically = atomic;
    FilesystemOutput output(fo);
    // Listed sizes are far off the data in both directions: 100000 bytes listed as 10, and 5 bytes
    // listed as 1 TiB (1 << 40).
    for (const Case& c : std::vector<Case>{{"claims-less", std::string(100'000, 'a'), 10},
                                           {"claims-more", "12345", int64_t{1} << 40}}) {
      auto file = FileOf(c.name, c.data, 0644, kBaseTime, c.listed_size);
      ASSERT_TRUE(output
                      .WriteFile(velmora::Context::Background(), c.name,
                                 static_cast<const File&>(*file), {})
                      .ok());
      struct stat st = Lstat(out + "/" + c.name);
      EXPECT_EQ(st.st_size, static_cast<off_t>(c.data.size())) << c.name;
      // Less than 1 MiB of blocks shows that the 1 TiB listing was not allocated.
      EXPECT_LT(st.st_blocks * 512, 1 << 20) << c.name;
      EXPECT_EQ(ReadAll(out + "/" + c.name), c.data);
    }
    // Data that ends before its own length is an error, not a zero tail.
    auto short_file =
        std::make_shared<MemoryFile>(Info("s", EntryType::kFile, 0644, 10, kBaseTime), "abc", 10);
    Error err = output.WriteFile(velmora::Context::Background(), "s", *short_file, {});
    EXPECT_NE(err.text().find("data ended after 3 of 10 bytes"), std::string::npos) << err.text();
    // With atomic writes the failed file leaves nothing behind, not even a temporary name; only
    // the two good files remain.
    if (atomic) {
      std::vector<std::string> left;
      for (const auto& e : fs::directory_iterator(out)) left.push_back(e.path().filename());
      std::sort(left.begin(), left.end());
      EXPECT_EQ(left, (std::vector<std::string>{"claims-less", "claims-more"}));
    }
  }
}

TEST(FilesystemOutput, SparseFilesKeepTheirHoles) {
  TempDir tmp;
  std::string out = tmp.path() + "/out";
  fs::create_directories(out);
  // 4 bytes, then 8 MiB of zeros, then 4 bytes; written sparse, it must take well under 4 MiB of
  // blocks.
  std::string data = "head" + std::string(8 << 20, '\0') + "tail";
  FilesystemOutputOptions fo = SystemOutput(out, true);
  fo.write_sparse_files = true;
  FilesystemOutput output(fo);
  auto file = FileOf("sparse", data);
  ASSERT_TRUE(
      output
          .WriteFile(velmora::Context::Background(), "sparse", static_cast<const File&>(*file), {})
          .ok());
  EXPECT_EQ(ReadAll(out + "/sparse"), data);
  EXPECT_LT(Lstat(out + "/sparse").st_blocks * 512, 4 << 20);
}

// On by default: a large file holding a few bytes spread over it takes a
// few blocks on the target, whatever chunks its data arrives in.
TEST(FilesystemOutput, SparseByDefaultBlockByBlock) {
  TempDir tmp;
  std::string out = tmp.path() + "/out";
  fs::create_directories(out);
  std::string data(64 << 20, '\0');
  // Four single bytes: the first, one just past 3 MiB, the last byte of a 4096-byte block past 40
  // MiB, and the very last. At most 64 KiB of blocks may be allocated for all of them.
  for (size_t at : {size_t{0}, size_t{(3 << 20) + 5}, size_t{(40 << 20) + 4095}, data.size() - 1}) {
    data[at] = 'x';
  }
  FilesystemOutput output(SystemOutput(out, true));
  auto file = FileOf("image", data);
  ASSERT_TRUE(
      output.WriteFile(velmora::Context::Background(), "image", static_cast<const File&>(*file), {})
          .ok());
  EXPECT_EQ(ReadAll(out + "/image"), data);
  EXPECT_LE(Lstat(out + "/image").st_blocks * 512, 64 << 10);
}

TEST(Restore, SingleFileRootAndUnknownEntries) {
  TempDir tmp;
  // A file root is written to the target path itself, not inside it.
  std::string out = tmp.path() + "/restored.txt";
  Result<Stats> stats =
      Restore(FileOf("whatever", "one file", 0600), SystemOutput(out, true), SystemOptions(true));
  ASSERT_TRUE(stats.ok()) << stats.error().text();
  EXPECT_EQ(ReadAll(out), "one file");

  // An entry of unknown type with type text c is refused as one ignored error, while its sibling
  // is still restored.
  EntryInfo odd = Info("dev", EntryType::kUnknown, 0, 0, kBaseTime);
  odd.type_text = "c";
  std::string dir = tmp.path() + "/d";
  stats = Restore(DirOf("root", {std::make_shared<Entry>(odd), FileOf("f", "f")}),
                  SystemOutput(dir, true), SystemOptions(true));
  ASSERT_TRUE(stats.ok()) << stats.error().text();
  EXPECT_EQ(stats->ignored_error_count, 1);
  EXPECT_EQ(ReadAll(dir + "/f"), "f");
}

TEST(Restore, CancelledRestoreWritesNothingAndFails) {
  TempDir tmp;
  std::string out = tmp.path() + "/out";
  auto [ctx, cancel] = velmora::Context::Background().WithCancel();
  // Cancelled before the restore starts, so the root job does nothing and the result carries the
  // context's cancel error.
  cancel();
  FilesystemOutput output(SystemOutput(out, true));
  Result<Stats> stats = RestoreEntry(ctx, output, SampleTree(), SystemOptions(true));
  ASSERT_TRUE(stats.failed());
  EXPECT_TRUE(stats.error().Is(velmora::kCanceled));
  // The output path is not even created.
  EXPECT_FALSE(fs::exists(out));
}

// The full-target test runs again in mount and user namespaces of its own,
// where it mounts a 1 MiB tmpfs on the folder this variable names. The
// mount is seen by that process alone and ends with it.
constexpr const char* kFullTargetEnv = "TAVRO_RESTORE_TEST_FULL_TARGET";

void RestoreOntoFullTarget(const std::string& mount) {
  // Mounting needs root within the namespace; where it fails the test is skipped, which the parent
  // run sees in the report.
  if (::mount("tmpfs", mount.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=1m") != 0) {
    GTEST_SKIP() << "cannot mount a tmpfs on " << mount << ": " << std::strerror(errno);
  }
  // Three files of 100000 bytes fit in 1 MiB; big, at over 3 MiB, never does.
  const std::string small(100'000, 's');
  auto tree = DirOf("root", {FileOf("big", BigData()), FileOf("a", small),
                             DirOf("sub", {FileOf("b", small), FileOf("c", small)})});
  const std::vector<std::string> smalls = {"a", "sub/b", "sub/c"};
  // What is left is whole, under its own name: no part of "big", no
  // temporary file.
  auto expect_only_whole_files = [&](const std::string& out) {
    for (const auto& e : fs::recursive_directory_iterator(out)) {
      if (e.is_directory()) continue;
      std::string path = e.path().lexically_relative(out);
      EXPECT_NE(std::find(smalls.begin(), smalls.end(), path), smalls.end()) << path;
      EXPECT_TRUE(ReadAll(e.path()) == small) << path;  // without printing megabytes
    }
  };
  // One task: the small files always fit beside each other and never
  // beside a part of "big", so which entries fail does not depend on order.
  Options options = SystemOptions(true);
  options.parallel = 1;

  const std::string strict_out = mount + "/strict";
  options.ignore_errors = false;
  Result<Stats> failed = Restore(tree, SystemOutput(strict_out, true), options);
  ASSERT_TRUE(failed.failed());
  // big fails as a child, so its error carries only the restore error prefix, not the root's error
  // copying.
  EXPECT_TRUE(failed.error().Is(kNoSpace)) << failed.error().text();
  EXPECT_EQ(failed.error().text(),
            "restore error: copy file: error creating file: cannot write data to file \"" +
                strict_out + "/big\": write: " + std::strerror(ENOSPC));
  // The strict run may stop before some small files, but whatever was written is whole.
  expect_only_whole_files(strict_out);
  fs::remove_all(strict_out);

  const std::string out = mount + "/lenient";
  options.ignore_errors = true;
  Result<Stats> stats = Restore(tree, SystemOutput(out, true), options);
  ASSERT_TRUE(stats.ok()) << stats.error().text();
  // Had the part of "big" stayed, the files after it would not fit either.
  EXPECT_EQ(stats->ignored_error_count, 1);
  // a and the two files in sub.
  EXPECT_EQ(stats->restored_file_count, 3);
  for (const std::string& path : smalls) EXPECT_TRUE(ReadAll(out + "/" + path) == small) << path;
  expect_only_whole_files(out);
}

TEST(Restore, FullTargetFailsWithoutLeavingPartsOfFiles) {
  // Set only in the child run, which does the actual work and returns.
  if (const char* mount = std::getenv(kFullTargetEnv)) {
    RestoreOntoFullTarget(mount);
    return;
  }
  auto exe = velmora::platform::ExecutablePath();
  ASSERT_TRUE(exe.ok()) << exe.error().text();
  const ::testing::TestInfo* me = ::testing::UnitTest::GetInstance()->current_test_info();
  TempDir tmp;
  const std::string mount = tmp.path() + "/full";
  const std::string report = tmp.path() + "/report.xml";
  const std::string output = tmp.path() + "/output";
  fs::create_directory(mount);
  // unshare -r maps this user to root in a new user namespace, where a
  // tmpfs may be mounted with or without root outside.
  std::string command = std::string(kFullTargetEnv) + "='" + mount + "' unshare -rm -- '" + *exe +
                        "' --gtest_filter='" + me->test_suite_name() + "." + me->name() +
                        "' --gtest_output=xml:'" + report + "' >'" + output + "' 2>&1";
  // The child runs only this test, with its output and XML report sent to files so the parent can
  // tell a refusal, a skip and a failure apart.
  int status = std::system(command.c_str());
  const std::string log = ReadAll(output);
  const std::string xml = ReadAll(report);
  // The test never started: unshare itself was refused.
  if (log.find("[ RUN      ] " + std::string(me->test_suite_name())) == std::string::npos) {
    GTEST_SKIP() << "cannot run in namespaces of its own (status " << status << "): " << log;
  }
  // The child skipped, for example because the tmpfs mount was refused, so the parent skips too.
  if (xml.find("<skipped") != std::string::npos) GTEST_SKIP() << log;
  EXPECT_NE(xml.find("<testcase"), std::string::npos)
      << "no report, status " << status << ": " << log;
  // Any failure in the child fails this test, and the child's log is shown.
  EXPECT_EQ(xml.find("<failure"), std::string::npos) << log;
  EXPECT_EQ(status, 0) << log;
}

}  // namespace
}  // namespace tavro::restore
