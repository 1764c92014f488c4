/*
 * Tests ExecutablePath, CurrentProcessId and SpawnDetached against what the kernel reports under
 * /proc, not against the functions' own results. Slurp and ReadStat read proc files. OurZombies
 * scans every numeric /proc entry for ended children of this process. WaitFor polls, because the
 * spawned program starts asynchronously. The detached-spawn test runs /bin/sh with a script that
 * records its arguments and pid and then execs sleep, so there is a long-lived process to inspect;
 * the test must kill it at the end.
 */
#include "platform/process.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "testing/session_bus.h"

namespace velmora::platform {
namespace {

using testing::TempDir;
namespace fs = std::filesystem;

std::string Slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Fields of /proc/<pid>/stat after the command name: state, ppid, pgrp,
// session, tty_nr.
struct ProcStat {
  char state = '?';
  int ppid = 0, pgrp = 0, session = 0, tty = 0;
};
// The command name in parentheses may itself hold spaces or ')', so parsing starts after the last
// ')' and skips it and the following space. Returns false when the file could not be read (empty
// text has no ')') or a field failed to parse.
bool ReadStat(int pid, ProcStat& st) {
  std::string text = Slurp("/proc/" + std::to_string(pid) + "/stat");
  size_t close = text.rfind(')');
  if (close == std::string::npos) return false;
  std::istringstream rest(text.substr(close + 2));
  rest >> st.state >> st.ppid >> st.pgrp >> st.session >> st.tty;
  return !rest.fail();
}

// Children of this process that have ended and were not reaped.
std::vector<int> OurZombies() {
  std::vector<int> zombies;
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::string name = e.path().filename();
    // Only numeric names are processes; entries such as "self" are skipped. A process that ends
    // between listing and reading yields empty text, which ReadStat rejects.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    ProcStat st;
    if (ReadStat(std::stoi(name), st) && st.ppid == ::getpid() && st.state == 'Z') {
      zombies.push_back(std::stoi(name));
    }
  }
  return zombies;
}

// Polls up to 500 times, 10 ms apart, about five seconds in all. It returns whether cond became
// true and never fails the test itself.
bool WaitFor(const std::function<bool()>& cond) {
  for (int i = 0; i < 500; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST(Process, ExecutablePathIsThisTestBinary) {
  auto path = ExecutablePath();
  ASSERT_TRUE(path.ok()) << path.error().text();
  EXPECT_TRUE(fs::path(*path).is_absolute());
  EXPECT_TRUE(fs::equivalent(*path, "/proc/self/exe"));
  EXPECT_EQ(CurrentProcessId(), static_cast<int>(::getpid()));
}

TEST(Process, SpawnedChildIsDetachedAndLeavesNoZombie) {
  TempDir dir;
  const std::string pid_file = dir.path() + "/pid";
  const std::string args_file = dir.path() + "/args";
  // A descriptor without close-on-exec must not leak into the child.
  int leaky = ::open("/dev/zero", O_RDONLY);
  ASSERT_GE(leaky, 0);
  // Arguments reach the program verbatim, never through a shell.
  const std::vector<std::string> args = {"-c",
                                         "printf '%s\\n' \"$@\" > \"$0.args\"; echo $$ > "
                                         "\"$0.tmp\"; mv \"$0.tmp\" \"$0\"; exec sleep 30",
                                         pid_file, "two words", "$(touch injected);`id`"};
  // With -c, sh takes the argument after the script as $0, so pid_file is $0 and the last two are
  // $1 and $2. The script writes them one per line to $0.args, writes its pid to $0.tmp and
  // renames it, so the wait below never reads a half-written pid. It then execs sleep under the
  // same pid.
  Error err = SpawnDetached("/bin/sh", args);
  ::close(leaky);
  ASSERT_TRUE(err.ok()) << err.text();

  ASSERT_TRUE(WaitFor([&] { return fs::exists(pid_file); }));
  int child = std::stoi(Slurp(pid_file));
  // The pid file appears before the exec, so waiting for comm to read "sleep" makes the checks
  // below look at the final program, not the shell.
  ASSERT_TRUE(
      WaitFor([&] { return Slurp("/proc/" + std::to_string(child) + "/comm") == "sleep\n"; }));

  ProcStat st;
  ASSERT_TRUE(ReadStat(child, st));
  // The middle process has exited and been reaped, so the program's parent is some other process.
  // It is in the new session but does not lead it, and tty_nr 0 means it has no controlling
  // terminal.
  EXPECT_NE(st.ppid, ::getpid()) << "the program must not be our child";
  EXPECT_NE(st.session, static_cast<int>(::getsid(0)));
  EXPECT_NE(st.session, child) << "not a session leader, so it can never gain a terminal";
  EXPECT_EQ(st.tty, 0) << "no controlling terminal";

  // The loader opens libraries briefly after exec; an inherited descriptor
  // would stay for good.
  auto open_fds = [&] {
    std::map<std::string, std::string> fds;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(child) + "/fd", ec)) {
      fds[e.path().filename()] = fs::read_symlink(e.path(), ec).string();
    }
    return fds;
  };
  const std::map<std::string, std::string> only_null = {
      {"0", "/dev/null"}, {"1", "/dev/null"}, {"2", "/dev/null"}};
  // This wait's result is ignored; the EXPECT below reports the real descriptor set, where a
  // leaked /dev/zero would show as an extra entry.
  WaitFor([&] { return open_fds() == only_null; });
  EXPECT_EQ(open_fds(), only_null);

  // Each argument arrives as one word with its characters untouched: "two words" stays on one line
  // and the substitution syntax is not run, so no file named injected appears.
  EXPECT_EQ(Slurp(pid_file + ".args"), "two words\n$(touch injected);`id`\n");
  EXPECT_FALSE(fs::exists("injected"));
  EXPECT_TRUE(OurZombies().empty());

  ::kill(child, SIGKILL);
}

// The error text must carry both the program path and the ENOENT message. A directory also fails
// at execv, so only failed() is checked for it.
TEST(Process, ExecFailureIsReported) {
  Error err = SpawnDetached("/nonexistent/velmora-program", {"--agent"});
  ASSERT_TRUE(err.failed());
  EXPECT_NE(err.text().find("/nonexistent/velmora-program"), std::string::npos) << err.text();
  EXPECT_NE(err.text().find(std::strerror(ENOENT)), std::string::npos) << err.text();

  TempDir dir;  // a folder is not executable
  err = SpawnDetached(dir.path(), {});
  EXPECT_TRUE(err.failed());
  EXPECT_TRUE(OurZombies().empty());
}

// Each middle process is reaped before SpawnDetached returns, and /bin/true is no child of ours,
// so twenty quick runs must leave no zombie here.
TEST(Process, ManyQuickChildrenLeaveNoZombie) {
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(SpawnDetached("/bin/true", {}).ok());
  EXPECT_TRUE(OurZombies().empty());
}

}  // namespace
}  // namespace velmora::platform
