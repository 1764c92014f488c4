/*
 * Unit tests for small adapter helpers: endpoint normalization over a table of inputs, a service's
 * local file and folder names, bad-password recognition through wrapped errors, and the product's
 * default policy checked against the engine's defaults and through a JSON round trip.
 */
#include "adapter/storage.h"

#include <gtest/gtest.h>

#include "adapter/default_policy.h"
#include "adapter/errors.h"
#include "adapter/target.h"
#include "common/json.h"
#include "tavro/format/errors.h"

namespace velmora::adapter {
namespace {

TEST(EndpointTest, SchemeAndOneTrailingSlashGo) {
  struct Case {
    const char* given;
    const char* host;
    bool tls;
  } cases[] = {
      {"https://s3.velmora.example/", "s3.velmora.example", true},
      {"http://s3.velmora.example", "s3.velmora.example", false},
      {"http://127.0.0.1:9000/", "127.0.0.1:9000", false},
      {"s3.velmora.example", "s3.velmora.example", true},
      {"s3.velmora.example//", "s3.velmora.example/", true},
      {"https://http://odd.example", "odd.example", true},
      {"", "", true},
  };
  for (const Case& c : cases) {
    Endpoint e = NormalizeEndpoint(c.given);
    EXPECT_EQ(e.host, c.host) << c.given;
    EXPECT_EQ(e.tls, c.tls) << c.given;
  }
}

TEST(TargetTest, LocalNamesOfAService) {
  Paths paths{"/veri/depolar", "/önbellek"};
  EXPECT_EQ(ConfigFile(paths, 12), "/veri/depolar/depo-12.config");
  EXPECT_EQ(CacheFolder(paths, 12), "/önbellek/depo-12");
  EXPECT_EQ(ConfigFile(Paths{}, 12), "") << "never a name in the working folder";
  EXPECT_EQ(CacheFolder(Paths{}, 12), "");
}

// An empty Error is no bad password. Both the adapter's own kind and the engine's invalid-password
// kind count, even under Wrap; any other kind does not.
TEST(ErrorsTest, BadPasswordIsRecognisedThroughWrapping) {
  EXPECT_FALSE(IsBadPassword(Error()));
  EXPECT_TRUE(IsBadPassword(Error::New(kBadPassword).Wrap("depo açılamadı")));
  EXPECT_TRUE(IsBadPassword(Error::New(tavro::format::kInvalidPassword).Wrap("open")));
  EXPECT_FALSE(IsBadPassword(Error::New(kNotCreated)));
}

TEST(DefaultPolicyTest, ProductValuesOverTheEngineDefaults) {
  tavro::policy::Policy p = DefaultPolicy();
  EXPECT_EQ(p.retention.keep_latest, 10);
  EXPECT_EQ(p.retention.keep_hourly, 48);
  EXPECT_EQ(p.retention.keep_daily, 30);
  EXPECT_EQ(p.retention.keep_weekly, 8);
  EXPECT_EQ(p.retention.keep_monthly, 12);
  EXPECT_EQ(p.retention.keep_annual, 3);
  EXPECT_EQ(p.retention.ignore_identical_snapshots, true);
  EXPECT_EQ(p.compression.compressor_name, "zstd-fastest");
  // never_compress has 23 entries with .jpg among them, so a JPEG gets no compressor while a text
  // file gets zstd-fastest.
  EXPECT_EQ(p.compression.never_compress.size(), 23u);
  EXPECT_EQ(p.compression.CompressorForFile("a.jpg", 5000), "");
  EXPECT_EQ(p.compression.CompressorForFile("a.txt", 5000), "zstd-fastest");
  ASSERT_EQ(p.files.ignore.size(), 14u);
  EXPECT_EQ(p.files.ignore.front(), "Thumbs.db");
  EXPECT_EQ(p.files.ignore.back(), ".~lock.*#");
  EXPECT_EQ(p.files.ignore_cache_dirs, true);
  EXPECT_EQ(p.files.ignore_dot_files, std::vector<std::string>{".tavroignore"});
  EXPECT_EQ(p.os_snapshots.volume_shadow_copy, tavro::policy::OSSnapshotMode::kWhenAvailable);
  EXPECT_EQ(p.error_handling.ignore_file_errors, true);
  EXPECT_EQ(p.error_handling.ignore_directory_errors, true);
  // Everything else stays the engine's.
  tavro::policy::Policy engine = tavro::policy::DefaultPolicy();
  EXPECT_EQ(p.scheduling.interval_seconds, engine.scheduling.interval_seconds);
  EXPECT_EQ(p.upload.max_parallel_file_reads, engine.upload.max_parallel_file_reads);
  EXPECT_EQ(p.error_handling.ignore_unknown_types, engine.error_handling.ignore_unknown_types);
  // The product policy must come back from its JSON with the same settings, so storing it loses
  // none of the values above.
  auto round = tavro::policy::Policy::FromJson(p.ToJson());
  ASSERT_TRUE(round.ok());
  EXPECT_TRUE(round->SameSettings(p));
}

}  // namespace
}  // namespace velmora::adapter
