// Round-trips files through `tavro blob` against s3rver and the file-system
// store, byte for byte, and checks the command line's exit statuses.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>

#include "tavro/blob/s3/testing/s3rver_options.h"

namespace {

namespace fs = std::filesystem;

// Path of the tavro executable in the build directory.
std::string Tavro() { return std::string(VELMORA_BINARY_DIR) + "/tavro"; }

// Runs cmd through the shell and returns its exit code, or -1 if the shell did not exit normally.
int Shell(const std::string& cmd) {
  int rc = std::system(cmd.c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

std::string Slurp(const fs::path& p) {
  // Opening at the end lets tellg give the size; a file that fails to open gives -1, clamped to 0,
  // so the result is an empty string.
  std::ifstream in(p, std::ios::binary | std::ios::ate);
  std::string data(static_cast<size_t>(std::max<std::streamoff>(0, in.tellg())), '\0');
  in.seekg(0);
  in.read(data.data(), static_cast<std::streamsize>(data.size()));
  return data;
}

// Pseudo-random bytes, 8 at a time.
std::string RandomData(size_t n, uint64_t seed) {
  // The fixed seed makes the bytes repeat across runs; each 64-bit draw fills 8 bytes and the last
  // copy is cut to what remains, so n = 10 copies 8 bytes, then 2.
  std::mt19937_64 gen(seed);
  std::string data(n, '\0');
  for (size_t i = 0; i < n; i += 8) {
    uint64_t v = gen();
    std::memcpy(&data[i], &v, std::min<size_t>(8, n - i));
  }
  return data;
}

// The input files are made once for all tests: 0 B, 1 B and one 100 MiB
// file, large enough to cross every buffer and chunk size on both paths.
class BlobCliTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::random_device rd;
    // Two random_device values name the folder, so concurrent runs do not share inputs or stores.
    dir_ = fs::temp_directory_path() / ("tavro-cli-" + std::to_string(rd()) + std::to_string(rd()));
    fs::create_directories(dir_);
    // 100 << 20 is 104857600 bytes, that is 100 MiB, generated from seed 42.
    files_ = {{"zero", ""}, {"one", "x"}, {"large", RandomData(100 << 20, 42)}};
    for (const auto& [name, data] : files_) {
      std::ofstream(dir_ / name, std::ios::binary) << data;
    }
  }
  static void TearDownTestSuite() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
    files_.clear();
  }

  // For the storage named by flags: put, get and stat each file, then a ranged get, a prefix
  // listing, removal of all three and a stat that must now fail.
  void RoundTrip(const std::string& flags) {
    for (const auto& [name, data] : files_) {
      std::string id = "blob-" + name;
      std::string size = std::to_string(data.size());
      ASSERT_EQ(Shell(Tavro() + " blob put " + id + " " + (dir_ / name).string() + " " + flags), 0)
          << name;
      fs::path out = dir_ / (name + ".out");
      ASSERT_EQ(Shell(Tavro() + " blob get " + id + " " + flags + " > " + out.string()), 0) << name;
      EXPECT_TRUE(Slurp(out) == data) << name << " differs";
      fs::remove(out);
      fs::path stat = dir_ / "stat.txt";
      ASSERT_EQ(Shell(Tavro() + " blob stat " + id + " " + flags + " > " + stat.string()), 0);
      // stat output begins with the id, a space, the size and another space; only that prefix is
      // compared, so for blob-one that is "blob-one 1 ", 8 + 1 + 2 = 11 characters.
      EXPECT_EQ(Slurp(stat).substr(0, id.size() + size.size() + 2), id + " " + size + " ");
    }
    fs::path part = dir_ / "part.out";
    // --offset 1000 --length 77 must return bytes 1000 through 1076 of the large file.
    ASSERT_EQ(Shell(Tavro() + " blob get blob-large --offset 1000 --length 77 " + flags + " > " +
                    part.string()),
              0);
    EXPECT_EQ(Slurp(part), files_["large"].substr(1000, 77));
    fs::path ls = dir_ / "ls.txt";
    ASSERT_EQ(Shell(Tavro() + " blob ls blob- " + flags + " > " + ls.string()), 0);
    std::string listing = Slurp(ls);
    // Exactly three lines, one for each blob carrying the blob- prefix.
    EXPECT_EQ(std::count(listing.begin(), listing.end(), '\n'), 3) << listing;
    EXPECT_NE(listing.find("blob-one 1 "), std::string::npos) << listing;
    for (const auto& [name, data] : files_) {
      ASSERT_EQ(Shell(Tavro() + " blob rm blob-" + name + " " + flags), 0);
    }
    fs::path err = dir_ / "err.txt";
    // After rm, stat exits 1 and writes a single line to stderr.
    EXPECT_EQ(Shell(Tavro() + " blob stat blob-one " + flags + " 2> " + err.string()), 1);
    std::string text = Slurp(err);
    EXPECT_NE(text.find("BLOB not found"), std::string::npos) << text;
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
  }

  static fs::path dir_;
  static std::map<std::string, std::string> files_;
};
fs::path BlobCliTest::dir_;
std::map<std::string, std::string> BlobCliTest::files_;

TEST_F(BlobCliTest, FilesystemStore) {
  RoundTrip("--storage filesystem --path " + (dir_ / "store").string());
}

TEST_F(BlobCliTest, S3Store) {
  std::string why;
  // Without a running s3rver the test is skipped with the reason, not failed.
  auto server = tavro::blob::s3::testing::S3rver::Start(VELMORA_SOURCE_DIR, &why);
  if (!server) GTEST_SKIP() << why;
  // The secret key reaches tavro through TAVRO_S3_SECRET_KEY, while the access key goes on the
  // command line.
  setenv("TAVRO_S3_SECRET_KEY", "S3RVER", 1);
  RoundTrip("--storage s3 --no-tls --endpoint " + server->endpoint() + " --bucket " +
            server->bucket() + " --prefix cli/ --access-key S3RVER");
}

TEST_F(BlobCliTest, ArgumentsAfterTwoDashesAreNeverOptions) {
  const std::string fs_flags = " --storage filesystem --path " + (dir_ / "dashes").string();
  const fs::path out = dir_ / "dash.out";
  // Ids that look like options must be taken as ids after --, for put, get and rm alike.
  for (std::string id : {"-h", "--help", "--length"}) {
    ASSERT_EQ(Shell(Tavro() + " blob put" + fs_flags + " -- " + id + " " + (dir_ / "one").string()),
              0)
        << id;
    ASSERT_EQ(Shell(Tavro() + " blob get" + fs_flags + " -- " + id + " > " + out.string()), 0);
    EXPECT_EQ(Slurp(out), "x") << id;
    EXPECT_EQ(Shell(Tavro() + " blob rm" + fs_flags + " -- " + id), 0);
  }
}

TEST_F(BlobCliTest, UsageErrors) {
  // No command at all is a usage error (2), while --help at each level succeeds (0).
  EXPECT_EQ(Shell(Tavro() + " > /dev/null 2>&1"), 2);
  EXPECT_EQ(Shell(Tavro() + " --help > /dev/null"), 0);
  EXPECT_EQ(Shell(Tavro() + " blob --help > /dev/null"), 0);
  // put with an id but no file is a usage error, as are an unknown storage type and an unknown
  // flag.
  EXPECT_EQ(Shell(Tavro() + " blob put onlyid --storage filesystem --path /tmp/x 2> /dev/null"), 2);
  EXPECT_EQ(Shell(Tavro() + " blob ls --storage floppy 2> /dev/null"), 2);
  EXPECT_EQ(Shell(Tavro() + " blob ls --bogus 1 2> /dev/null"), 2);
  // Numbers out of range are usage errors, never clamped.
  const std::string fs_flags = " --storage filesystem --path " + (dir_ / "store").string();
  // Values past the signed 64-bit range (9223372036854775808 is 2^63), exponent notation and
  // negatives all exit 2.
  for (std::string range :
       {"--length 99999999999999999999", "--length 9223372036854775808",
        "--offset 99999999999999999999 --length 1", "--length 1e3", "--length -1"}) {
    EXPECT_EQ(Shell(Tavro() + " blob get blob-one " + range + fs_flags + " 2> /dev/null"), 2)
        << range;
  }
  const fs::path help = dir_ / "help.txt";
  for (std::string command : {"", " blob", " repo"}) {
    ASSERT_EQ(Shell(Tavro() + command + " --help > " + help.string()), 0);
    EXPECT_NE(Slurp(help).find("exit status: 0 done, 1 failed, 2 usage error"), std::string::npos)
        << command;
  }
  // A storage that opens but fails the operation is a failure, not a usage error.
  EXPECT_EQ(Shell(Tavro() + " blob stat no-such-blob" + fs_flags + " 2> /dev/null"), 1);
  // With TAVRO_S3_SECRET_KEY unset, even if S3Store set it earlier, the s3 storage lacks its
  // secret and the command exits 2.
  unsetenv("TAVRO_S3_SECRET_KEY");
  EXPECT_EQ(
      Shell(Tavro() + " blob ls --storage s3 --endpoint h --bucket b --access-key a 2> /dev/null"),
      2);
}

}  // namespace
