/*
 * Tests the configuration file's round trip: exact bytes and key order, omission of zero fields,
 * the cache directory's relative form and environment override, the upgrade lock variable, and
 * read error messages. Each test writes into its own temporary directory and reads with a fake
 * environment, so the process environment is never consulted. The keyring tests run only inside a
 * private session that the Driver test starts; anywhere else their fixture skips them.
 */
#include "tavro/repo/local_config.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "common/json.h"
#include "common/strings.h"
#include "platform/credentials.h"
#include "platform/files.h"
#include "tavro/repo/local_config_testing.h"
#include "tavro/repo/secrets.h"
#include "testing/temp_dir.h"

namespace tavro::repo {
namespace {

namespace fs = std::filesystem;
using testing::FakeEnvironment;
using velmora::Json;
using velmora::testing::ReadAll;
using velmora::testing::TempDir;

// Records a test failure for unparsable text and returns an empty Json, so the caller can go on
// comparing.
Json Parse(std::string_view text) {
  auto j = velmora::ParseJson(text);
  EXPECT_TRUE(j.ok()) << j.error().text();
  return j.ok() ? *j : Json();
}

void WriteText(const std::string& path, std::string_view text) {
  // Creates any missing folders first, since hand-written files may sit in directories that no
  // earlier write created.
  fs::create_directories(fs::path(path).parent_path());
  ASSERT_TRUE(velmora::platform::WriteFileAtomic(path, text).ok());
}

class LocalConfigTest : public ::testing::Test {
 protected:
  // Registers the filesystem and S3 back ends so that their storage types can be parsed.
  void SetUp() override { testing::RegisterBackends(); }
  TempDir tmp_;
  const Environment no_env_ = FakeEnvironment({});
};

LocalConfig FullConfig(const std::string& cache_dir) {
  LocalConfig c;
  c.storage = testing::FilesystemStorage("/srv/repo");
  c.caching = CachingOptions{};
  c.caching->cache_directory = cache_dir;
  c.caching->content_cache_size_bytes = 2147483648;
  c.caching->content_cache_size_limit_bytes = 3;
  c.caching->metadata_cache_size_bytes = 1073741824;
  c.caching->metadata_cache_size_limit_bytes = 5;
  c.caching->max_list_cache_duration = std::chrono::seconds(30);
  c.caching->min_metadata_sweep_age = std::chrono::seconds(7);
  c.caching->min_content_sweep_age = std::chrono::seconds(8);
  c.caching->min_index_sweep_age = std::chrono::seconds(9);
  c.hostname = "laptop";
  c.username = "ayse";
  c.readonly = true;
  c.permissive_cache_loading = true;
  c.description = "Repository in S3";
  c.format_blob_cache_duration = std::chrono::minutes(15);
  // Positional, in the order of Fields: reads 1.5, writes 2, lists 0, upload 1000000, download 0,
  // concurrent reads 4, concurrent writes 0. The zeros are absent from the expected JSON.
  c.throttling_limits = blob::Limits{1.5, 2, 0, 1000000, 0, 4, 0};
  return c;
}

TEST_F(LocalConfigTest, WritesTheDocumentWithItsKeysInOrderAndReadsItBack) {
  const std::string file = tmp_.path() + "/config/repo.config";
  const std::string cache = tmp_.path() + "/caches/c1";
  ASSERT_TRUE(WriteConfigFile(file, FullConfig(cache)).ok());

  // The cache directory appears as ../caches/c1 because the file's folder is <tmp>/config, and 15
  // minutes appears as 900000000000 nanoseconds.
  const Json expected = Parse(R"({
    "storage": {"type": "filesystem", "config": {"path": "/srv/repo"}},
    "caching": {"cacheDirectory": "../caches/c1", "maxCacheSize": 2147483648,
                "contentCacheSizeLimitBytes": 3, "maxMetadataCacheSize": 1073741824,
                "metadataCacheSizeLimitBytes": 5, "maxListCacheDuration": 30,
                "minMetadataSweepAge": 7, "minContentSweepAge": 8, "minIndexSweepAge": 9},
    "hostname": "laptop", "username": "ayse", "readonly": true, "permissiveCacheLoading": true,
    "description": "Repository in S3", "enableActions": false,
    "formatBlobCacheDuration": 900000000000,
    "throttlingLimits": {"readsPerSecond": 1.5, "writesPerSecond": 2.0,
                         "maxUploadSpeedBytesPerSecond": 1000000.0, "concurrentReads": 4}})");
  // Byte for byte: keys in this order, two-space indentation.
  EXPECT_EQ(ReadAll(file), velmora::DumpJson(expected, 2));
  // The config folder was created by the write, so it must carry owner-only permissions, 0700.
  EXPECT_EQ(fs::status(tmp_.path() + "/config").permissions() & fs::perms::all,
            fs::perms::owner_all);

  // The upgrade lock variable is needed because FullConfig sets permissive cache loading.
  auto loaded = LoadConfigFromFile(file, FakeEnvironment({{kUpgradeLockVariable, "1"}}));
  ASSERT_TRUE(loaded.ok()) << loaded.error().text();
  LocalConfig want = FullConfig(cache);
  // The two records are compared through their JSON documents.
  EXPECT_EQ(LocalConfigToJson(*loaded), LocalConfigToJson(want));
  // Reading turns the relative ../caches/c1 back into the absolute path, and with no override no
  // file directory is kept.
  EXPECT_EQ(loaded->caching->cache_directory, cache);
  EXPECT_FALSE(loaded->caching->file_cache_directory.has_value());
}

TEST_F(LocalConfigTest, OmitsZeroAndEmptyFields) {
  struct Case {
    const char* name;
    LocalConfig config;
    const char* expected;
  };
  LocalConfig caching_off;
  caching_off.caching = CachingOptions{};
  // Even with nothing set, description, enableActions and formatBlobCacheDuration are written. A
  // caching record that is present but empty becomes an empty object rather than disappearing.
  const Case cases[] = {
      {"nothing set", LocalConfig{},
       R"({"description": "", "enableActions": false, "formatBlobCacheDuration": 0})"},
      {"empty caching options", caching_off,
       R"({"caching": {}, "description": "", "enableActions": false,
           "formatBlobCacheDuration": 0})"},
  };
  for (const Case& c : cases) {
    const std::string file = tmp_.path() + "/" + c.name;
    ASSERT_TRUE(WriteConfigFile(file, c.config).ok()) << c.name;
    // Parsed documents are compared, so only content counts here, not key order or spacing.
    EXPECT_EQ(Parse(ReadAll(file)), Parse(c.expected)) << c.name;
    auto back = LoadConfigFromFile(file, no_env_);
    ASSERT_TRUE(back.ok()) << c.name << ": " << back.error().text();
    // Reading back must give the same document, so omitted keys come back as zero values.
    EXPECT_EQ(LocalConfigToJson(*back), LocalConfigToJson(c.config)) << c.name;
  }
}

TEST_F(LocalConfigTest, RelativeCacheDirectoryFollowsTheFile) {
  const fs::path old_home = fs::path(tmp_.path()) / "old";
  LocalConfig config;
  config.caching = CachingOptions{};
  config.caching->cache_directory = (old_home / "cache").string();
  ASSERT_TRUE(WriteConfigFile((old_home / "repo.config").string(), config).ok());
  // A cache inside the file's folder is recorded as just "cache".
  EXPECT_EQ(Parse(ReadAll(old_home / "repo.config"))["caching"]["cacheDirectory"], "cache");

  const fs::path new_home = fs::path(tmp_.path()) / "moved";
  // Moving the whole folder keeps the relative path valid: it now resolves under moved/.
  fs::rename(old_home, new_home);
  auto moved = LoadConfigFromFile((new_home / "repo.config").string(), no_env_);
  ASSERT_TRUE(moved.ok()) << moved.error().text();
  EXPECT_EQ(moved->caching->cache_directory, (new_home / "cache").string());

  // Hand-written relative paths are normalised against the file's folder.
  WriteText(tmp_.path() + "/a/b/repo.config", R"({"caching": {"cacheDirectory": "x/../../c"}})");
  auto hand = LoadConfigFromFile(tmp_.path() + "/a/b/repo.config", no_env_);
  ASSERT_TRUE(hand.ok()) << hand.error().text();
  // <tmp>/a/b joined with x/../../c normalises to <tmp>/a/c.
  EXPECT_EQ(hand->caching->cache_directory, tmp_.path() + "/a/c");
}

TEST_F(LocalConfigTest, EnvironmentReplacesTheCacheDirectoryOnlyWithAnAbsolutePath) {
  const std::string file = tmp_.path() + "/repo.config";
  const std::string recorded = tmp_.path() + "/cache";
  LocalConfig config;
  config.caching = CachingOptions{};
  config.caching->cache_directory = recorded;
  ASSERT_TRUE(WriteConfigFile(file, config).ok());

  struct Case {
    std::optional<std::string> variable;
    std::string effective;
  };
  // Unset, empty and relative values are all ignored; only an absolute path replaces the recorded
  // directory.
  const Case cases[] = {
      {std::nullopt, recorded},
      {"", recorded},
      {"relative/dir", recorded},
      {"/elsewhere/cache", "/elsewhere/cache"},
  };
  for (const Case& c : cases) {
    Environment env = c.variable ? FakeEnvironment({{kCacheDirectoryVariable, *c.variable}})
                                 : FakeEnvironment({});
    auto loaded = LoadConfigFromFile(file, env);
    ASSERT_TRUE(loaded.ok()) << loaded.error().text();
    EXPECT_EQ(loaded->caching->cache_directory, c.effective) << c.variable.value_or("unset");
    // Whatever the variable says, the directory the file records stays the one that was written.
    EXPECT_EQ(loaded->caching->RecordedCacheDirectory(), recorded);

    // Writing the configuration back never records the override.
    ASSERT_TRUE(WriteConfigFile(file, *loaded).ok());
    // The path is written relative to the file's folder <tmp>, so it is "cache" each time.
    EXPECT_EQ(Parse(ReadAll(file))["caching"]["cacheDirectory"], "cache");
  }
}

TEST_F(LocalConfigTest, PermissiveCacheLoadingNeedsTheUpgradeLockVariable) {
  const std::string file = tmp_.path() + "/repo.config";
  LocalConfig config;
  config.permissive_cache_loading = true;
  ASSERT_TRUE(WriteConfigFile(file, config).ok());
  // Unset and empty values are both refused; any non-empty value, here "1", is accepted.
  const std::pair<std::optional<std::string>, bool> cases[] = {
      {std::nullopt, false}, {"", false}, {"1", true}};
  for (const auto& [value, accepted] : cases) {
    Environment env =
        value ? FakeEnvironment({{kUpgradeLockVariable, *value}}) : FakeEnvironment({});
    auto loaded = LoadConfigFromFile(file, env);
    EXPECT_EQ(loaded.ok(), accepted) << value.value_or("unset");
    if (!accepted) {
      // The error carries no prefix, unlike the decoding failures.
      EXPECT_EQ(loaded.error().text(),
                "must have set TAVRO_UPGRADE_LOCK_ENABLED when connecting to repository with "
                "permissive cache loading");
    }
  }
}

TEST_F(LocalConfigTest, ReadFailuresSayWhatWentWrong) {
  struct Case {
    const char* contents;  // null: no file
    const char* prefix;
  };
  // One missing file, then five that fail decoding: bad syntax, a list instead of an object, two
  // mistyped fields, and a storage type that no back end registered.
  const Case cases[] = {
      {nullptr, "error loading config file: "},
      {"{not json", "error decoding config json: "},
      {R"(["a list"])", "error decoding config json: "},
      {R"({"caching": {"maxCacheSize": "big"}})", "error decoding config json: "},
      {R"({"readonly": "yes"})", "error decoding config json: "},
      {R"({"storage": {"type": "tape"}})", "error decoding config json: "},
  };
  for (const Case& c : cases) {
    const std::string file = tmp_.path() + "/bad.config";
    // Every case uses the same path, so the previous case's file is removed first and the null
    // case finds nothing.
    fs::remove(file);
    if (c.contents) WriteText(file, c.contents);
    auto loaded = LoadConfigFromFile(file, no_env_);
    ASSERT_TRUE(loaded.failed()) << (c.contents ? c.contents : "no file");
    EXPECT_TRUE(velmora::StartsWith(loaded.error().text(), c.prefix)) << loaded.error().text();
  }
}

// --- Secrets, in the real keyring of a private session.

TEST(LocalConfigKeyring, Driver) {
  // Starts the RepoKeyring tests in a private session with its own keyring, marked by
  // kKeyringMarker. The driver passes when the call returns an empty string.
  EXPECT_EQ(velmora::testing::RunSelfInSession(
                {.filter = "RepoKeyring*.*", .marker = testing::kKeyringMarker, .keyring = true}),
            "");
}

class RepoKeyringSecrets : public testing::InKeyring {
 protected:
  TempDir tmp_;
  // The file sits in a conn folder that the first write creates.
  const std::string file_ = tmp_.path() + "/conn/repo.config";
};

TEST_F(RepoKeyringSecrets, StayOutOfTheFileAndComeBackOnRead) {
  struct Case {
    std::string secret, token;
  };
  // A secret with a token, a secret alone, and neither.
  const Case cases[] = {{"s3cr3t-value", "t0ken-value"}, {"s3cr3t-only", ""}, {"", ""}};
  for (const Case& c : cases) {
    LocalConfig config;
    config.storage = testing::S3Storage(c.secret, c.token);
    ASSERT_TRUE(WriteConfigFile(file_, config).ok());

    const std::string bytes = ReadAll(file_);
    const Json stored = Parse(bytes)["storage"]["config"];
    // The secrets must be gone from the stored document, while the non-secret access key stays.
    EXPECT_FALSE(stored.contains("secretAccessKey")) << bytes;
    EXPECT_FALSE(stored.contains("sessionToken")) << bytes;
    EXPECT_EQ(stored["accessKeyID"], "AKID");
    for (const std::string& secret : {c.secret, c.token}) {
      if (!secret.empty()) {
        // The raw bytes are searched too, so a secret cannot appear anywhere else in the file.
        EXPECT_EQ(bytes.find(secret), std::string::npos) << secret;
      }
    }

    auto loaded = LoadConfigFromFile(file_, FakeEnvironment({}));
    ASSERT_TRUE(loaded.ok()) << loaded.error().text();
    const Json options = Parse(loaded->storage->config);
    // Reading restores each secret, and an absent one is expected back as an empty string.
    EXPECT_EQ(velmora::JsonString(options, "secretAccessKey"), c.secret);
    EXPECT_EQ(velmora::JsonString(options, "sessionToken"), c.token);
  }
}

TEST_F(RepoKeyringSecrets, AFileWithClearSecretsIsReadAsItIs) {
  // Even with a different secret in the store, the file's own value wins.
  ASSERT_TRUE(velmora::platform::WriteCredential(CredentialTarget(file_), "u",
                                                 R"({"secretAccessKey":"stored"})")
                  .ok());
  // The file is written after the stored item exists, and it holds its own secretAccessKey in
  // clear.
  WriteText(file_, R"({"storage": {"type": "s3", "config": {"bucket": "b",
      "endpoint": "127.0.0.1:9000", "accessKeyID": "AKID", "secretAccessKey": "in-clear"}}})");
  auto loaded = LoadConfigFromFile(file_, FakeEnvironment({}));
  ASSERT_TRUE(loaded.ok()) << loaded.error().text();
  EXPECT_EQ(velmora::JsonString(Parse(loaded->storage->config), "secretAccessKey"), "in-clear");
}

TEST_F(RepoKeyringSecrets, AMissingStoredSecretNamesTheFile) {
  LocalConfig config;
  config.storage = testing::S3Storage("s3cr3t", "");
  ASSERT_TRUE(WriteConfigFile(file_, config).ok());
  // Removing the stored item after the write leaves a file whose secret could only have come from
  // the store.
  ASSERT_TRUE(velmora::platform::DeleteCredential(CredentialTarget(file_)).ok());

  auto loaded = LoadConfigFromFile(file_, FakeEnvironment({}));
  ASSERT_TRUE(loaded.failed());
  // The error must quote the file's path, so the user can tell which connection lost its secret.
  EXPECT_NE(loaded.error().text().find(velmora::Quote(file_)), std::string::npos)
      << loaded.error().text();
  EXPECT_NE(loaded.error().text().find("missing from the credential store"), std::string::npos);
}

TEST_F(RepoKeyringSecrets, EachFileHasItsOwnItem) {
  const std::string other = tmp_.path() + "/conn/other.config";
  LocalConfig a, b;
  a.storage = testing::S3Storage("secret-a", "");
  b.storage = testing::S3Storage("secret-b", "");
  // Two files in the same folder, each with its own secret.
  ASSERT_TRUE(WriteConfigFile(file_, a).ok());
  ASSERT_TRUE(WriteConfigFile(other, b).ok());
  // Another spelling of the same path finds the same item.
  auto loaded = LoadConfigFromFile(tmp_.path() + "/conn/../conn/repo.config", FakeEnvironment({}));
  ASSERT_TRUE(loaded.ok()) << loaded.error().text();
  // Getting secret-a rather than secret-b shows that the second write did not overwrite the first
  // file's item.
  EXPECT_EQ(velmora::JsonString(Parse(loaded->storage->config), "secretAccessKey"), "secret-a");
  auto loaded_other = LoadConfigFromFile(other, FakeEnvironment({}));
  ASSERT_TRUE(loaded_other.ok()) << loaded_other.error().text();
  // The second file keeps its own secret.
  EXPECT_EQ(velmora::JsonString(Parse(loaded_other->storage->config), "secretAccessKey"),
            "secret-b");
}

}  // namespace
}  // namespace tavro::repo
