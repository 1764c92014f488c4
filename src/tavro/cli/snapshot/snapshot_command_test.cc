// tavro snapshot create|ls and tavro restore, each step a fresh process.
#include <unistd.h>

#include <fstream>

#include "tavro/cli/cli_testing.h"

namespace tavro::cli {
namespace {

namespace fs = std::filesystem;

void Write(const fs::path& p, const std::string& data) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << data;
}

std::string Read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class SnapshotCommandTest : public testing::CliTest {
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

  testing::Outcome Run(std::vector<std::string> args) {
    args.insert(args.begin() + 1, {"--config-file", config_});
    return Tavro(args, env_);
  }

  std::map<std::string, std::string> env_;
  std::string config_;
};

TEST_F(SnapshotCommandTest, BackUpListAndRestore) {
  const fs::path src = dir_ / "source";
  Write(src / "a.txt", "first version");
  Write(src / "docs/deep/b.bin", std::string(300000, 'b'));
  ASSERT_EQ(::symlink("docs/deep/b.bin", (src / "link").c_str()), 0);

  auto first = Run({"snapshot", "create", src.string()});
  ASSERT_EQ(first.status, 0) << first.err;
  const std::string id1 = first.out.substr(0, first.out.find('\n'));
  ASSERT_EQ(id1.size(), 32u) << first.out;
  EXPECT_TRUE(Contains(first.err, "2 files (0 unchanged)")) << first.err;

  Write(src / "a.txt", "second version, longer");
  auto second = Run({"snapshot", "create", src.string()});
  ASSERT_EQ(second.status, 0) << second.err;
  EXPECT_TRUE(Contains(second.err, "2 files (1 unchanged)")) << second.err;

  auto ls = Run({"snapshot", "ls"});
  ASSERT_EQ(ls.status, 0) << ls.err;
  EXPECT_TRUE(Contains(ls.out, src.string())) << ls.out;
  EXPECT_TRUE(Contains(ls.out, id1)) << ls.out;
  EXPECT_TRUE(Contains(ls.out, "2 files, 3 folders")) << ls.out;

  // The first snapshot comes back as it was, link included.
  const fs::path out = dir_ / "restored";
  auto restored = Run({"restore", id1, out.string()});
  ASSERT_EQ(restored.status, 0) << restored.err;
  EXPECT_EQ(Read(out / "a.txt"), "first version");
  EXPECT_EQ(Read(out / "docs/deep/b.bin"), std::string(300000, 'b'));
  EXPECT_EQ(fs::read_symlink(out / "link"), "docs/deep/b.bin");

  // One folder of it; existing files are kept unless asked.
  auto part = Run({"restore", id1 + "/docs", (dir_ / "part").string()});
  ASSERT_EQ(part.status, 0) << part.err;
  EXPECT_TRUE(fs::exists(dir_ / "part/deep/b.bin"));
  auto again = Run({"restore", id1, out.string()});
  EXPECT_EQ(again.status, 1);
  EXPECT_TRUE(Contains(again.err, "already exists")) << again.err;
  auto incremental = Run({"restore", id1, out.string(), "--incremental"});
  EXPECT_EQ(incremental.status, 0) << incremental.err;
  EXPECT_TRUE(Contains(incremental.err, "3 left as they were")) << incremental.err;
}

TEST_F(SnapshotCommandTest, ClearErrors) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string message;
  };
  const fs::path missing = dir_ / "missing";
  for (const Case& c : std::vector<Case>{
           {{"snapshot", "create", missing.string()}, 1, "does not exist"},
           {{"restore", "0123456789abcdef0123456789abcdef", (dir_ / "o").string()},
            1,
            "snapshot \"0123456789abcdef0123456789abcdef\""},
           {{"snapshot", "create"}, 2, "missing PATH"},
           {{"snapshot", "frobnicate"}, 2, "unknown subcommand"},
           {{"restore", "only-one"}, 2, "expected SNAPSHOT-ID"},
       }) {
    auto r = Run(c.args);
    EXPECT_EQ(r.status, c.status) << c.args[1] << " " << r.err;
    EXPECT_TRUE(Contains(r.err, c.message)) << r.err;
  }
  Write(dir_ / "src/x", "x");
  auto made = Run({"snapshot", "create", (dir_ / "src").string()});
  ASSERT_EQ(made.status, 0);
  std::string id = made.out.substr(0, 32);
  auto bad_path = Run({"restore", id + "/nope", (dir_ / "o").string()});
  EXPECT_EQ(bad_path.status, 1);
  EXPECT_TRUE(Contains(bad_path.err, "is not in snapshot")) << bad_path.err;
}

}  // namespace
}  // namespace tavro::cli
