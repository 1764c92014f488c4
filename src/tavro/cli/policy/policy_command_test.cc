// tavro policy set|show|ls|rm, each step a fresh process.
#include "tavro/cli/cli_testing.h"

namespace tavro::cli {
namespace {

// Fixture over testing::RepoCliTest; Run returns the command's exit status, standard output and
// standard error, which the cases below inspect.
class PolicyCommandTest : public testing::RepoCliTest {
 protected:
  // Fails the test unless the command succeeds; its standard output.
  std::string Ok(const std::vector<std::string>& args) {
    auto r = Run(args);
    // args[1] is the subcommand (set, show, ls or rm), because every call here starts with
    // "policy", so a failure names the step that broke.
    EXPECT_EQ(r.status, 0) << args[1] << ": " << r.err;
    return r.out;
  }
};

// Builds two levels and checks that they merge. Global sets keep-latest, an ignore rule and
// compression. User ada@box sets daily retention, two ignore rules, three kinds of schedule,
// one-file-system and a splitter.
TEST_F(PolicyCommandTest, LevelsMergeAndShowWhereEachValueComesFrom) {
  Ok({"policy", "set", "--global", "--keep-latest", "5", "--add-ignore", "*.tmp", "--compression",
      "zstd"});
  Ok({"policy",
      "set",
      "--user",
      "ada@box",
      "--keep-daily",
      "2",
      "--add-ignore",
      "*.bak",
      "--add-ignore",
      "*.old",
      "--times",
      "23:30,9:05",
      "--interval",
      "1h30m",
      "--cron",
      "0 3 * * *",
      "--cron",
      "30 4 * * 1",
      "--one-file-system",
      "true",
      "--splitter",
      "FIXED-1M"});

  // Without --effective, show prints only the values stored at that one level.
  const std::string user = Ok({"policy", "show", "ada@box"});
  // The interval "1h30m" comes back as 3600 + 1800 = 5400 seconds. The times "23:30,9:05" come
  // back sorted, with 9:05 first. The two --cron values keep the order they were given in.
  for (const char* line :
       {"retention.keepDaily", "files.ignore", "*.bak,*.old", "scheduling.intervalSeconds", "5400",
        "{\"hour\":9,\"min\":5},{\"hour\":23,\"min\":30}", "0 3 * * *,30 4 * * 1",
        "files.oneFileSystem", "splitter.algorithm", "FIXED-1M"}) {
    EXPECT_TRUE(Contains(user, line)) << line << "\n" << user;
  }
  // keepLatest is set only globally, so its absence here shows that the level's own view does not
  // merge in other levels.
  EXPECT_FALSE(Contains(user, "keepLatest")) << user;

  // A path below the user: each value from the level that set it.
  const std::string effective = Ok({"policy", "show", "--path", "ada@box:/data", "--effective"});
  // One expected row of the effective view: key, value and the level it must be attributed to.
  struct Origin {
    const char* key;
    const char* value;
    const char* from;
  };
  // keepHourly 48 is set by neither level, so this row checks that the defaults act as the last
  // level of the merge.
  for (const Origin& o : std::vector<Origin>{{"retention.keepDaily", "2", "user ada@box"},
                                             {"retention.keepLatest", "5", "global"},
                                             {"retention.keepHourly", "48", "default"},
                                             {"files.ignore", "*.bak,*.old", "user ada@box"},
                                             {"compression.compressorName", "zstd", "global"}}) {
    // Two leading spaces and one trailing space anchor the key, so a longer key that starts with
    // the same text cannot match. The line runs from there to the next newline.
    const size_t at = effective.find(std::string("  ") + o.key + " ");
    ASSERT_NE(at, std::string::npos) << o.key << "\n" << effective;
    const std::string line = effective.substr(at, effective.find('\n', at) - at);
    // The value is wrapped in spaces so that "2" cannot match inside another number on the line.
    EXPECT_TRUE(Contains(line, std::string(" ") + o.value + " ")) << line;
    EXPECT_TRUE(Contains(line, std::string("from ") + o.from)) << line;
  }
  const std::string as_json =
      Ok({"policy", "show", "--path", "ada@box:/data", "--effective", "--json"});
  // In JSON form, the effective view maps each key to the name of the level it came from.
  EXPECT_TRUE(Contains(as_json, "\"retention.keepDaily\": \"user ada@box\"")) << as_json;

  // Changing some values keeps the others; "inherit" unsets one.
  Ok({"policy", "set", "ada@box", "--remove-ignore", "*.bak", "--keep-daily", "inherit",
      "--manual"});
  // Expected after the partial change: removing *.bak leaves *.old, "inherit" drops keepDaily,
  // --manual clears the interval and cron, and oneFileSystem keeps its earlier value.
  const std::string changed = Ok({"policy", "show", "--user", "ada@box", "--json"});
  EXPECT_TRUE(Contains(changed, "\"*.old\"")) << changed;
  EXPECT_FALSE(Contains(changed, "*.bak") || Contains(changed, "keepDaily")) << changed;
  EXPECT_TRUE(Contains(changed, "\"manual\": true")) << changed;
  EXPECT_FALSE(Contains(changed, "intervalSeconds") || Contains(changed, "cron")) << changed;
  EXPECT_TRUE(Contains(changed, "\"oneFileSystem\": true")) << changed;

  const std::string listed = Ok({"policy", "ls"});
  // ls pads each level name with two spaces on both sides, which is what these substrings rely on.
  EXPECT_TRUE(Contains(listed, "  global  ")) << listed;
  EXPECT_TRUE(Contains(listed, "  user ada@box  ")) << listed;

  Ok({"policy", "rm", "--user", "ada@box"});
  EXPECT_FALSE(Contains(Ok({"policy", "ls"}), "ada@box"));
  // Showing a level that was removed is a runtime failure, exit 1, not a usage error.
  auto gone = Run({"policy", "show", "ada@box"});
  EXPECT_EQ(gone.status, 1);
  EXPECT_TRUE(Contains(gone.err, "no policy is defined for user ada@box")) << gone.err;
}

// Values no policy may hold are the command line's fault (exit 2), refused
// before anything is read or stored.
TEST_F(PolicyCommandTest, RefusedValuesStoreNothing) {
  // A known global policy is stored first, so that the comparison at the end proves the refused
  // commands changed nothing.
  Ok({"policy", "set", "--global", "--keep-latest", "4"});
  const std::string before = Ok({"policy", "show", "--global", "--json"});
  const std::vector<std::string> set = {"policy", "set", "--global"};
  // Prefixes "policy set --global" to a case's own flags, so each case lists only what it tests.
  auto with = [&](std::vector<std::string> more) {
    more.insert(more.begin(), set.begin(), set.end());
    return more;
  };
  // Each case gives its arguments, the expected exit status and a piece of standard error. "-1"
  // passes flag parsing and is refused by the policy's validation under the field name, while
  // "many" is refused by flag parsing itself. Only the rm of an unknown path is a runtime failure,
  // with exit 1.
  for (const testing::Refusal& c : std::vector<testing::Refusal>{
           {with({"--keep-latest", "-1"}), 2, "\"retention.keepLatest\": -1 is negative"},
           {with({"--max-parallel-file-reads", "-3"}), 2, "\"upload.maxParallelFileReads\""},
           {with({"--compression", "nosuch"}), 2, "\"compression.compressorName\""},
           {with({"--metadata-compression", "nosuch"}), 2,
            "\"metadataCompression.compressorName\""},
           {with({"--splitter", "nosuch"}), 2, "\"splitter.algorithm\""},
           {with({"--cron", "not a schedule"}), 2, "invalid cron expression"},
           {{"policy", "set", "--path", "a@b:/x", "--max-parallel-snapshots", "2"},
            2,
            "cannot be specified for paths"},
           {with({"--keep-daily", "many"}), 2, "--keep-daily needs a whole number"},
           {with({"--one-file-system", "yes"}), 2, "--one-file-system needs true, false"},
           {with({"--interval", "5x"}), 2, "--interval needs a duration"},
           {with({"--times", "25:00"}), 2, "invalid hour"},
           {with({"--volume-shadow-copy", "sometimes"}), 2, "--volume-shadow-copy needs"},
           {with({"--manual", "--interval", "1h"}), 2, "cannot be combined"},
           {with({}), 2, "nothing to set"},
           {{"policy", "set", "--keep-latest", "1"}, 2, "missing TARGET"},
           {{"policy", "set", "--user", "nohost", "--keep-latest", "1"},
            2,
            "--user needs USER@HOST"},
           {{"policy", "set", "--global", "--host", "h", "--keep-latest", "1"},
            2,
            "more than one TARGET"},
           {{"policy", "show", "--keep-latest", "1"}, 2, "belong to \"set\""},
           {{"policy", "frob"}, 2, "unknown subcommand"},
           {{"policy", "rm", "--path", "/nowhere"}, 1, "no policy is defined for path"},
       }) {
    auto r = Run(c.args);
    // args.back() is usually the offending value, which identifies the case in a failure message.
    EXPECT_EQ(r.status, c.status) << c.args.back() << ": " << r.err;
    EXPECT_TRUE(Contains(r.err, c.message)) << r.err;
  }
  // The stored global policy must match byte for byte what was read before the refusals.
  EXPECT_EQ(Ok({"policy", "show", "--global", "--json"}), before);
  // The --path case for a@b was refused, so no level for it may appear.
  EXPECT_EQ(Ok({"policy", "ls"}).find("a@b"), std::string::npos);
}

}  // namespace
}  // namespace tavro::cli
