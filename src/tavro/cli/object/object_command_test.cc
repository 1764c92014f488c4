// "tavro repo connect|status|disconnect" and "tavro object put|get" end to
// end: every step a fresh process of the built command line, against the
// file-system store and against S3 (inside a private session whose keyring
// holds the S3 secret; skipped when the test server is not installed).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <random>

#include "common/json.h"
#include "common/strings.h"
#include "tavro/blob/filesystem/filesystem_storage.h"
#include "tavro/blob/s3/s3_storage.h"
#include "tavro/blob/s3/testing/s3rver_options.h"
#include "tavro/cli/cli_testing.h"
#include "tavro/format/format_blob.h"
#include "testing/session_bus.h"
#include "testing/temp_dir.h"

namespace tavro::cli {
namespace {

namespace fs = std::filesystem;
using testing::Outcome;
using velmora::Error;

// End-to-end tests that run each tavro command as its own process and check its exit status,
// stdout and stderr. RoundTrip is the shared scenario. It creates a repository with storage flags
// and connects, first with a wrong password and then the right one. It checks the status rows
// against the format blob read straight from storage, stores and reads back three objects while
// measuring pack growth, and then disconnects. The filesystem and S3 fixtures each supply their
// storage flags and a Storage opened directly for inspection. The S3 test runs only when the
// Driver test re-runs this binary inside a keyring session, recognised by this marker.
constexpr char kKeyringMarker[] = "TAVRO_CLI_IN_KEYRING_SESSION";
// 5 << 20 is 5,242,880 bytes (5 MiB), so with the FIXED-1M splitter one input spans at least five
// chunks.
constexpr size_t kFileSize = 5 << 20;
// The wrong-password checks use other values, so only this one matches the repository created with
// it.
const std::map<std::string, std::string> kPassword = {{"TAVRO_PASSWORD", "parola"}};

// Deterministic for a given seed and effectively incompressible. kFileSize is a multiple of 8, so
// the loop fills every byte; any tail shorter than 8 bytes would stay zero.
std::string RandomBytes(uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::string s(kFileSize, '\0');
  for (size_t i = 0; i + 8 <= s.size(); i += 8) {
    uint64_t v = rng();
    std::memcpy(&s[i], &v, 8);
  }
  return s;
}

// Text that compresses to a small fraction of its size.
std::string Compressible(int seed) {
  std::string s;
  for (int i = 0; s.size() < kFileSize; ++i) s += velmora::StrCat("line ", i, " of ", seed, "\n");
  s.resize(kFileSize);
  return s;
}

// "Label:   value" lines of "repo status" by label.
std::map<std::string, std::string> StatusRows(const std::string& out) {
  // The label is everything before the first ": ", and the value is the rest with its spaces
  // trimmed. Lines without ": " are skipped, and a repeated label keeps its last value.
  std::map<std::string, std::string> rows;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    size_t colon = line.find(": ");
    if (colon == std::string::npos) continue;
    rows[line.substr(0, colon)] = std::string(velmora::TrimSpace(line.substr(colon + 1)));
  }
  return rows;
}

class ObjectCommandTest : public testing::CliTest {
 protected:
  // head is taken by value so the caller's vector is extended without being modified.
  std::vector<std::string> With(std::vector<std::string> head,
                                const std::vector<std::string>& tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
  }
  std::vector<std::string> Connected(std::vector<std::string> head) {
    // Every connected command names the test's own connection file, so no default file in the
    // user's configuration folder is touched.
    return With(std::move(head), {"--config-file", config_file()});
  }
  std::string config_file() const { return (dir_ / "conn" / "repo.config").string(); }
  std::string cache_dir() const { return (dir_ / "cache").string(); }

  // Sums the lengths of the blobs whose names start with "p". Callers use only the difference
  // before and after a put. On a listing error the test fails and the partial sum is returned.
  int64_t PackBytes(blob::Storage& storage) {
    int64_t total = 0;
    Error err = storage.ListBlobs(ctx_, "p", [&](const blob::Metadata& md) {
      total += md.length;
      return Error();
    });
    EXPECT_TRUE(err.ok()) << err.text();
    return total;
  }

  std::string Write(const std::string& name, const std::string& data) {
    const std::string path = (dir_ / name).string();
    // Binary mode keeps the bytes exactly as given.
    std::ofstream(path, std::ios::binary) << data;
    return path;
  }

  // Create, connect, status, objects in and out, disconnect. `storage_env`
  // is given only to the commands that take storage flags: the others must
  // find everything through the connection.
  void RoundTrip(const std::vector<std::string>& storage_flags,
                 const std::map<std::string, std::string>& storage_env, blob::Storage& storage) {
    // std::map::insert never overwrites, so on a clash the value in storage_env wins over `more`.
    auto env = [&](const std::map<std::string, std::string>& more) {
      auto all = storage_env;
      all.insert(more.begin(), more.end());
      return all;
    };
    // Create gets the storage flags but no --config-file; only connect writes the connection file.
    ASSERT_EQ(Tavro(With({"repo", "create"}, storage_flags), env(kPassword)).status, 0);
    const std::vector<std::string> connect =
        With(Connected({"repo", "connect", "--cache-dir", cache_dir(), "--cache-size", "64",
                        "--host", "laptop", "--user", "ayse"}),
             storage_flags);

    Outcome wrong = Tavro(connect, env({{"TAVRO_PASSWORD", "yanlis"}}));
    EXPECT_EQ(wrong.status, 1);
    EXPECT_EQ(wrong.err, "tavro: invalid repository password\n");
    EXPECT_FALSE(fs::exists(config_file())) << "a refused connection leaves no file";

    Outcome connected = Tavro(connect, env(kPassword));
    ASSERT_EQ(connected.status, 0) << connected.err;
    ASSERT_TRUE(fs::exists(config_file()));
    EXPECT_FALSE(Contains(velmora::testing::ReadAll(config_file()), "secretAccessKey"))
        << "the S3 secret stays out of the file";
    // A second connect over an existing connection file is refused, even with the right password.
    Outcome again = Tavro(connect, env(kPassword));
    EXPECT_EQ(again.status, 1);
    EXPECT_TRUE(Contains(again.err, "already connected")) << again.err;

    // Only the password is passed here, not storage_env, so for S3 the secret must be recovered
    // through the connection itself.
    Outcome status = Tavro(Connected({"repo", "status"}), kPassword);
    ASSERT_EQ(status.status, 0) << status.err;
    auto rows = StatusRows(status.out);
    velmora::gather::WriteBuffer format_blob;
    // Reads the whole format blob (offset 0, length -1) directly, to learn the unique ID the
    // status must show.
    ASSERT_TRUE(storage.GetBlob(ctx_, "tavro.repository", 0, -1, &format_blob).ok());
    auto blob = format::ParseFormatBlob(format_blob.ToString());
    ASSERT_TRUE(blob.ok());
    const std::map<std::string, std::string> expected = {
        {"Connection file", config_file()},
        {"Storage", storage.DisplayName()},
        {"Unique ID", velmora::HexEncode(blob->unique_id)},
        {"Format version", "3"},
        {"Hash", "BLAKE2B-256-128"},
        {"Encryption", "AES256-GCM-HMAC-SHA256"},
        {"Error correction", "none"},
        {"Splitter", "DYNAMIC-4M-BUZHASH"},
        {"Max pack size", "20 MiB"},
        {"Index version", "2"},
        {"Epoch indexing", "enabled"},
        {"Cache directory", cache_dir()},
        {"Content cache size", "64 MiB"},
        {"Metadata cache size", "32 MiB"},
        {"Host name", "laptop"},
        {"User name", "ayse"},
        {"Read-only", "no"},
    };
    // rows[label] inserts an empty value for a missing label, so an absent row fails as a mismatch
    // against "".
    for (const auto& [label, value] : expected) EXPECT_EQ(rows[label], value) << label;
    // The "Storage connection" row holds JSON; its config must either lack the secret or leave it
    // empty.
    auto shown = velmora::ParseJson(rows["Storage connection"]);
    ASSERT_TRUE(shown.ok()) << status.out;
    const velmora::Json& config = (*shown)["config"];
    EXPECT_TRUE(!config.contains("secretAccessKey") || config["secretAccessKey"] == "")
        << "no secret in the status: " << rows["Storage connection"];

    Outcome refused = Tavro(Connected({"repo", "status"}), {{"TAVRO_PASSWORD", "yanlis"}});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err, "tavro: invalid repository password\n");

    // Each object stored by one process and read back by another.
    struct Put {
      std::string data;
      std::vector<std::string> flags;
      bool from_stdin;
      bool compressed;  // far fewer pack bytes than data bytes
    };
    // Three cases: random bytes from a file, text compressed with zstd using 1 MiB fixed chunks,
    // and the same kind of text read from stdin with no flags, which must not be compressed by
    // default.
    const std::vector<Put> puts = {
        {RandomBytes(1), {}, false, false},
        {Compressible(2), {"--compression", "zstd", "--splitter", "FIXED-1M"}, false, true},
        {Compressible(3), {}, true, false},  // nothing compresses unless asked
    };
    for (size_t i = 0; i < puts.size(); ++i) {
      const Put& p = puts[i];
      const std::string file = Write("in" + std::to_string(i), p.data);
      const int64_t packs_before = PackBytes(storage);
      Outcome put =
          p.from_stdin
              ? Tavro(With(Connected({"object", "put"}), With(p.flags, {"-"})), kPassword, file)
              : Tavro(With(Connected({"object", "put"}), With(p.flags, {file})), kPassword);
      ASSERT_EQ(put.status, 0) << put.err;
      ASSERT_FALSE(put.out.empty());
      // The output must be exactly the ID followed by one newline; the ID is everything except the
      // last character.
      const std::string id = put.out.substr(0, put.out.size() - 1);
      EXPECT_EQ(put.out, id + "\n");
      // Only the zstd case has more than two flags. Its 5 MiB input becomes several 1 MiB chunks,
      // so the ID is expected to start with "Ix".
      if (p.flags.size() > 2) {
        EXPECT_EQ(id.substr(0, 2), "Ix") << "several 1 MiB chunks";
      }
      const int64_t stored = PackBytes(storage) - packs_before;
      if (p.compressed) {
        // The limit is kFileSize / 4 = 1,310,720 bytes, and the uncompressed cases must add at
        // least the full 5,242,880.
        EXPECT_LT(stored, int64_t(kFileSize / 4)) << id;
      } else {
        EXPECT_GE(stored, int64_t(kFileSize)) << id;
      }

      Outcome got = Tavro(Connected({"object", "get", id}), kPassword);
      ASSERT_EQ(got.status, 0) << got.err;
      // EXPECT_TRUE rather than EXPECT_EQ, so a mismatch prints only the sizes and not 5 MiB of
      // data.
      EXPECT_TRUE(got.out == p.data) << "object " << id << " read back " << got.out.size()
                                     << " bytes, not the " << p.data.size() << " stored";
    }
    Outcome missing =
        Tavro(Connected({"object", "get", "0123456789abcdef0123456789abcdef"}), kPassword);
    EXPECT_EQ(missing.status, 1);
    EXPECT_TRUE(Contains(missing.err, "not found")) << missing.err;

    // Disconnect needs no password and must remove both the connection file and the cache
    // directory.
    Outcome gone = Tavro(Connected({"repo", "disconnect"}), {});
    ASSERT_EQ(gone.status, 0) << gone.err;
    EXPECT_FALSE(fs::exists(config_file()));
    EXPECT_FALSE(fs::exists(cache_dir()));
    Outcome after = Tavro(Connected({"repo", "status"}), kPassword);
    EXPECT_EQ(after.status, 1);
    EXPECT_TRUE(Contains(after.err, "not connected")) << after.err;
  }
};

TEST_F(ObjectCommandTest, FilesystemRoundTrip) {
  const std::string path = (dir_ / "repo").string();
  blob::filesystem::Options options;
  options.path = path;
  // A second handle on the same directory, used by RoundTrip to read blobs behind the command
  // line's back.
  auto storage = blob::filesystem::FilesystemStorage::New(ctx_, options, true);
  ASSERT_TRUE(storage.ok());
  RoundTrip({"--storage", "filesystem", "--path", path}, {}, **storage);
}

// A read-only connection shows as such and stores nothing.
TEST_F(ObjectCommandTest, ReadOnlyConnectionRefusesPut) {
  const std::string path = (dir_ / "repo").string();
  const std::vector<std::string> storage = {"--storage", "filesystem", "--path", path};
  ASSERT_EQ(Tavro(With({"repo", "create"}, storage), kPassword).status, 0);
  // A cache size of 0 turns caching off, which the status shows as "none (caching off)".
  Outcome connected = Tavro(
      With(Connected({"repo", "connect", "--readonly", "--cache-size", "0"}), storage), kPassword);
  ASSERT_EQ(connected.status, 0) << connected.err;
  auto rows = StatusRows(Tavro(Connected({"repo", "status"}), kPassword).out);
  EXPECT_EQ(rows["Read-only"], "yes");
  EXPECT_EQ(rows["Cache directory"], "none (caching off)");
  Outcome put = Tavro(Connected({"object", "put", Write("input", "data")}), kPassword);
  EXPECT_EQ(put.status, 1);
  EXPECT_TRUE(Contains(put.err, "the connection is read-only")) << put.err;
  // A refused put prints no object ID.
  EXPECT_EQ(put.out, "");
}

// Without a connection every command on one says so, naming the file it
// looked for: the given one or the default one in the configuration folder.
TEST_F(ObjectCommandTest, NotConnected) {
  const std::string input = Write("input", "data");
  // XDG_CONFIG_HOME points into the test directory, so the default connection file is
  // dir_/xdg/tavro/repository.config.
  const std::string xdg = (dir_ / "xdg").string();
  const std::string default_file = xdg + "/tavro/repository.config";
  const std::string given = (dir_ / "none.config").string();
  for (const std::vector<std::string>& command : std::vector<std::vector<std::string>>{
           {"repo", "status"},
           {"repo", "disconnect"},
           {"object", "put", input},
           {"object", "get", "Ix0123456789abcdef0123456789abcdef"}}) {
    // Each command is tried with an explicit --config-file that does not exist and without one, so
    // both the given path and the default path appear in the error.
    for (bool with_flag : {true, false}) {
      std::vector<std::string> args = command;
      if (with_flag) args = With(args, {"--config-file", given});
      Outcome r = Tavro(args, {{"TAVRO_PASSWORD", "x"}, {"XDG_CONFIG_HOME", xdg}});
      EXPECT_EQ(r.status, 1) << command[1];
      const std::string file = with_flag ? given : default_file;
      EXPECT_TRUE(velmora::StartsWith(r.err, "tavro: ")) << r.err;
      EXPECT_TRUE(Contains(r.err, "not connected: there is no connection file \"" + file + "\""))
          << r.err;
    }
  }
}

TEST_F(ObjectCommandTest, UsageErrors) {
  const std::string input = Write("input", "data");
  // Expected exit status: 0 for help, which prints usage on stdout; 2 for misuse, which prints
  // usage on stderr.
  struct Case {
    std::vector<std::string> args;
    int status;
  };
  // Covers an unknown subcommand, a wrong argument count, bad flag values, a malformed "IZ" ID
  // prefix, flags given to subcommands that do not take them, a cache directory with caching off,
  // and --config-file on create.
  const std::vector<Case> cases = {
      {{"object", "--help"}, 0},
      {{"object", "put", "--help"}, 0},
      {{"object"}, 2},
      {{"object", "remove", "x"}, 2},
      {{"object", "put"}, 2},
      {{"object", "put", input, input}, 2},
      {{"object", "put", "--compression", "no-such", input}, 2},
      {{"object", "put", "--splitter", "NO-SUCH", input}, 2},
      {{"object", "put", "--password", "x", input}, 2},
      {{"object", "get", "IZ0123456789abcdef0123456789abcdef"}, 2},
      {{"object", "get", "--compression", "zstd", "0123456789abcdef0123456789abcdef"}, 2},
      {{"repo", "status", "--storage", "filesystem"}, 2},
      {{"repo", "disconnect", "--cache-size", "1"}, 2},
      {{"repo", "connect", "--cache-size", "lots", "--storage", "filesystem", "--path", "x"}, 2},
      {{"repo", "connect", "--cache-size", "0", "--cache-dir", "c", "--storage", "filesystem",
        "--path", "x"},
       2},
      {{"repo", "create", "--config-file", "f", "--storage", "filesystem", "--path", "x"}, 2},
  };
  for (const Case& c : cases) {
    Outcome r = Tavro(c.args, {{"TAVRO_PASSWORD", "x"}});
    EXPECT_EQ(r.status, c.status) << velmora::StrCat(c.args[0], " ", c.args[1], ": ", r.err);
    if (c.status == 0) {
      EXPECT_TRUE(Contains(r.out, "usage: tavro " + c.args[0])) << r.out;
    } else {
      EXPECT_TRUE(Contains(r.err, "usage: tavro " + c.args[0])) << r.err;
    }
  }
}

// --- Against s3rver, with the secret key in the keyring of a private
// session.

TEST(ObjectS3Keyring, Driver) {
  // Re-runs this binary with only the ObjectS3KeyringTest tests, inside a private session that has
  // a keyring and the marker set. An empty result means the inner run passed.
  EXPECT_EQ(velmora::testing::RunSelfInSession(
                {.filter = "ObjectS3KeyringTest.*", .marker = kKeyringMarker, .keyring = true}),
            "");
}

class ObjectS3KeyringTest : public ObjectCommandTest {
 protected:
  void SetUp() override {
    // Outside the session started by Driver these tests skip, so a plain run of the binary does
    // not run them.
    if (!velmora::testing::InSession(kKeyringMarker)) GTEST_SKIP() << "runs inside its driver";
    ObjectCommandTest::SetUp();
  }
};

TEST_F(ObjectS3KeyringTest, RoundTrip) {
  std::string why;
  auto server = velmora::testing::S3rver::Start(VELMORA_SOURCE_DIR, &why);
  // why carries the reason the server could not start, which is reported in the skip message.
  if (!server) GTEST_SKIP() << why;
  auto storage =
      blob::s3::S3Storage::NewUnwrapped(ctx_, blob::s3::testing::S3rverOptions(*server, "o1/"));
  ASSERT_TRUE(storage.ok()) << storage.error().text();
  // Only the access key is given on the command line. The secret reaches only the commands that
  // take storage flags, so connect must keep it in the keyring for the later steps.
  RoundTrip({"--storage", "s3", "--endpoint", server->endpoint(), "--bucket", server->bucket(),
             "--prefix", "o1/", "--region", "us-east-1", "--access-key", "S3RVER", "--no-tls"},
            {{"TAVRO_S3_SECRET_KEY", velmora::testing::S3rver::kSecretKey}}, **storage);
}

}  // namespace
}  // namespace tavro::cli
