// Round-trips files through `tavro blob` against s3rver and the file-system
// store, byte for byte.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "tavro/blob/s3/s3rver_harness.h"

namespace {

namespace fs = std::filesystem;

std::string Tavro() { return std::string(VELMORA_BINARY_DIR) + "/tavro"; }

int Shell(const std::string& cmd) {
  int rc = std::system(cmd.c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class BlobCliTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    dir_ = fs::temp_directory_path() / ("tavro-cli-" + std::to_string(rd()) + std::to_string(rd()));
    fs::create_directories(dir_);
    std::mt19937 gen(42);
    sizes_ = {{"zero", 0}, {"one", 1}, {"large", 100 << 20}};
    for (const auto& [name, size] : sizes_) {
      std::string data(size, '\0');
      for (auto& c : data) c = static_cast<char>(gen());
      std::ofstream(dir_ / name, std::ios::binary) << data;
    }
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  void RoundTrip(const std::string& flags) {
    for (const auto& [name, size] : sizes_) {
      std::string id = "blob-" + name;
      ASSERT_EQ(Shell(Tavro() + " blob put " + id + " " + (dir_ / name).string() + " " + flags), 0)
          << name;
      fs::path out = dir_ / (name + ".out");
      ASSERT_EQ(Shell(Tavro() + " blob get " + id + " " + flags + " > " + out.string()), 0) << name;
      EXPECT_TRUE(Slurp(out) == Slurp(dir_ / name)) << name << " differs";
      fs::path stat = dir_ / "stat.txt";
      ASSERT_EQ(Shell(Tavro() + " blob stat " + id + " " + flags + " > " + stat.string()), 0);
      EXPECT_EQ(Slurp(stat).substr(0, id.size() + std::to_string(size).size() + 2),
                id + " " + std::to_string(size) + " ");
    }
    fs::path part = dir_ / "part.out";
    ASSERT_EQ(Shell(Tavro() + " blob get blob-large --offset 1000 --length 77 " + flags + " > " +
                    part.string()),
              0);
    EXPECT_EQ(Slurp(part), Slurp(dir_ / "large").substr(1000, 77));
    fs::path ls = dir_ / "ls.txt";
    ASSERT_EQ(Shell(Tavro() + " blob ls blob- " + flags + " > " + ls.string()), 0);
    std::string listing = Slurp(ls);
    EXPECT_EQ(std::count(listing.begin(), listing.end(), '\n'), 3) << listing;
    EXPECT_NE(listing.find("blob-one 1 "), std::string::npos) << listing;
    for (const auto& [name, size] : sizes_) {
      ASSERT_EQ(Shell(Tavro() + " blob rm blob-" + name + " " + flags), 0);
    }
    fs::path err = dir_ / "err.txt";
    EXPECT_EQ(Shell(Tavro() + " blob stat blob-one " + flags + " 2> " + err.string()), 1);
    std::string text = Slurp(err);
    EXPECT_NE(text.find("BLOB not found"), std::string::npos) << text;
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
  }

  fs::path dir_;
  std::vector<std::pair<std::string, size_t>> sizes_;
};

TEST_F(BlobCliTest, FilesystemStore) {
  RoundTrip("--storage filesystem --path " + (dir_ / "store").string());
}

TEST_F(BlobCliTest, S3Store) {
  std::string why;
  auto server = tavro::blob::s3::testing::S3rver::Start(VELMORA_SOURCE_DIR, &why);
  if (!server) GTEST_SKIP() << why;
  setenv("TAVRO_S3_SECRET_KEY", "S3RVER", 1);
  RoundTrip("--storage s3 --no-tls --endpoint " + server->endpoint() + " --bucket " +
            server->bucket() + " --prefix cli/ --access-key S3RVER");
}

TEST_F(BlobCliTest, UsageErrors) {
  EXPECT_EQ(Shell(Tavro() + " > /dev/null 2>&1"), 2);
  EXPECT_EQ(Shell(Tavro() + " --help > /dev/null"), 0);
  EXPECT_EQ(Shell(Tavro() + " blob --help > /dev/null"), 0);
  EXPECT_EQ(Shell(Tavro() + " blob put onlyid --storage filesystem --path /tmp/x 2> /dev/null"), 2);
  EXPECT_EQ(Shell(Tavro() + " blob ls --storage floppy 2> /dev/null"), 2);
  EXPECT_EQ(Shell(Tavro() + " blob ls --bogus 1 2> /dev/null"), 2);
  unsetenv("TAVRO_S3_SECRET_KEY");
  EXPECT_EQ(
      Shell(Tavro() + " blob ls --storage s3 --endpoint h --bucket b --access-key a 2> /dev/null"),
      2);
}

}  // namespace
