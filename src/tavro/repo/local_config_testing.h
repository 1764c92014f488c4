// Test support for the configuration tests: a fake environment, storage
// records of the registered back ends, engine-made cache directories, and the fixture of tests that
// need the real keyring (they run inside a private session started by their driver).
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "tavro/blob/filesystem/filesystem_storage.h"
#include "tavro/blob/s3/s3_storage.h"
#include "tavro/repo/cache_dir.h"
#include "tavro/repo/local_config.h"
#include "testing/session_bus.h"

namespace tavro::repo::testing {

inline constexpr char kKeyringMarker[] = "TAVRO_REPO_IN_KEYRING_SESSION";

inline Environment FakeEnvironment(std::map<std::string, std::string, std::less<>> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

inline void RegisterBackends() {
  blob::s3::RegisterS3Backend();
  blob::filesystem::RegisterFilesystemBackend();
}

inline blob::ConnectionInfo FilesystemStorage(const std::string& path) {
  return {"filesystem", R"({"path":")" + path + R"("})"};
}

inline blob::ConnectionInfo S3Storage(const std::string& secret, const std::string& token) {
  std::string config = R"({"bucket":"b","endpoint":"127.0.0.1:9000","accessKeyID":"AKID")";
  if (!secret.empty()) config += R"(,"secretAccessKey":")" + secret + "\"";
  if (!token.empty()) config += R"(,"sessionToken":")" + token + "\"";
  return {"s3", config + "}"};
}

inline void Put(const std::filesystem::path& path, std::string_view text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// A cache directory as the engine leaves it, with an interrupted write.
inline void MakeEngineCache(const std::filesystem::path& root) {
  for (std::string_view name : kCacheSubdirectories) {
    ASSERT_TRUE(EnsureCacheSubdirectory(root.string(), name).ok());
  }
  Put(root / "contents" / "ab" / "abcdef", "cached");
  Put(root / "indexes" / "x123.sndx", "index");
  Put(root / "tavro.repository", "format");
  Put(root / "tavro.blobcfg", "cfg");
  Put(root / "tavro.repository.tmp-1a2b3c", "left by a killed writer");
}

// Tests that store secrets in the keyring of their driver's private session.
class InKeyring : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!velmora::testing::InSession(kKeyringMarker)) GTEST_SKIP() << "runs inside its driver";
    RegisterBackends();
  }
};

}  // namespace tavro::repo::testing
