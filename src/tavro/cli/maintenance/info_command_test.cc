// tavro maintenance info, each step a fresh process.
#include "tavro/cli/maintenance/maintenance_testing.h"

namespace tavro::cli {
namespace {

// The fixture gives each test its own repository and connection, so runs recorded in one test
// never show up in another.
class MaintenanceInfoTest : public testing::MaintenanceCliTest {};

// Matches may overlap, because each search starts one character after the last match; "aa" occurs
// twice in "aaa".
size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) n++;
  return n;
}

TEST_F(MaintenanceInfoTest, FreshRepositoryHasNoOwnerAndNothingRan) {
  auto r = Run({"maintenance", "info"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(Contains(r.out, "owner:        (none; this client is ")) << r.out;
  EXPECT_TRUE(Contains(r.out, "quick cycle:  enabled, every 1h0m0s, due now (never ran)")) << r.out;
  EXPECT_TRUE(Contains(r.out, "full cycle:   enabled, every 24h0m0s, due now (never ran)"))
      << r.out;
  EXPECT_TRUE(Contains(r.out, "no maintenance task has run yet")) << r.out;
}

TEST_F(MaintenanceInfoTest, ShowsTheLastRunsOfEachTaskWithTheirStatistics) {
  // The owner is set before any run, and the test later expects this client to be the owner. One
  // full run and three quick runs give the four advance-epoch runs counted below.
  ASSERT_EQ(Run({"maintenance", "set", "--owner", "me"}).status, 0);
  ASSERT_EQ(Run({"maintenance", "run", "--full"}).status, 0);
  for (int i = 0; i < 3; i++) ASSERT_EQ(Run({"maintenance", "run"}).status, 0);

  auto text = Run({"maintenance", "info"});
  ASSERT_EQ(text.status, 0) << text.err;
  EXPECT_TRUE(Contains(text.out, " (this client)\n")) << text.out;
  EXPECT_TRUE(Contains(text.out, "quick cycle:  enabled, every 1h0m0s, next ")) << text.out;
  EXPECT_TRUE(Contains(text.out, "full cycle:   enabled, every 24h0m0s, next ")) << text.out;
  EXPECT_TRUE(Contains(text.out, "  snapshot-gc\n")) << text.out;
  EXPECT_TRUE(Contains(text.out, "inUseContentCount ")) << text.out;
  // Four runs of advance-epoch are kept; the text shows the newest three,
  // each with its statistics.
  EXPECT_EQ(Count(text.out, "currentEpoch "), 3u) << text.out;
  // No run may have failed; a failed one would show "failed: " in the text.
  EXPECT_FALSE(Contains(text.out, "failed")) << text.out;

  // The JSON has every run kept, with the statistics as stored.
  velmora::Json info = Info();
  EXPECT_EQ(info["isOwner"], true);
  EXPECT_EQ(info["params"]["owner"], info["clientIdentity"]);
  EXPECT_EQ(info["schedule"]["runs"]["advance-epoch"].size(), 4u);
  EXPECT_EQ(info["schedule"]["runs"]["snapshot-gc"][0]["extra"][0]["kind"], "snapshotGCStats");
}

// Refused arguments exit with status 2 and the usage text; a missing connection file is a plain
// failure with status 1.
TEST_F(MaintenanceInfoTest, ClearErrors) {
  ExpectRefused({
      {{"maintenance", "info", "now"}, 2, "too many arguments"},
      {{"maintenance", "info", "--all"}, 2, "--all"},
  });
  // This calls Tavro directly instead of Run, which would add the fixture's own connection file.
  auto unconnected =
      Tavro({"maintenance", "info", "--config-file", (dir_ / "none").string()}, env_);
  EXPECT_EQ(unconnected.status, 1);
  EXPECT_TRUE(Contains(unconnected.err, "not connected")) << unconnected.err;
}

}  // namespace
}  // namespace tavro::cli
