// tavro manifest ls|show, each step a fresh process.
#include "tavro/cli/cli_testing.h"

namespace tavro::cli {
namespace {

class ManifestCommandTest : public testing::RepoCliTest {};

// A snapshot and a global policy make two kinds of manifests to list and filter.
TEST_F(ManifestCommandTest, ListsAndFiltersByLabels) {
  testing::WriteFile(dir_ / "src/x", "x");
  const std::string snap = Snapshot(dir_ / "src");
  ASSERT_EQ(Run({"policy", "set", "--global", "--keep-daily", "3"}).status, 0);

  auto all = Run({"manifest", "ls"});
  ASSERT_EQ(all.status, 0) << all.err;
  EXPECT_TRUE(Contains(all.out, snap + "  ")) << all.out;
  EXPECT_TRUE(Contains(all.out, " type:snapshot")) << all.out;
  EXPECT_TRUE(Contains(all.out, " policyType:global type:policy")) << all.out;

  auto snapshots = Run({"manifest", "ls", "--filter", "type=snapshot", "--filter",
                        "path=" + (dir_ / "src").string()});
  ASSERT_EQ(snapshots.status, 0) << snapshots.err;
  // The ID is the first 32 characters of the line.
  EXPECT_EQ(snapshots.out.substr(0, 32), snap);
  // Both filters must match, so only the snapshot's single line remains.
  EXPECT_EQ(std::count(snapshots.out.begin(), snapshots.out.end(), '\n'), 1) << snapshots.out;
  auto none = Run({"manifest", "ls", "--filter", "type=snapshot", "--filter", "path=/elsewhere"});
  ASSERT_EQ(none.status, 0) << none.err;
  // When nothing matches, nothing is printed and the exit status is still 0.
  EXPECT_EQ(none.out, "");

  auto shown = Run({"manifest", "show", snap});
  ASSERT_EQ(shown.status, 0) << shown.err;
  EXPECT_TRUE(Contains(shown.out, "\"rootEntry\"")) << shown.out;
}

TEST_F(ManifestCommandTest, ClearErrors) {
  // Status 2 marks usage errors. A well-formed ID that is not in the repository fails with status
  // 1 and "not found".
  for (const testing::Refusal& c : std::vector<testing::Refusal>{
           {{"manifest"}, 2, "missing subcommand"},
           {{"manifest", "ls", "--filter", "type"}, 2, "a filter is LABEL=VALUE"},
           {{"manifest", "ls", "extra"}, 2, "ls takes no arguments"},
           {{"manifest", "show"}, 2, "expected one manifest ID"},
           {{"manifest", "show", "0123456789abcdef0123456789abcdef"}, 1, "not found"},
       }) {
    auto r = Run(c.args);
    EXPECT_EQ(r.status, c.status) << c.args.back() << " " << r.err;
    EXPECT_TRUE(Contains(r.err, c.message)) << r.err;
  }
}

}  // namespace
}  // namespace tavro::cli
