// tavro maintenance set, each step a fresh process.
#include "tavro/cli/maintenance/maintenance_testing.h"

namespace tavro::cli {
namespace {

class MaintenanceSetTest : public testing::MaintenanceCliTest {};

// One call names the owner, a switch and an interval; everything else keeps its default.
TEST_F(MaintenanceSetTest, ChangesOwnerCyclesAndIntervalsOnlyAsNamed) {
  auto set = Run(
      {"maintenance", "set", "--owner", "me", "--enable-quick", "false", "--full-interval", "7d"});
  ASSERT_EQ(set.status, 0) << set.err;
  // Disabling the quick cycle keeps its 1h interval.
  EXPECT_TRUE(Contains(set.out, "quick cycle:         disabled, every 1h0m0s")) << set.out;
  velmora::Json info = Info();
  EXPECT_EQ(info["isOwner"], true);
  EXPECT_EQ(info["params"]["owner"], info["clientIdentity"]);
  EXPECT_EQ(info["params"]["quick"]["enabled"], false);
  EXPECT_EQ(info["params"]["full"]["enabled"], true);
  // 7d in nanoseconds is 7 × 86400000000000.
  EXPECT_EQ(info["params"]["full"]["interval"], 7 * 86400000000000LL);

  // The older names of the switches still work; the owner stays.
  ASSERT_EQ(Run({"maintenance", "set", "--enable-full", "false", "--quick-cycle", "true",
                 "--quick-interval", "30m"})
                .status,
            0);
  auto text = Run({"maintenance", "info"});
  // The info output spaces its columns differently from the set output. The full interval of 168h
  // is the 7d set by the first call.
  EXPECT_TRUE(Contains(text.out, "quick cycle:  enabled, every 30m0s")) << text.out;
  EXPECT_TRUE(Contains(text.out, "full cycle:   disabled, every 168h0m0s")) << text.out;
  // The owner set by the first call survives a set that does not name it.
  EXPECT_TRUE(Contains(text.out, " (this client)\n")) << text.out;

  ASSERT_EQ(Run({"maintenance", "set", "--owner", "ops@server"}).status, 0);
  EXPECT_EQ(Info()["isOwner"], false);
}

// Every case is a usage error with exit status 2. The last two of them fail in Apply's checks for
// switches and durations.
TEST_F(MaintenanceSetTest, ClearErrors) {
  ExpectRefused({
      {{"maintenance", "set"}, 2, "nothing to set"},
      {{"maintenance", "set", "owner"}, 2, "too many arguments"},
      {{"maintenance", "set", "--owner", "server"}, 2, "--owner needs USER@HOST"},
      {{"maintenance", "set", "--enable-quick", "yes"}, 2, "--enable-quick needs true or false"},
      {{"maintenance", "set", "--enable-full", "true", "--full-cycle", "false"},
       2,
       "--enable-full and --full-cycle are the same flag"},
      {{"maintenance", "set", "--full-interval", "weekly"}, 2, "--full-interval needs a duration"},
  });
}

}  // namespace
}  // namespace tavro::cli
