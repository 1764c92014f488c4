/*
 * Tests Disconnect: full removal of the file, cache and lock file; never touching the
 * environment's cache directory; keeping a recorded directory that holds user files; failing
 * without a config file; and deleting stored secrets from a real keyring. Logged lines are
 * collected in logged_, so each test can check which steps complained.
 */
#include "tavro/repo/disconnect.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

#include "common/strings.h"
#include "platform/credentials.h"
#include "tavro/repo/cache_dir.h"
#include "tavro/repo/local_config_testing.h"
#include "tavro/repo/secrets.h"
#include "testing/temp_dir.h"

namespace tavro::repo {
namespace {

namespace fs = std::filesystem;
using testing::FakeEnvironment;
using velmora::Context;
using velmora::testing::TempDir;

class DisconnectTest : public ::testing::Test {
 protected:
  void SetUp() override { testing::RegisterBackends(); }

  // Connects `file` with `cache` as its cache directory.
  void Connect(const fs::path& file, const std::string& cache,
               blob::ConnectionInfo storage = testing::FilesystemStorage("/srv/repo")) {
    // Writes the configuration directly, without touching storage. A content size of 1 << 20,
    // which is positive, makes caching recorded in the file.
    LocalConfig config;
    config.storage = std::move(storage);
    config.caching = CachingOptions{};
    config.caching->cache_directory = cache;
    config.caching->content_cache_size_bytes = 1 << 20;
    ASSERT_TRUE(WriteConfigFile(file.string(), config).ok());
  }

  // The log lambda captures this and appends each line to logged_.
  Error Run(const fs::path& file, const Environment& env = FakeEnvironment({})) {
    return Disconnect(
        Context::Background(), file.string(),
        [this](std::string_view line) { logged_.emplace_back(line); }, env);
  }

  // A folder of someone's own files.
  static void MakeUserFolder(const fs::path& dir) {
    testing::Put(dir / "thesis.odt", "years of work");
    testing::Put(dir / "Photos" / "beach.jpg", "jpeg");
  }
  static void ExpectUserFolderIntact(const fs::path& dir) {
    EXPECT_TRUE(fs::exists(dir / "thesis.odt")) << dir;
    EXPECT_TRUE(fs::exists(dir / "Photos" / "beach.jpg")) << dir;
  }

  TempDir tmp_;
  const fs::path root_ = tmp_.path();
  const fs::path file_ = root_ / "conn" / "repo.config";
  std::vector<std::string> logged_;
};

TEST_F(DisconnectTest, RemovesConfigCacheAndLockFile) {
  const fs::path cache = root_ / "cache";
  Connect(file_, cache.string());
  testing::MakeEngineCache(cache);
  testing::Put(file_.string() + ".mlock", "");

  ASSERT_TRUE(Run(file_).ok());
  EXPECT_FALSE(fs::exists(file_));
  EXPECT_FALSE(fs::exists(cache));
  EXPECT_FALSE(fs::exists(file_.string() + ".mlock"));
  EXPECT_TRUE(logged_.empty()) << logged_.front();
}

TEST_F(DisconnectTest, NeverDeletesTheEnvironmentsCacheDirectory) {
  // Even a directory that looks like an engine cache is kept: only the one
  // the file records may go.
  const fs::path recorded = root_ / "cache";
  const fs::path from_env = root_ / "env-cache";
  Connect(file_, recorded.string());
  testing::MakeEngineCache(recorded);
  testing::MakeEngineCache(from_env);
  MakeUserFolder(from_env);

  // The environment names a second engine-looking directory that also holds user files. It must
  // survive, while the recorded directory goes.
  ASSERT_TRUE(Run(file_, FakeEnvironment({{kCacheDirectoryVariable, from_env.string()}})).ok());
  ExpectUserFolderIntact(from_env);
  EXPECT_TRUE(fs::exists(from_env / "CACHEDIR.TAG"));
  EXPECT_FALSE(fs::exists(recorded));
  EXPECT_FALSE(fs::exists(file_));
}

TEST_F(DisconnectTest, KeepsARecordedCacheDirectoryHoldingUserFiles) {
  struct Case {
    const char* name;
    const char* cache_directory;  // as written in the file, relative to it
    const char* user_folder;      // where that leads, relative to root_
    bool with_engine_tag;
  };
  // The first case has no tag, so it is refused for that. The second has a real tag from
  // EnsureCacheRoot but holds user files. The third points at the config file's own folder, which
  // also holds user files.
  const Case cases[] = {
      {"tampered relative path", "../Documents", "Documents", false},
      {"user folder with a copied tag", "../Documents", "Documents", true},
      {"the file's own folder", ".", "conn", true},
  };
  for (const Case& c : cases) {
    const fs::path documents = root_ / c.user_folder;
    MakeUserFolder(documents);
    if (c.with_engine_tag) {
      ASSERT_TRUE(EnsureCacheRoot(documents.string()).ok());
    }
    // The file is written as raw JSON with no storage, so the secrets step is skipped and only the
    // cache step can log.
    testing::Put(file_, std::string(R"({"caching": {"cacheDirectory": ")") + c.cache_directory +
                            R"(", "maxCacheSize": 100}})");
    // Cleared so that each case counts only its own lines.
    logged_.clear();

    ASSERT_TRUE(Run(file_).ok()) << c.name;
    ExpectUserFolderIntact(documents);
    EXPECT_FALSE(fs::exists(file_)) << c.name;
    // Exactly one line is expected, the cache refusal: the missing lock file and the absent
    // storage log nothing.
    ASSERT_EQ(logged_.size(), 1u) << c.name;
    EXPECT_TRUE(velmora::StartsWith(logged_[0], "unable to remove cache directory: "))
        << logged_[0];
  }
}

TEST_F(DisconnectTest, FailsWithoutAReadableConfigFile) {
  const fs::path cache = root_ / "cache";
  testing::MakeEngineCache(cache);
  // No config file was written, so loading fails and the cache is never touched.
  Error err = Run(file_);
  EXPECT_TRUE(velmora::StartsWith(err.text(), "error loading config file")) << err.text();
  EXPECT_TRUE(fs::exists(cache));
}

class RepoKeyringDisconnect : public testing::InKeyring {};

TEST_F(RepoKeyringDisconnect, RemovesTheStoredSecrets) {
  TempDir tmp;
  const std::string file = tmp.path() + "/repo.config";
  LocalConfig config;
  config.storage = testing::S3Storage("s3cr3t", "t0ken");
  ASSERT_TRUE(WriteConfigFile(file, config).ok());
  // WriteConfigFile stored the S3 secrets under CredentialTarget(file). They must be present
  // before Disconnect and gone after it.
  auto before = velmora::platform::ReadCredential(CredentialTarget(file));
  ASSERT_TRUE(before.ok() && before->has_value());

  std::vector<std::string> logged;
  ASSERT_TRUE(Disconnect(Context::Background(), file, [&](std::string_view line) {
                logged.emplace_back(line);
              }).ok());
  auto after = velmora::platform::ReadCredential(CredentialTarget(file));
  ASSERT_TRUE(after.ok()) << after.error().text();
  EXPECT_FALSE(after->has_value());
  EXPECT_FALSE(fs::exists(file));
  EXPECT_TRUE(logged.empty());
}

}  // namespace
}  // namespace tavro::repo
