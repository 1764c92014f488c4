// tavro maintenance params show|set, each step a fresh process.
#include "tavro/cli/cli_testing.h"

namespace tavro::cli {
namespace {

class MaintenanceParamsTest : public testing::RepoCliTest {};

// Each Run is a separate process, so the later show and set calls see only what the repository
// stored.
TEST_F(MaintenanceParamsTest, ShowsDefaultsAndChangesOnlyWhatIsNamed) {
  auto defaults = Run({"maintenance", "params", "show"});
  ASSERT_EQ(defaults.status, 0) << defaults.err;
  EXPECT_TRUE(Contains(defaults.out, "quick cycle:         enabled, every 1h0m0s")) << defaults.out;
  EXPECT_TRUE(Contains(defaults.out, "full cycle:          enabled, every 24h0m0s"))
      << defaults.out;
  // These are the retention defaults shown for stored zeros: 10000 logs and 720h, which is 30
  // days.
  EXPECT_TRUE(Contains(defaults.out, "10000 logs, 720h0m0s")) << defaults.out;

  auto set = Run({"maintenance", "params", "set", "--owner", "ops@server", "--quick-interval",
                  "30m", "--full-cycle", "false", "--log-max-count", "50"});
  ASSERT_EQ(set.status, 0) << set.err;
  auto json = Run({"maintenance", "params", "show", "--json"});
  ASSERT_EQ(json.status, 0) << json.err;
  // 1800000000000 is 30m in nanoseconds (30 × 60 × 10^9). 86400000000000 is the full cycle's 24h,
  // which was not named and stays. "enabled": false comes from --full-cycle false.
  for (const char* part :
       {"\"owner\": \"ops@server\"", "\"interval\": 1800000000000", "\"interval\": 86400000000000",
        "\"enabled\": false", "\"maxCount\": 50"}) {
    EXPECT_TRUE(Contains(json.out, part)) << part << "\n" << json.out;
  }
  // One more change keeps the earlier ones.
  ASSERT_EQ(Run({"maintenance", "params", "set", "--list-parallelism", "4"}).status, 0);
  auto after = Run({"maintenance", "params", "show"});
  EXPECT_TRUE(Contains(after.out, "owner:               ops@server")) << after.out;
  EXPECT_TRUE(Contains(after.out, "list parallelism:    4")) << after.out;
  // One newline means exactly one maintenance manifest is listed after two sets.
  auto manifests = Run({"manifest", "ls", "--filter", "type=maintenance"});
  EXPECT_EQ(std::count(manifests.out.begin(), manifests.out.end(), '\n'), 1) << manifests.out;
}

// Every case is a usage error, exit status 2, matched by a part of its message.
TEST_F(MaintenanceParamsTest, ClearErrors) {
  ExpectRefused({
      {{"maintenance"}, 2, "missing subcommand"},
      {{"maintenance", "frob"}, 2, "unknown subcommand"},
      {{"maintenance", "params"}, 2, "missing subcommand"},
      {{"maintenance", "params", "set"}, 2, "nothing to set"},
      {{"maintenance", "params", "set", "--owner", "nobody"}, 2, "--owner needs USER@HOST"},
      {{"maintenance", "params", "set", "--quick-interval", "soon"},
       2,
       "--quick-interval needs a duration"},
      {{"maintenance", "params", "set", "--full-cycle", "maybe"},
       2,
       "--full-cycle needs true or false"},
      {{"maintenance", "params", "set", "--log-max-count", "-1"}, 2, "--log-max-count needs"},
      {{"maintenance", "params", "show", "--owner", "a@b"}, 2, "show takes no flags"},
  });
}

}  // namespace
}  // namespace tavro::cli
