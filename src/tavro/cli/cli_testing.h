// Test support for the command line's tests: they run the built binary as a
// user would, each call a fresh process. Header-only.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "common/context.h"
#include "common/random.h"
#include "common/strings.h"
#include "platform/files.h"

namespace tavro::cli::testing {

struct Outcome {
  int status = -1;
  std::string out, err;
};

inline std::string ShellQuote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// One row of a table of refused command lines.
struct Refusal {
  std::vector<std::string> args;
  int status;
  std::string message;
};

class CliTest : public ::testing::Test {
 protected:
  void SetUp() override {
    binary_ = std::string(VELMORA_BINARY_DIR) + "/tavro";
    if (!std::filesystem::exists(binary_)) GTEST_SKIP() << "the tavro command line is not built";
    dir_ = std::filesystem::temp_directory_path() /
           ("tavro-cli-" + velmora::HexEncode(*velmora::RandomBytes(8)));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }

  // Runs the command line with `env` added to the environment, no terminal
  // to ask on and standard input from `stdin_file` (or empty).
  Outcome Tavro(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                const std::string& stdin_file = "/dev/null") {
    std::string cmd = "env -u TAVRO_PASSWORD -u TAVRO_NEW_PASSWORD";
    for (const auto& [k, v] : env) cmd += " " + k + "=" + ShellQuote(v);
    cmd += " setsid -w " + ShellQuote(binary_);
    for (const auto& a : args) cmd += " " + ShellQuote(a);
    const std::string err_path = (dir_ / "stderr").string();
    cmd += " <" + ShellQuote(stdin_file) + " 2>" + ShellQuote(err_path);
    Outcome r;
    FILE* p = popen(cmd.c_str(), "r");
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
    int raw = pclose(p);
    r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    r.err = velmora::platform::ReadFile(err_path).value_or("");
    return r;
  }

  static bool Contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
  }

  velmora::Context ctx_ = velmora::Context::Background();
  std::string binary_;
  std::filesystem::path dir_;
};

inline void WriteFile(const std::filesystem::path& p, const std::string& data) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << data;
}

inline std::string ReadWholeFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A fresh repository on a filesystem store, connected through its own
// connection file; Run passes that file to every command.
class RepoCliTest : public CliTest {
 protected:
  void SetUp() override {
    CliTest::SetUp();
    if (IsSkipped()) return;
    env_ = {{"TAVRO_PASSWORD", "parola"},
            {"XDG_CONFIG_HOME", (dir_ / "config").string()},
            {"XDG_CACHE_HOME", (dir_ / "cache").string()}};
    config_ = (dir_ / "repo.config").string();
    ASSERT_EQ(
        Tavro({"repo", "create", "--storage", "filesystem", "--path", (dir_ / "store").string()},
              env_)
            .status,
        0);
    auto c = Tavro({"repo", "connect", "--config-file", config_, "--storage", "filesystem",
                    "--path", (dir_ / "store").string()},
                   env_);
    ASSERT_EQ(c.status, 0) << c.err;
  }

  // `args` with --config-file after the command's name.
  Outcome Run(std::vector<std::string> args) {
    args.insert(args.begin() + 1, {"--config-file", config_});
    return Tavro(args, env_);
  }

  // Backs `path` up; the new snapshot's ID.
  std::string Snapshot(const std::filesystem::path& path) {
    auto r = Run({"snapshot", "create", path.string()});
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out.substr(0, r.out.find('\n'));
  }

  // Runs each command line; checks its exit status and that standard error
  // gives the reason.
  void ExpectRefused(const std::vector<Refusal>& refusals) {
    for (const Refusal& c : refusals) {
      auto r = Run(c.args);
      EXPECT_EQ(r.status, c.status) << c.args.back() << ": " << r.err;
      EXPECT_TRUE(Contains(r.err, c.message)) << c.args.back() << ": " << r.err;
    }
  }

  std::map<std::string, std::string> env_;
  std::string config_;
};

}  // namespace tavro::cli::testing
