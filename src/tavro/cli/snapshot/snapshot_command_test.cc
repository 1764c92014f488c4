// tavro snapshot create|ls and tavro restore, each step a fresh process.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/json.h"
#include "tavro/cli/cli_testing.h"

namespace tavro::cli {
namespace {

namespace fs = std::filesystem;

using testing::ReadWholeFile;
using testing::WriteFile;

// Tests drive the commands through the fixture's Run, checking exit status, stdout and stderr;
// Snapshot(path) returns the ID of a new snapshot of path.
class SnapshotCommandTest : public testing::RepoCliTest {};

TEST_F(SnapshotCommandTest, BackUpListAndRestore) {
  const fs::path src = dir_ / "source";
  WriteFile(src / "a.txt", "first version");
  WriteFile(src / "docs/deep/b.bin", std::string(300000, 'b'));
  // A relative link, so the restore must bring back the link text itself, checked with
  // read_symlink below.
  ASSERT_EQ(::symlink("docs/deep/b.bin", (src / "link").c_str()), 0);

  auto first = Run({"snapshot", "create", src.string()});
  ASSERT_EQ(first.status, 0) << first.err;
  // Create prints the new ID as the first stdout line, and IDs are 32 characters.
  const std::string id1 = first.out.substr(0, first.out.find('\n'));
  ASSERT_EQ(id1.size(), 32u) << first.out;
  // The link is not a file, so there are two files: a.txt and b.bin.
  EXPECT_TRUE(Contains(first.err, "2 files (0 unchanged)")) << first.err;

  WriteFile(src / "a.txt", "second version, longer");
  auto second = Run({"snapshot", "create", src.string()});
  ASSERT_EQ(second.status, 0) << second.err;
  // Only a.txt changed, so b.bin counts as unchanged and is not read again.
  EXPECT_TRUE(Contains(second.err, "2 files (1 unchanged)")) << second.err;

  auto ls = Run({"snapshot", "ls"});
  ASSERT_EQ(ls.status, 0) << ls.err;
  EXPECT_TRUE(Contains(ls.out, src.string())) << ls.out;
  EXPECT_TRUE(Contains(ls.out, id1)) << ls.out;
  // Three folders: the source itself, docs and docs/deep.
  EXPECT_TRUE(Contains(ls.out, "2 files, 3 folders")) << ls.out;

  // The first snapshot comes back as it was, link included.
  const fs::path out = dir_ / "restored";
  auto restored = Run({"restore", id1, out.string()});
  ASSERT_EQ(restored.status, 0) << restored.err;
  EXPECT_EQ(ReadWholeFile(out / "a.txt"), "first version");
  EXPECT_EQ(ReadWholeFile(out / "docs/deep/b.bin"), std::string(300000, 'b'));
  EXPECT_EQ(fs::read_symlink(out / "link"), "docs/deep/b.bin");

  // One folder of it; existing files are kept unless asked.
  auto part = Run({"restore", id1 + "/docs", (dir_ / "part").string()});
  ASSERT_EQ(part.status, 0) << part.err;
  // ID/docs makes docs the restored root, so its deep folder lands straight in the target.
  EXPECT_TRUE(fs::exists(dir_ / "part/deep/b.bin"));
  auto again = Run({"restore", id1, out.string()});
  // Restoring onto the first target again without --overwrite or --incremental meets entries
  // already there and fails with status 1.
  EXPECT_EQ(again.status, 1);
  // Entries are restored in parallel: the refusal names the file or the
  // link, whichever came first.
  EXPECT_TRUE(Contains(again.err, "already exists") ||
              Contains(again.err, "will not overwrite existing symlink"))
      << again.err;
  auto incremental = Run({"restore", id1, out.string(), "--incremental"});
  EXPECT_EQ(incremental.status, 0) << incremental.err;
  // Nothing in the target changed since the first restore, so --incremental leaves three entries
  // as they are and exits 0.
  EXPECT_TRUE(Contains(incremental.err, "3 left as they were")) << incremental.err;
}

// Names Linux allows: a tab, a line feed, and names of 250 and 255 bytes
// (no room beside them for a temporary name built from them) come back.
TEST_F(SnapshotCommandTest, UnusualNamesComeBack) {
  const fs::path src = dir_ / "source";
  // Names with a tab or a line feed, nested under a folder whose own name has a tab, and long
  // names close to the usual 255-byte limit.
  const std::vector<std::string> names = {"tab\there", "new\nline", "d\tir/in\nside",
                                          std::string(250, 'n'), "d\tir/" + std::string(255, 'm')};
  for (size_t i = 0; i < names.size(); ++i) WriteFile(src / names[i], "data " + std::to_string(i));
  auto made = Run({"snapshot", "create", src.string()});
  ASSERT_EQ(made.status, 0) << made.err;
  // The summary reports no errors: every one of these names could be stored.
  EXPECT_TRUE(Contains(made.err, "0 errors")) << made.err;
  const fs::path out = dir_ / "restored";
  auto restored = Run({"restore", made.out.substr(0, 32), out.string()});
  ASSERT_EQ(restored.status, 0) << restored.err;
  for (size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(ReadWholeFile(out / names[i]), "data " + std::to_string(i)) << names[i];
  }
  size_t count = 0;
  // Counting regular files checks that exactly the five files exist; a temporary file left behind
  // would raise the count.
  for (const auto& e : fs::recursive_directory_iterator(out)) count += e.is_regular_file();
  EXPECT_EQ(count, names.size());  // no temporary file left
}

// A file dated 2400 (ext4 holds times to 2446) keeps its time through
// backup, listing and restore; 64-bit nanoseconds would have made it 1861.
TEST_F(SnapshotCommandTest, FileFromTheYear2400KeepsItsTime) {
  const fs::path src = dir_ / "source";
  WriteFile(src / "future.txt", "from the future");
  constexpr time_t k2400 = 13569465600;  // 2400-01-01T00:00:00Z
  // Access and modification time alike, half a second past the start of 2400.
  struct timespec times[2] = {{k2400, 500000000}, {k2400, 500000000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (src / "future.txt").c_str(), times, 0), 0);
  struct stat st {};
  ASSERT_EQ(::stat((src / "future.txt").c_str(), &st), 0);
  // Skipped where the file system stored some other time.
  if (st.st_mtim.tv_sec != k2400) GTEST_SKIP() << "this file system cannot hold the year 2400";
  auto made = Run({"snapshot", "create", src.string()});
  ASSERT_EQ(made.status, 0) << made.err;
  const std::string id = made.out.substr(0, 32);
  // The top-level ls lists a snapshot's entries; with --json the first line is the one file's
  // entry.
  auto listed = Run({"ls", id, "--json"});
  ASSERT_EQ(listed.status, 0) << listed.err;
  auto entry = velmora::ParseJson(listed.out.substr(0, listed.out.find('\n')));
  ASSERT_TRUE(entry.ok()) << listed.out;
  // The half second shows as ".5" in the UTC text.
  EXPECT_EQ((*entry)["mtime"], "2400-01-01T00:00:00.5Z") << listed.out;
  auto restored = Run({"restore", id, (dir_ / "out").string()});
  ASSERT_EQ(restored.status, 0) << restored.err;
  ASSERT_EQ(::stat((dir_ / "out/future.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, k2400);
  // Nanoseconds survive the round trip, not just seconds.
  EXPECT_EQ(st.st_mtim.tv_nsec, 500000000);
}

// What a script reads: each listing's --json parsed back (one document a
// line, or one document), and the exit status of command lines a script
// may get wrong: a flag of another subcommand is a usage error.
TEST_F(SnapshotCommandTest, ScriptsGetJsonAndUsageErrors) {
  const fs::path src = dir_ / "source";
  WriteFile(src / "a", "1");
  const std::string id1 = Snapshot(src);
  WriteFile(src / "new\nline", "2");
  const std::string id2 = Snapshot(src);
  // A global policy gives policy ls something to list.
  ASSERT_EQ(Run({"policy", "set", "--global", "--keep-latest", "9"}).status, 0);
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string key;  // a key every document has; "" when not JSON
    // true: stdout holds one JSON document per line; false: stdout is a single document.
    bool lines = true;
  };
  // Status 0 cases must print JSON with the key in every document; status 2 cases are usage
  // errors, such as a flag of another subcommand or a negative --keep-latest, and only their
  // status is checked.
  for (const Case& c : std::vector<Case>{
           {{"snapshot", "ls", "--json"}, 0, "id"},
           {{"snapshot", "ls", "--json", src.string()}, 0, "startTime"},
           {{"ls", id2, "--json"}, 0, "obj"},
           {{"snapshot", "diff", id1, id2, "--json"}, 0, "change"},
           {{"manifest", "ls", "--json"}, 0, "labels"},
           {{"policy", "ls", "--json"}, 0, "policy"},
           {{"policy", "show", "--global", "--json"}, 0, "retention", false},
           {{"maintenance", "info", "--json"}, 0, "params", false},
           {{"repo", "status", "--json"}, 0, "uniqueID", false},
           {{"verify", "--json"}, 0, "objectsChecked", false},
           {{"repo", "status", "--all"}, 2, ""},
           {{"snapshot", "ls", "a", "b", "c"}, 2, ""},
           {{"snapshot", "ls", "--dry-run"}, 2, ""},
           {{"snapshot", "rm", "--json", id1}, 2, ""},
           {{"ls", id1, "--all"}, 2, ""},
           {{"ls", id1, "-l", "--json"}, 2, ""},
           {{"manifest", "show", id1, "--json"}, 2, ""},
           {{"policy", "rm", "--global", "--json"}, 2, ""},
           {{"policy", "ls", "--effective"}, 2, ""},
           {{"policy", "set", "--global", "--keep-latest", "-3"}, 2, ""},
           {{"restore", id1, (dir_ / "o").string(), "--json"}, 2, ""},
       }) {
    std::string line;
    for (const auto& a : c.args) line += a + " ";
    auto r = Run(c.args);
    EXPECT_EQ(r.status, c.status) << line << r.err;
    if (c.key.empty()) continue;
    std::vector<std::string> docs;
    if (!c.lines) {
      docs.push_back(r.out);
    } else {
      // Splits stdout at each line feed into one document per line.
      for (size_t start = 0; start < r.out.size();) {
        size_t end = r.out.find('\n', start);
        docs.push_back(r.out.substr(start, end - start));
        start = end + 1;
      }
    }
    // An empty stdout would otherwise pass the loop below without checking anything.
    EXPECT_FALSE(docs.empty()) << line;
    for (const std::string& d : docs) {
      auto j = velmora::ParseJson(d);
      ASSERT_TRUE(j.ok()) << line << ": " << d;
      EXPECT_TRUE(j->is_object() && j->contains(c.key)) << line << ": " << d;
    }
  }
  // The diff names the new file exactly, however it is spelled.
  auto diff = Run({"snapshot", "diff", id1, id2, "--json"});
  auto change = velmora::ParseJson(diff.out.substr(0, diff.out.find('\n')));
  ASSERT_TRUE(change.ok()) << diff.out;
  // JSON carries the name with its real line feed, escaped only as JSON escapes it.
  EXPECT_EQ((*change)["path"], "new\nline");
  EXPECT_EQ((*change)["change"], "added");
  // Without --json a name with a line feed stays on one line, quoted.
  auto plain = Run({"ls", id2});
  EXPECT_TRUE(Contains(plain.out, "\"new\\nline\"\n")) << plain.out;
  auto plain_diff = Run({"snapshot", "diff", id1, id2});
  // The whole plain diff is one added line, the name quoted and its line feed written as \n.
  EXPECT_EQ(plain_diff.out, "+ \"new\\nline\"\n");
}

TEST_F(SnapshotCommandTest, DiffReportsEachChangedPathOnce) {
  const fs::path src = dir_ / "source";
  WriteFile(src / "a.txt", "one");
  WriteFile(src / "keep/x.txt", "unchanged");
  WriteFile(src / "old/y.txt", "y");
  WriteFile(src / "gone.txt", "g");
  WriteFile(src / "kind", "a file that becomes a folder");
  const std::string before = Snapshot(src);
  WriteFile(src / "a.txt", "two");
  fs::remove_all(src / "old");
  fs::remove(src / "gone.txt");
  fs::remove(src / "kind");
  // kind turns from a file into a folder, which the diff reports as the file removed and the
  // folder added.
  WriteFile(src / "kind/inner", "i");
  WriteFile(src / "new/z.txt", "z");
  WriteFile(src / "new.txt", "n");
  const std::string after = Snapshot(src);

  auto diff = Run({"snapshot", "diff", before, after});
  ASSERT_EQ(diff.status, 0) << diff.err;
  // Entries come in name order with each folder's contents right after it, and folders end in '/':
  // new/ and new/z.txt come before new.txt.
  EXPECT_EQ(diff.out,
            "~ a.txt\n- gone.txt\n- kind\n+ kind/\n+ kind/inner\n+ new/\n+ new/z.txt\n"
            "+ new.txt\n- old/\n- old/y.txt\n");
  // Added: kind/, kind/inner, new/, new/z.txt, new.txt; removed: gone.txt, kind, old/, old/y.txt;
  // changed: a.txt. keep/x.txt is unchanged and not listed.
  EXPECT_TRUE(Contains(diff.err, "5 added, 4 removed, 1 changed")) << diff.err;

  auto same = Run({"snapshot", "diff", after, after});
  ASSERT_EQ(same.status, 0) << same.err;
  // Comparing a snapshot with itself prints no lines.
  EXPECT_EQ(same.out, "");
}

TEST_F(SnapshotCommandTest, RetentionExpiresAndCreateApplies) {
  const fs::path src = dir_ / "source";
  WriteFile(src / "f", "1");
  std::vector<std::string> ids;
  // ids holds the snapshots oldest first, so ids[2] is the newest.
  for (int i = 0; i < 3; ++i) ids.push_back(Snapshot(src));
  // Without a policy the defaults keep all three.
  auto kept = Run({"snapshot", "expire", "--dry-run"});
  ASSERT_EQ(kept.status, 0) << kept.err;
  EXPECT_FALSE(Contains(kept.out, "expires")) << kept.out;

  // Only the newest is kept: with the time-based rules left on, snapshots
  // taken across the turn of an hour would each keep one.
  auto set =
      Run({"policy", "set", "--path", src.string(), "--keep-latest", "1", "--keep-hourly", "0",
           "--keep-daily", "0", "--keep-weekly", "0", "--keep-monthly", "0", "--keep-annual", "0"});
  ASSERT_EQ(set.status, 0) << set.err;
  auto dry = Run({"snapshot", "expire", "--source", src.string(), "--dry-run"});
  ASSERT_EQ(dry.status, 0) << dry.err;
  // The kept snapshot shows its reason, latest-1; the other two show "expires".
  EXPECT_TRUE(Contains(dry.out, ids[2] + "  latest-1\n")) << dry.out;
  EXPECT_TRUE(Contains(dry.out, ids[1] + "  expires")) << dry.out;
  EXPECT_TRUE(Contains(dry.out, ids[0] + "  expires")) << dry.out;
  EXPECT_TRUE(Contains(dry.err, "2 of 3 snapshots expire (dry run")) << dry.err;
  // The dry run deleted nothing: the oldest is still listed.
  EXPECT_TRUE(Contains(Run({"snapshot", "ls"}).out, ids[0]));

  auto real = Run({"snapshot", "expire", "--source", src.string()});
  ASSERT_EQ(real.status, 0) << real.err;
  auto ls = Run({"snapshot", "ls"}).out;
  EXPECT_FALSE(Contains(ls, ids[0]) || Contains(ls, ids[1])) << ls;
  EXPECT_TRUE(Contains(ls, ids[2])) << ls;

  // A new snapshot makes the last one expire, and create deletes it.
  auto created = Run({"snapshot", "create", src.string()});
  ASSERT_EQ(created.status, 0) << created.err;
  // The new snapshot is now the only one kept, so create's own retention pass deletes ids[2].
  EXPECT_TRUE(Contains(created.err, "deleted 1 snapshots that retention no longer keeps"))
      << created.err;
  ls = Run({"snapshot", "ls"}).out;
  EXPECT_FALSE(Contains(ls, ids[2])) << ls;
  EXPECT_TRUE(Contains(ls, created.out.substr(0, 32))) << ls;
}

TEST_F(SnapshotCommandTest, RemoveDeletesOnlySnapshots) {
  WriteFile(dir_ / "src/x", "x");
  const std::string a = Snapshot(dir_ / "src");
  const std::string b = Snapshot(dir_ / "src");
  // Setting a policy stores a policy manifest, whose ID is the first 32 characters of the filtered
  // manifest listing.
  ASSERT_EQ(Run({"policy", "set", "--global", "--keep-daily", "9"}).status, 0);
  auto policies = Run({"manifest", "ls", "--filter", "type=policy"});
  ASSERT_EQ(policies.status, 0) << policies.err;
  const std::string policy_id = policies.out.substr(0, 32);

  // One ID that is not a snapshot refuses the whole command.
  auto refused = Run({"snapshot", "rm", a, policy_id});
  // A snapshot ID beside a policy ID: the policy is not a snapshot, so nothing is deleted and a is
  // still listed.
  EXPECT_EQ(refused.status, 1);
  EXPECT_TRUE(Contains(refused.err, "manifest is not a snapshot")) << refused.err;
  EXPECT_TRUE(Contains(Run({"snapshot", "ls"}).out, a));

  auto removed = Run({"snapshot", "rm", a});
  ASSERT_EQ(removed.status, 0) << removed.err;
  auto ls = Run({"snapshot", "ls"}).out;
  EXPECT_FALSE(Contains(ls, a)) << ls;
  EXPECT_TRUE(Contains(ls, b)) << ls;
  // The policy manifest is untouched by the rm.
  EXPECT_EQ(Run({"manifest", "ls", "--filter", "type=policy"}).out, policies.out);
}

TEST_F(SnapshotCommandTest, AKilledBackupLeavesARepositoryThatRestoresAndBacksUpAgain) {
  const fs::path src = dir_ / "source";
  // A 64 KiB buffer rewritten for each file; its bytes depend on i, so the 120 files differ from
  // each other.
  std::string block(64 << 10, '\0');
  for (int i = 0; i < 120; ++i) {
    for (size_t k = 0; k < block.size(); ++k)
      block[k] = static_cast<char>((k * 131 + i * 7) ^ (k >> 9));
    // The files are spread over seven folders, d0 to d6.
    WriteFile(src / ("d" + std::to_string(i % 7)) / ("f" + std::to_string(i)), block);
  }
  auto first = Run({"snapshot", "create", src.string()});
  ASSERT_EQ(first.status, 0) << first.err;
  const std::string id1 = first.out.substr(0, 32);
  // Change every file, then kill the next backup part way.
  for (int i = 0; i < 120; ++i) {
    // Appending 300000 bytes to every file gives the next backup enough to read that it can be
    // killed part way.
    std::ofstream(src / ("d" + std::to_string(i % 7)) / ("f" + std::to_string(i)), std::ios::app)
        << std::string(300000, 'x' + i % 3);
  }
  // Two kills at different points of a backup: the command runs in the background with the
  // fixture's password, config and cache folders, is killed with SIGKILL, then reaped by wait.
  for (int delay_ms : {150, 400}) {
    std::string cmd = "env TAVRO_PASSWORD=parola XDG_CONFIG_HOME=" + (dir_ / "config").string() +
                      " XDG_CACHE_HOME=" + (dir_ / "cache").string() + " " + binary_ +
                      " snapshot create --config-file " + config_ + " " + src.string() +
                      " >/dev/null 2>&1 & pid=$!; sleep " + std::to_string(delay_ms / 1000.0) +
                      "; kill -9 $pid; wait $pid";
    // Only that the shell ran is checked; the killed backup's own status does not matter.
    ASSERT_NE(std::system(cmd.c_str()), -1);
  }
  // The earlier snapshot restores exactly.
  auto restored = Run({"restore", id1, (dir_ / "before").string()});
  ASSERT_EQ(restored.status, 0) << restored.err;
  // Every 17th file of the first snapshot comes back at its original 64 KiB, without the appended
  // data.
  for (int i = 0; i < 120; i += 17) {
    std::string name = "d" + std::to_string(i % 7) + "/f" + std::to_string(i);
    EXPECT_EQ(ReadWholeFile(dir_ / "before" / name).size(), size_t(64 << 10)) << name;
  }
  // And the next backup succeeds and restores what is there now.
  auto next = Run({"snapshot", "create", src.string()});
  ASSERT_EQ(next.status, 0) << next.err;
  auto after = Run({"restore", next.out.substr(0, 32), (dir_ / "after").string()});
  ASSERT_EQ(after.status, 0) << after.err;
  // Every 13th file matches the source as it is now, appended data included.
  for (int i = 0; i < 120; i += 13) {
    std::string name = "d" + std::to_string(i % 7) + "/f" + std::to_string(i);
    EXPECT_EQ(ReadWholeFile(dir_ / "after" / name), ReadWholeFile(src / name)) << name;
  }
}

// Counts lines that begin with start, including a last line without a line feed: for "x: 1\ny:
// 2\nx: 3" and "x: " it gives 2.
int CountLines(const std::string& text, const std::string& start) {
  int n = 0;
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    n += text.compare(at, start.size(), start) == 0 ? 1 : 0;
    at = end + 1;
  }
  return n;
}

// A file whose place in the target is taken by a folder with something in
// it cannot be restored, even by root and with --overwrite.
TEST_F(SnapshotCommandTest, RestoreIgnoringErrorsNamesEachFailedPath) {
  const fs::path src = dir_ / "source";
  WriteFile(src / "a.txt", "a");
  WriteFile(src / "sub/b.txt", "b");
  WriteFile(src / "sub/c.txt", "c");
  const std::string id = Snapshot(src);
  const fs::path out = dir_ / "out";
  // A folder holding a file takes the place of sub/b.txt, so moving the restored file there fails
  // with EISDIR.
  WriteFile(out / "sub/b.txt/mine", "kept");

  auto r = Run({"restore", id, out.string(), "--overwrite", "--ignore-errors"});
  EXPECT_EQ(r.status, 1) << r.err;
  const std::string named = "not restored: " + (out / "sub/b.txt").string() +
                            ": copy file: error creating file: cannot move file into place \"" +
                            (out / "sub/b.txt").string() + "\": " + std::strerror(EISDIR) + "\n";
  // Two one-byte files, a.txt and sub/c.txt, and two folders, the target and sub.
  const std::string summary = "restored 2 files (2 B), 2 folders, 0 links; 0 left as they were\n";
  // The failure line, the summary and the exit message appear in that order, with nothing between
  // them.
  EXPECT_TRUE(Contains(r.err, named + summary + "tavro: 1 entries could not be restored\n"))
      << r.err;
  EXPECT_EQ(CountLines(r.err, "not restored: "), 1) << r.err;
  EXPECT_EQ(ReadWholeFile(out / "a.txt"), "a");
  EXPECT_EQ(ReadWholeFile(out / "sub/c.txt"), "c");
  // The folder in the way keeps its contents.
  EXPECT_EQ(ReadWholeFile(out / "sub/b.txt/mine"), "kept");

  // Without --ignore-errors the failure ends the restore; it is named once.
  auto strict = Run({"restore", id, out.string(), "--overwrite"});
  EXPECT_EQ(strict.status, 1) << strict.err;
  // Without --ignore-errors the restore stops at the first failure and reports it once through the
  // "tavro: restore:" message, not as a "not restored" line.
  EXPECT_EQ(CountLines(strict.err, "not restored: "), 0) << strict.err;
  EXPECT_TRUE(Contains(strict.err,
                       "tavro: restore: restore error: copy file: error creating file: "
                       "cannot move file into place"))
      << strict.err;
}

TEST_F(SnapshotCommandTest, RestoreNamesAHundredFailedPathsAndCountsTheRest) {
  const fs::path src = dir_ / "source";
  const fs::path out = dir_ / "out";
  WriteFile(src / "ok.txt", "ok");
  // 103 files, each blocked by a folder of the same name: three more than the 100 lines
  // FailureLines gives by default.
  for (int i = 0; i < 103; ++i) {
    const std::string name = "f" + std::to_string(i);
    WriteFile(src / name, "theirs");
    WriteFile(out / name / "mine", "mine");
  }
  const std::string id = Snapshot(src);
  auto r = Run({"restore", id, out.string(), "--overwrite", "--ignore-errors"});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(CountLines(r.err, "not restored: " + out.string() + "/f"), 100) << r.err;
  // The count of unnamed failures comes right before the summary, in which ok.txt is the one file
  // restored.
  EXPECT_TRUE(Contains(r.err, "\n... and 3 more\nrestored 1 files")) << r.err;
  EXPECT_TRUE(Contains(r.err, "tavro: 103 entries could not be restored")) << r.err;
  EXPECT_EQ(ReadWholeFile(out / "ok.txt"), "ok");
}

// A name that is not UTF-8 cannot be stored, and a named pipe has no data
// to back up; neither depends on permissions, which root would pass.
TEST_F(SnapshotCommandTest, CreateNamesTheEntriesItCouldNotBackUp) {
  const fs::path src = dir_ / "source";
  WriteFile(src / "a.txt", "a");
  // A lone \xff byte is not valid UTF-8.
  WriteFile(src / "bad\xff", "b");
  fs::create_directories(src / "sub");
  ASSERT_EQ(::mkfifo((src / "sub/pipe").c_str(), 0644), 0);
  const std::string bad_name = "not valid UTF-8 and cannot be stored as it is\n";

  // By default the pipe is left out without a word and the name fails.
  auto strict = Run({"snapshot", "create", src.string()});
  EXPECT_EQ(strict.status, 1) << strict.err;
  // 32 characters of ID and a line feed.
  EXPECT_EQ(strict.out.size(), 33u) << strict.out;  // the snapshot is saved all the same
  // The failure line is followed directly by the summary, which counts a.txt as the one file.
  EXPECT_TRUE(Contains(strict.err, "not backed up: " + (src / "bad\xff").string() +
                                       ": the name is " + bad_name + src.string() + ": 1 files"))
      << strict.err;
  EXPECT_EQ(CountLines(strict.err, "not backed up"), 1) << strict.err;

  // With --ignore-unknown-types false the pipe becomes an error, and --ignore-file-errors true
  // lets both errors pass with status 0, each named as "error ignored by policy".
  ASSERT_EQ(Run({"policy", "set", "--path", src.string(), "--ignore-unknown-types", "false",
                 "--ignore-file-errors", "true"})
                .status,
            0);
  auto ignored = Run({"snapshot", "create", src.string()});
  EXPECT_EQ(ignored.status, 0) << ignored.err;
  const std::string why = "not backed up (error ignored by policy): ";
  EXPECT_TRUE(Contains(ignored.err, why + (src / "bad\xff").string() + ": the name is " + bad_name))
      << ignored.err;
  EXPECT_TRUE(Contains(ignored.err,
                       why + (src / "sub/pipe").string() + ": unknown or unsupported entry type\n"))
      << ignored.err;
  EXPECT_EQ(CountLines(ignored.err, "not backed up"), 2) << ignored.err;
  // a.txt is unchanged from the earlier snapshot, so nothing is read.
  EXPECT_TRUE(Contains(ignored.err, "1 files (1 unchanged), 0 B read")) << ignored.err;

  // 100 more pipes make 102 failures with the bad name and sub/pipe: 100 are named and 2 are
  // counted.
  for (int i = 0; i < 100; ++i) {
    const fs::path pipe = src / "many" / ("p" + std::to_string(i));
    fs::create_directories(pipe.parent_path());
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0644), 0);
  }
  auto many = Run({"snapshot", "create", src.string()});
  EXPECT_EQ(many.status, 0) << many.err;
  EXPECT_EQ(CountLines(many.err, why), 100) << many.err;
  EXPECT_TRUE(Contains(many.err, "\n... and 2 more\n" + src.string() + ": 1 files")) << many.err;
}

TEST_F(SnapshotCommandTest, ClearErrors) {
  const fs::path missing = dir_ / "missing";
  // A well-formed 32-character ID that names no snapshot.
  const std::string unknown = "0123456789abcdef0123456789abcdef";
  // Each Refusal gives the arguments, the expected exit status and text stderr must contain: 2 for
  // usage errors, 1 for failures met while running.
  for (const testing::Refusal& c : std::vector<testing::Refusal>{
           {{"snapshot", "create", missing.string()}, 1, "does not exist"},
           {{"restore", unknown, (dir_ / "o").string()},
            1,
            "snapshot \"0123456789abcdef0123456789abcdef\""},
           {{"snapshot", "create"}, 2, "missing PATH"},
           {{"snapshot", "frobnicate"}, 2, "unknown subcommand"},
           {{"restore", "only-one"}, 2, "expected SNAPSHOT-ID"},
           {{"snapshot", "rm"}, 2, "missing snapshot ID"},
           {{"snapshot", "rm", unknown}, 1, "snapshot not found"},
           {{"snapshot", "diff", unknown}, 2, "expected two snapshot IDs"},
           {{"snapshot", "diff", unknown, unknown}, 1, "snapshot not found"},
           {{"snapshot", "expire", "extra"}, 2, "expire takes no arguments"},
           {{"snapshot", "expire", "--dry-run=yes"}, 2, "takes no value"},
           {{"snapshot", "ls", "a", "b", "c"}, 2, "ls takes at most one PATH"},
           {{"snapshot", "rm", "--all", unknown},
            2,
            "flag --all does not apply to \"snapshot rm\""},
           {{"snapshot", "ls", "--dry-run"}, 2, "flag --dry-run does not apply"},
           {{"snapshot", "expire", "--json"}, 2, "flag --json does not apply"},
           {{"snapshot", "diff", "--tags", "a:b", unknown, unknown},
            2,
            "flag --tags does not apply"},
       }) {
    auto r = Run(c.args);
    EXPECT_EQ(r.status, c.status) << c.args[1] << " " << r.err;
    EXPECT_TRUE(Contains(r.err, c.message)) << r.err;
  }
  WriteFile(dir_ / "src/x", "x");
  auto made = Run({"snapshot", "create", (dir_ / "src").string()});
  ASSERT_EQ(made.status, 0);
  std::string id = made.out.substr(0, 32);
  // An inner path missing from the snapshot fails with status 1.
  auto bad_path = Run({"restore", id + "/nope", (dir_ / "o").string()});
  EXPECT_EQ(bad_path.status, 1);
  EXPECT_TRUE(Contains(bad_path.err, "is not in snapshot")) << bad_path.err;
}

}  // namespace
}  // namespace tavro::cli
