// "tavro repo" end to end: the built command line against the file-system
// store and against S3 (skipped when the test server is not installed).
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "common/base64.h"
#include "common/json.h"
#include "common/strings.h"
#include "tavro/blob/filesystem/filesystem_storage.h"
#include "tavro/encryption/encryptor.h"
#include "tavro/format/errors.h"
#include "tavro/format/format_blob.h"
#include "tavro/format/manager.h"
#include "tavro/hashing/hash_func.h"
#include "tavro/transforms/manager.h"

#include "tavro/blob/s3/s3_storage.h"
#include "tavro/blob/s3/testing/s3rver_options.h"
#include "tavro/cli/cli_testing.h"

namespace tavro::cli {
namespace {

namespace fs = std::filesystem;
using velmora::Context;
using velmora::Error;

using testing::Outcome;

// Each test drives the built command line through Tavro(args, env) and checks the returned
// Outcome's status, out and err. Stores are opened directly only to inspect what the commands
// wrote.
class RepoCommandTest : public testing::CliTest {
 protected:
  void SetUp() override {
    CliTest::SetUp();
    // A skip from the base fixture must end SetUp here, because GTEST_SKIP only returns from the
    // current function.
    if (IsSkipped()) return;
    // The help text lists commands indented by two spaces, so a missing "  repo" means the build
    // lacks the command, and every test here is skipped rather than failed.
    if (Tavro({"--help"}, {}).out.find("  repo") == std::string::npos) {
      GTEST_SKIP() << "the repo command is not registered in this build";
    }
  }

  // Every blob of `storage` by identifier.
  std::map<std::string, std::string> AllBlobs(blob::Storage& storage) {
    std::map<std::string, std::string> blobs;
    // The empty prefix lists every blob. Each one is read whole (offset 0, length -1), and
    // returning the read error from the callback stops the listing and surfaces it in err.
    Error err = storage.ListBlobs(ctx_, "", [&](const blob::Metadata& md) {
      velmora::gather::WriteBuffer b;
      Error got = storage.GetBlob(ctx_, md.blob_id, 0, -1, &b);
      blobs[md.blob_id] = b.ToString();
      return got;
    });
    // EXPECT rather than ASSERT, so a failed listing still returns whatever was gathered and the
    // caller's own checks report it.
    EXPECT_TRUE(err.ok()) << err.text();
    return blobs;
  }

  blob::StoragePtr Filesystem(const std::string& path) {
    // Opens the folder through the library, bypassing the command line, so tests can see exactly
    // the blobs a command left behind.
    blob::filesystem::Options options;
    options.path = path;
    auto storage = blob::filesystem::FilesystemStorage::New(ctx_, options, true);
    EXPECT_TRUE(storage.ok()) << storage.error().text();
    return storage.ok() ? *storage : nullptr;
  }

  // Create, read back, refuse a wrong password, change the password.
  void RoundTrip(const std::vector<std::string>& flags, const blob::StoragePtr& storage) {
    // Appends the back end's storage flags after the subcommand words, so one round trip serves
    // both the file-system store and S3.
    auto with = [&](std::vector<std::string> head) {
      head.insert(head.end(), flags.begin(), flags.end());
      return head;
    };
    Outcome created = Tavro(with({"repo", "create"}), {{"TAVRO_PASSWORD", "first pw"}});
    ASSERT_EQ(created.status, 0) << created.err;

    std::map<std::string, std::string> blobs = AllBlobs(*storage);
    // A fresh repository holds exactly two blobs: the format blob "tavro.repository" and
    // "tavro.blobcfg".
    ASSERT_EQ(blobs.size(), 2u);
    auto blob = format::ParseFormatBlob(blobs["tavro.repository"]);
    ASSERT_TRUE(blob.ok());
    // Parsing and reserializing must reproduce the stored bytes exactly, so the written format
    // blob is in the serializer's own form.
    EXPECT_EQ(format::SerializeFormatBlob(*blob), blobs["tavro.repository"]);
    // The 30 bytes are the 2 of "{}" plus 12 and 16 bytes added by sealing, which shows an empty
    // blob configuration was stored sealed.
    EXPECT_EQ(blobs["tavro.blobcfg"].size(), 12u + 2u + 16u) << "\"{}\" sealed";

    // A second create on the same storage must fail with status 1, whatever password it is given.
    Outcome again = Tavro(with({"repo", "create"}), {{"TAVRO_PASSWORD", "x"}});
    EXPECT_EQ(again.status, 1);
    EXPECT_NE(again.err.find("repository already initialized"), std::string::npos) << again.err;

    Outcome shown = Tavro(with({"repo", "format"}), {{"TAVRO_PASSWORD", "first pw"}});
    ASSERT_EQ(shown.status, 0) << shown.err;
    // "repo format" prints JSON; the secret and master key fields are replaced by "<redacted>",
    // and uniqueID is the Base64 of the format blob's unique ID.
    auto json = velmora::ParseJson(shown.out);
    ASSERT_TRUE(json.ok()) << shown.out;
    const velmora::Json& f = (*json)["format"];
    EXPECT_EQ(f["secret"], "<redacted>");
    EXPECT_EQ(f["masterKey"], "<redacted>");
    EXPECT_EQ(f["hash"], "BLAKE2B-256-128");
    EXPECT_EQ(f["version"], 3);
    EXPECT_EQ((*json)["blobCfg"], velmora::Json::object());
    EXPECT_EQ((*json)["uniqueID"], velmora::Base64Encode(blob->unique_id));
    // Opening the repository directly with the password yields the real HMAC secret and master
    // key. Their Base64 forms must appear nowhere in the output, not merely be absent from the two
    // redacted fields.
    auto m =
        transforms::Manager::NewManager(ctx_, storage, "", std::chrono::minutes(1), "first pw");
    ASSERT_TRUE(m.ok()) << m.error().text();
    format::Manager& fm = (*m)->Format();
    EXPECT_EQ(shown.out.find(velmora::Base64Encode(*fm.GetHmacSecret(ctx_))), std::string::npos);
    EXPECT_EQ(shown.out.find(velmora::Base64Encode(*fm.GetMasterKey(ctx_))), std::string::npos);
    // The new repository uses the content transforms' default algorithms.
    EXPECT_EQ((*(*m)->HashFunc(ctx_))->Name(), hashing::kDefaultHashAlgorithm);
    EXPECT_EQ(*fm.GetEncryptionAlgorithm(ctx_), encryption::kDefaultEncryptionAlgorithm);
    EXPECT_EQ(f["encryption"], encryption::kDefaultEncryptionAlgorithm);
    // Without --ecc the format carries no "ecc" key at all, not an empty value.
    EXPECT_FALSE(f.contains("ecc"));

    Outcome wrong = Tavro(with({"repo", "format"}), {{"TAVRO_PASSWORD", "guess"}});
    EXPECT_EQ(wrong.status, 1);
    // A wrong password is one plain line with the "tavro: " prefix and status 1, with no wrapping
    // context.
    EXPECT_EQ(wrong.err, "tavro: invalid repository password\n");

    // With TAVRO_PASSWORD unset, the password has to come from a terminal, and the error names the
    // lack of one.
    Outcome no_password = Tavro(with({"repo", "format"}), {});
    EXPECT_EQ(no_password.status, 1);
    EXPECT_NE(no_password.err.find("no terminal"), std::string::npos) << no_password.err;

    // change-password takes the old password from TAVRO_PASSWORD and the new one from
    // TAVRO_NEW_PASSWORD.
    Outcome changed = Tavro(with({"repo", "change-password"}),
                            {{"TAVRO_PASSWORD", "first pw"}, {"TAVRO_NEW_PASSWORD", "second pw"}});
    ASSERT_EQ(changed.status, 0) << changed.err;
    EXPECT_EQ(Tavro(with({"repo", "format"}), {{"TAVRO_PASSWORD", "first pw"}}).err,
              "tavro: invalid repository password\n");
    Outcome reread = Tavro(with({"repo", "format"}), {{"TAVRO_PASSWORD", "second pw"}});
    EXPECT_EQ(reread.status, 0) << reread.err;
    // Identical output under the new password shows that the unique ID, redacted secrets and
    // parameters all survived the change.
    EXPECT_EQ(reread.out, shown.out) << "only the password changed";
  }
};

TEST_F(RepoCommandTest, FilesystemRoundTrip) {
  const std::string path = (dir_ / "repo").string();
  // Filesystem(path) is called before RoundTrip runs create, so it gets a storage handle for a
  // folder the command has not made yet.
  RoundTrip({"--storage", "filesystem", "--path", path}, Filesystem(path));
}

TEST_F(RepoCommandTest, UsageErrors) {
  // Exit statuses: 0 for help, 2 for usage errors (no subcommand, an unknown one, a --password
  // flag create does not take), 1 for runtime refusals.
  EXPECT_EQ(Tavro({"repo", "--help"}, {}).status, 0);
  EXPECT_EQ(Tavro({"repo"}, {}).status, 2);
  EXPECT_EQ(Tavro({"repo", "destroy", "--storage", "filesystem", "--path", "x"}, {}).status, 2);
  EXPECT_EQ(Tavro({"repo", "create", "--password", "x"}, {}).status, 2);
  // An empty TAVRO_PASSWORD counts as given but is refused with status 1, rather than falling back
  // to a terminal prompt.
  Outcome empty =
      Tavro({"repo", "create", "--storage", "filesystem", "--path", (dir_ / "r").string()},
            {{"TAVRO_PASSWORD", ""}});
  EXPECT_EQ(empty.status, 1);
  EXPECT_EQ(empty.err, "tavro: the password must not be empty\n");
}

// An unmounted backup disk must not get a repository skeleton under its
// mount point: only "repo create" makes the folder.
TEST_F(RepoCommandTest, OnlyCreateMakesAMissingFolder) {
  const std::string missing = (dir_ / "not-mounted").string();
  // Pointing the XDG variables into the test folder keeps config and cache files from touching the
  // real home.
  const std::map<std::string, std::string> env = {{"TAVRO_PASSWORD", "pw"},
                                                  {"XDG_CONFIG_HOME", (dir_ / "config").string()},
                                                  {"XDG_CACHE_HOME", (dir_ / "cache").string()}};
  // Each of the three commands only reads, and each must fail naming the missing folder and must
  // leave it uncreated. connect gets its own --config-file, so an earlier connection cannot
  // interfere.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"blob", "ls", "--storage", "filesystem", "--path", missing},
           {"repo", "format", "--storage", "filesystem", "--path", missing},
           {"repo", "connect", "--storage", "filesystem", "--path", missing, "--config-file",
            (dir_ / "c.config").string()}}) {
    Outcome r = Tavro(args, env);
    EXPECT_EQ(r.status, 1) << args[0] << " " << args[1] << ": " << r.err;
    EXPECT_NE(r.err.find("the repository's folder does not exist: " + missing), std::string::npos)
        << r.err;
    EXPECT_FALSE(fs::exists(missing)) << args[0] << " " << args[1];
  }
  // A connection whose disk went away since.
  const std::string store = (dir_ / "disk").string();
  const std::string config = (dir_ / "disk.config").string();
  // Sets up a working connection first, then moves its folder away to stand for a disk that was
  // unplugged.
  ASSERT_EQ(Tavro({"repo", "create", "--storage", "filesystem", "--path", store}, env).status, 0);
  ASSERT_EQ(Tavro({"repo", "connect", "--storage", "filesystem", "--path", store, "--config-file",
                   config},
                  env)
                .status,
            0);
  fs::rename(store, (dir_ / "elsewhere").string());
  // Going through the saved connection file must fail the same way and must not recreate the
  // folder at its old path.
  Outcome ls = Tavro({"snapshot", "ls", "--config-file", config}, env);
  EXPECT_EQ(ls.status, 1) << ls.err;
  EXPECT_NE(ls.err.find("the repository's folder does not exist"), std::string::npos) << ls.err;
  EXPECT_FALSE(fs::exists(store));
  // An empty folder (a mount point) stays empty when only read.
  fs::create_directories(missing);
  // The outcome is ignored: only whether the existing empty folder stays empty matters.
  Tavro({"blob", "ls", "--storage", "filesystem", "--path", missing}, env);
  EXPECT_TRUE(fs::is_empty(missing));
}

// Each creation flag reaches the stored format; a refused combination
// writes nothing.
TEST_F(RepoCommandTest, CreationOptions) {
  // flags follow "repo create"; status is the expected exit status. format is checked only on
  // success and error only on failure.
  struct Case {
    std::vector<std::string> flags;
    int status;
    // For status 0: fields of "repo format"'s "format"; else a part of the error.
    std::map<std::string, velmora::Json> format;
    std::string error;
  };
  // Status 1 cases are flag values that parse but that creation refuses; status 2 cases are flag
  // usage errors. In the first case --max-pack-size is given in MiB and stored in bytes: 30 << 20
  // is 31457280.
  const std::vector<Case> cases = {
      {{"--hash", "HMAC-SHA256", "--encryption", "CHACHA20-POLY1305-HMAC-SHA256", "--ecc",
        "REED-SOLOMON-CRC32", "--ecc-overhead-percent", "5", "--splitter", "FIXED-1M",
        "--max-pack-size", "30", "--index-version", "1", "--key-derivation",
        "pbkdf2-sha256-600000"},
       0,
       {{"hash", "HMAC-SHA256"},
        {"encryption", "CHACHA20-POLY1305-HMAC-SHA256"},
        {"ecc", "REED-SOLOMON-CRC32"},
        {"eccOverheadPercent", 5},
        {"splitter", "FIXED-1M"},
        {"maxPackSize", 30 << 20},
        {"indexVersion", 1},
        {"version", 3}},
       ""},
      {{"--format-version", "1"},
       0,
       {{"version", 1}, {"indexVersion", 1}, {"enablePasswordChange", false}},
       ""},
      {{"--format-version", "4"}, 1, {}, "Unsupported format version: 4"},
      {{"--max-pack-size", "5"}, 1, {}, "max pack size too small"},
      {{"--index-version", "3"}, 1, {}, "invalid index version"},
      {{"--hash", "NO-SUCH-HASH"}, 1, {}, "invalid parameters"},
      {{"--splitter", "NO-SUCH-SPLITTER"}, 1, {}, "unsupported splitter"},
      {{"--retention-mode", "COMPLIANCE"}, 1, {}, "both retention mode and period"},
      {{"--retention-mode", "COMPLIANCE", "--retention-period", "2h"}, 1, {}, "1-day"},
      {{"--ecc", "REED-SOLOMON-CRC32"}, 2, {}, "--ecc needs --ecc-overhead-percent"},
      {{"--ecc-overhead-percent", "101"}, 2, {}, "--ecc-overhead-percent needs"},
      {{"--max-pack-size", "20MB"}, 2, {}, "--max-pack-size needs"},
      {{"--retention-period", "1w"}, 2, {}, "--retention-period needs"},
  };
  int n = 0;
  for (const Case& c : cases) {
    // Each case gets a fresh folder (r0, r1, …), so a refused case cannot see an earlier case's
    // repository.
    const std::string path = (dir_ / ("r" + std::to_string(n++))).string();
    std::vector<std::string> args = {"repo", "create", "--storage", "filesystem", "--path", path};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    Outcome created = Tavro(args, {{"TAVRO_PASSWORD", "pw"}});
    // Failures are labelled with the last argument and the error text, which is enough to tell the
    // cases apart.
    const std::string what = velmora::StrCat(args.back(), ": ", created.err);
    ASSERT_EQ(created.status, c.status) << what;
    if (c.status != 0) {
      EXPECT_NE(created.err.find(c.error), std::string::npos) << what;
      // A refused creation must leave no blob behind, whichever step refused it.
      EXPECT_TRUE(AllBlobs(*Filesystem(path)).empty()) << "nothing written: " << what;
      continue;
    }
    Outcome shown = Tavro({"repo", "format", "--storage", "filesystem", "--path", path},
                          {{"TAVRO_PASSWORD", "pw"}});
    ASSERT_EQ(shown.status, 0) << shown.err;
    auto json = velmora::ParseJson(shown.out);
    ASSERT_TRUE(json.ok()) << shown.out;
    for (const auto& [key, value] : c.format) EXPECT_EQ((*json)["format"][key], value) << key;
    // A format-version case is only the second one: version 1 also implies index version 1, no
    // password change and epoch indexing off.
    if (c.flags[0] == "--format-version") {
      EXPECT_EQ((*json)["format"]["epochParameters"]["Enabled"], false);
    } else {
      // The only other successful case is the first, which passed --key-derivation. The key
      // algorithm is read from the stored format blob because the check does not rely on "repo
      // format" output for it.
      auto blob = format::ParseFormatBlob(AllBlobs(*Filesystem(path))["tavro.repository"]);
      ASSERT_TRUE(blob.ok());
      EXPECT_EQ(blob->key_algo, "pbkdf2-sha256-600000");
    }
  }
}

TEST_F(RepoCommandTest, S3RoundTrip) {
  std::string why;
  // Starts a local S3 test server from the source tree; if that is impossible, the test is skipped
  // with the reason.
  auto server = blob::s3::testing::S3rver::Start(VELMORA_SOURCE_DIR, &why);
  if (!server) GTEST_SKIP() << why;
  // The prefix "r1/" matches the --prefix flag below, so AllBlobs lists exactly what the command
  // wrote.
  auto storage =
      blob::s3::S3Storage::NewUnwrapped(ctx_, blob::s3::testing::S3rverOptions(*server, "r1/"));
  ASSERT_TRUE(storage.ok()) << storage.error().text();
  // The secret key goes through the environment, since only the access key is passed as a flag.
  setenv("TAVRO_S3_SECRET_KEY", "S3RVER", 1);
  RoundTrip({"--storage", "s3", "--endpoint", server->endpoint(), "--bucket", server->bucket(),
             "--prefix", "r1/", "--region", "us-east-1", "--access-key", "S3RVER", "--no-tls"},
            *storage);
}

}  // namespace
}  // namespace tavro::cli
