// The README's first command: scripts/run.sh backs a folder up into the
// local repository, lists it, restores it into a temporary folder and
// compares; a second run reuses the repository. Runs in a private session
// with its own unlocked keyring, under a throwaway home.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

#include "testing/session_bus.h"
#include "testing/temp_dir.h"

namespace {

namespace fs = std::filesystem;
constexpr const char* kMarker = "VELMORA_RUN_SCRIPT_IN_SESSION";

struct Outcome {
  int status = -1;
  std::string out;
};

// Runs scripts/run.sh with a home of its own; output and errors together.
Outcome RunScript(const std::string& home, const std::string& folder) {
  std::string cmd =
      "cd '" VELMORA_SOURCE_DIR "' && env -u TAVRO_PASSWORD HOME='" + home + "' XDG_DATA_HOME='" +
      home + "/data' XDG_CONFIG_HOME='" + home + "/config' XDG_CACHE_HOME='" + home +
      "/cache' VELMORA_SKIP_BUILD=1 bash scripts/run.sh --no-agent '" + folder + "' 2>&1";
  Outcome r;
  FILE* p = popen(cmd.c_str(), "r");
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  int raw = pclose(p);
  r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  return r;
}

TEST(RunScript, Driver) {
  EXPECT_EQ(velmora::testing::RunSelfInSession(
                {.filter = "RunScriptTest.*", .marker = kMarker, .keyring = true}),
            "");
}

TEST(RunScriptTest, BacksUpListsRestoresAndReusesTheRepository) {
  if (!velmora::testing::InSession(kMarker)) GTEST_SKIP() << "runs inside its driver";
  if (!fs::exists(VELMORA_BINARY_DIR "/tavro")) GTEST_SKIP() << "tavro is not built";
  velmora::testing::TempDir home, data;
  const std::string folder = data.path() + "/belgeler";
  fs::create_directories(folder + "/alt");
  std::ofstream(folder + "/not.txt") << "bir not";
  std::ofstream(folder + "/alt/veri.bin") << std::string(100000, 'v');
  // Left out by the product's default ignore rules.
  std::ofstream(folder + "/alt/taslak.tmp") << "geçici";

  Outcome first = RunScript(home.path(), folder);
  ASSERT_EQ(first.status, 0) << first.out;
  EXPECT_NE(first.out.find("kept in your keyring"), std::string::npos) << first.out;
  EXPECT_NE(first.out.find("identical to " + folder), std::string::npos) << first.out;
  EXPECT_NE(first.out.find("2 files (0 unchanged)"), std::string::npos) << first.out;
  EXPECT_NE(first.out.find("but for 1 entries the ignore rules leave out"), std::string::npos)
      << first.out;
  // The default policy compresses: 100000 repeated bytes take far less.
  std::smatch m;
  ASSERT_TRUE(std::regex_search(first.out, m, std::regex(R"(([0-9.]+) (B|KiB) stored)")))
      << first.out;
  const double stored = std::stod(m[1]) * (m[2] == "KiB" ? 1024 : 1);
  EXPECT_LT(stored, 25000) << first.out;

  Outcome second = RunScript(home.path(), folder);
  ASSERT_EQ(second.status, 0) << second.out;
  EXPECT_EQ(second.out.find("kept in your keyring"), std::string::npos)
      << "the password is made once";
  EXPECT_NE(second.out.find("2 files (2 unchanged)"), std::string::npos) << second.out;
  EXPECT_NE(second.out.find("identical to " + folder), std::string::npos) << second.out;

  Outcome missing = RunScript(home.path(), data.path() + "/yok");
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.out.find("does not exist"), std::string::npos) << missing.out;
}

}  // namespace
