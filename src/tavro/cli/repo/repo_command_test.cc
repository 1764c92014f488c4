// "tavro repo" end to end: the built command line against the file-system
// store and against S3 (skipped when the test server is not installed).
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <map>

#include "common/base64.h"
#include "common/json.h"
#include "common/random.h"
#include "common/strings.h"
#include "platform/files.h"
#include "tavro/blob/filesystem/filesystem_storage.h"
#include "tavro/encryption/encryptor.h"
#include "tavro/format/errors.h"
#include "tavro/format/format_blob.h"
#include "tavro/format/manager.h"
#include "tavro/hashing/hash_func.h"
#include "tavro/transforms/manager.h"

#include "tavro/blob/s3/s3_storage.h"
#include "tavro/blob/s3/testing/s3rver_options.h"

namespace tavro::cli {
namespace {

namespace fs = std::filesystem;
using velmora::Context;
using velmora::Error;

struct Outcome {
  int status = -1;
  std::string out, err;
};

std::string ShellQuote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

class RepoCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    binary_ = std::string(VELMORA_BINARY_DIR) + "/tavro";
    if (!fs::exists(binary_)) GTEST_SKIP() << "the tavro command line is not built";
    dir_ = fs::temp_directory_path() /
           ("tavro-repo-cli-" + velmora::HexEncode(*velmora::RandomBytes(8)));
    fs::create_directories(dir_);
    if (Tavro({"--help"}, {}).out.find("  repo") == std::string::npos) {
      GTEST_SKIP() << "the repo command is not registered in this build";
    }
  }
  void TearDown() override {
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }

  // Runs the command line with `env` added to the environment and no terminal
  // to ask on.
  Outcome Tavro(const std::vector<std::string>& args,
                const std::map<std::string, std::string>& env) {
    std::string cmd = "env -u TAVRO_PASSWORD -u TAVRO_NEW_PASSWORD";
    for (const auto& [k, v] : env) cmd += " " + k + "=" + ShellQuote(v);
    cmd += " setsid -w " + ShellQuote(binary_);
    for (const auto& a : args) cmd += " " + ShellQuote(a);
    const std::string err_path = (dir_ / "stderr").string();
    cmd += " </dev/null 2>" + ShellQuote(err_path);
    Outcome r;
    FILE* p = popen(cmd.c_str(), "r");
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
    int raw = pclose(p);
    r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    r.err = velmora::platform::ReadFile(err_path).value_or("");
    return r;
  }

  // Create, read back, refuse a wrong password, change the password.
  void RoundTrip(const std::vector<std::string>& flags, const blob::StoragePtr& storage) {
    auto with = [&](std::vector<std::string> head) {
      head.insert(head.end(), flags.begin(), flags.end());
      return head;
    };
    Outcome created = Tavro(with({"repo", "create"}), {{"TAVRO_PASSWORD", "first pw"}});
    ASSERT_EQ(created.status, 0) << created.err;

    std::map<std::string, std::string> blobs;
    ASSERT_TRUE(storage
                    ->ListBlobs(ctx_, "",
                                [&](const blob::Metadata& md) {
                                  velmora::gather::WriteBuffer b;
                                  Error err = storage->GetBlob(ctx_, md.blob_id, 0, -1, &b);
                                  blobs[md.blob_id] = b.ToString();
                                  return err;
                                })
                    .ok());
    ASSERT_EQ(blobs.size(), 2u);
    auto blob = format::ParseFormatBlob(blobs["tavro.repository"]);
    ASSERT_TRUE(blob.ok());
    EXPECT_EQ(format::SerializeFormatBlob(*blob), blobs["tavro.repository"]);
    EXPECT_EQ(blobs["tavro.blobcfg"].size(), 12u + 2u + 16u) << "\"{}\" sealed";

    Outcome again = Tavro(with({"repo", "create"}), {{"TAVRO_PASSWORD", "x"}});
    EXPECT_EQ(again.status, 1);
    EXPECT_NE(again.err.find("repository already initialized"), std::string::npos) << again.err;

    Outcome shown = Tavro(with({"repo", "format"}), {{"TAVRO_PASSWORD", "first pw"}});
    ASSERT_EQ(shown.status, 0) << shown.err;
    auto json = velmora::ParseJson(shown.out);
    ASSERT_TRUE(json.ok()) << shown.out;
    const velmora::Json& f = (*json)["format"];
    EXPECT_EQ(f["secret"], "<redacted>");
    EXPECT_EQ(f["masterKey"], "<redacted>");
    EXPECT_EQ(f["hash"], "BLAKE2B-256-128");
    EXPECT_EQ(f["version"], 3);
    EXPECT_EQ((*json)["blobCfg"], velmora::Json::object());
    EXPECT_EQ((*json)["uniqueID"], velmora::Base64Encode(blob->unique_id));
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
    EXPECT_FALSE(f.contains("ecc"));

    Outcome wrong = Tavro(with({"repo", "format"}), {{"TAVRO_PASSWORD", "guess"}});
    EXPECT_EQ(wrong.status, 1);
    EXPECT_EQ(wrong.err, "tavro: invalid repository password\n");

    Outcome no_password = Tavro(with({"repo", "format"}), {});
    EXPECT_EQ(no_password.status, 1);
    EXPECT_NE(no_password.err.find("no terminal"), std::string::npos) << no_password.err;

    Outcome changed = Tavro(with({"repo", "change-password"}),
                            {{"TAVRO_PASSWORD", "first pw"}, {"TAVRO_NEW_PASSWORD", "second pw"}});
    ASSERT_EQ(changed.status, 0) << changed.err;
    EXPECT_EQ(Tavro(with({"repo", "format"}), {{"TAVRO_PASSWORD", "first pw"}}).err,
              "tavro: invalid repository password\n");
    Outcome reread = Tavro(with({"repo", "format"}), {{"TAVRO_PASSWORD", "second pw"}});
    EXPECT_EQ(reread.status, 0) << reread.err;
    EXPECT_EQ(reread.out, shown.out) << "only the password changed";
  }

  Context ctx_ = Context::Background();
  std::string binary_;
  fs::path dir_;
};

TEST_F(RepoCommandTest, FilesystemRoundTrip) {
  const std::string path = (dir_ / "repo").string();
  blob::filesystem::Options options;
  options.path = path;
  auto storage = blob::filesystem::FilesystemStorage::New(ctx_, options, true);
  ASSERT_TRUE(storage.ok());
  RoundTrip({"--storage", "filesystem", "--path", path}, *storage);
}

TEST_F(RepoCommandTest, UsageErrors) {
  EXPECT_EQ(Tavro({"repo", "--help"}, {}).status, 0);
  EXPECT_EQ(Tavro({"repo"}, {}).status, 2);
  EXPECT_EQ(Tavro({"repo", "destroy", "--storage", "filesystem", "--path", "x"}, {}).status, 2);
  EXPECT_EQ(Tavro({"repo", "create", "--password", "x"}, {}).status, 2);
  Outcome empty =
      Tavro({"repo", "create", "--storage", "filesystem", "--path", (dir_ / "r").string()},
            {{"TAVRO_PASSWORD", ""}});
  EXPECT_EQ(empty.status, 1);
  EXPECT_EQ(empty.err, "tavro: the password must not be empty\n");
}

TEST_F(RepoCommandTest, S3RoundTrip) {
  std::string why;
  auto server = blob::s3::testing::S3rver::Start(VELMORA_SOURCE_DIR, &why);
  if (!server) GTEST_SKIP() << why;
  auto storage =
      blob::s3::S3Storage::NewUnwrapped(ctx_, blob::s3::testing::S3rverOptions(*server, "r1/"));
  ASSERT_TRUE(storage.ok()) << storage.error().text();
  setenv("TAVRO_S3_SECRET_KEY", "S3RVER", 1);
  RoundTrip({"--storage", "s3", "--endpoint", server->endpoint(), "--bucket", server->bucket(),
             "--prefix", "r1/", "--region", "us-east-1", "--access-key", "S3RVER", "--no-tls"},
            *storage);
}

}  // namespace
}  // namespace tavro::cli
