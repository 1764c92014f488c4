/*
 * Tests the policy code end to end: JSON round trips and error naming, level merging, path checks
 * and parents, source labels, cron parsing and matching, time-of-day text, validation, per-file
 * compressor choice and the inheritance tree. Most tests are tables run in a loop, each case
 * carrying its input and expected result. SCOPED_TRACE or a streamed value names the failing case.
 * EveryField supplies a policy with every field set, used both for the round trip and as a
 * validation input.
 */
#include "tavro/policy/policy.h"

#include <gtest/gtest.h>

#include <functional>

#include "common/json.h"
#include "common/strings.h"

#include "tavro/policy/cron.h"
#include "tavro/policy/errors.h"
#include "tavro/policy/merge.h"
#include "tavro/policy/source.h"
#include "tavro/policy/tree.h"
#include "tavro/policy/validate.h"

namespace tavro::policy {
namespace {

// Every field gets a value that differs from unset, so the round trip touches each one. The brace
// lists follow struct member order; for example, files is ignore, no_parent_ignore,
// ignore_dot_files, no_parent_dot_files, ignore_cache_dirs, max_file_size, one_file_system.
// Reordering a struct's members silently changes what these set.
Policy EveryField() {
  Policy p;
  p.retention = {1, 2, 3, 4, 5, 6, true};
  p.files = {{"*.tmp"}, true, {".ignore"}, true, true, 1000, false};
  p.error_handling = {true, false, true};
  // manual is true here alongside an interval and a cron entry, a mix the validation test has to
  // undo.
  p.scheduling = {3600, {{9, 5}, {23, 30}}, true, true, {"0 * * * * # hourly"}, false};
  p.compression = {"zstd", {".txt"}, true, {".jpg"}, true, 10, 20};
  p.metadata_compression.compressor_name = "gzip";
  p.splitter.algorithm = "FIXED-4M";
  p.actions.before_folder = ActionCommand{"/bin/a", {"x", "y"}, "", 5, "essential"};
  p.actions.after_folder = ActionCommand{"", {}, "echo hi", 0, ""};
  p.actions.before_snapshot_root = ActionCommand{"/bin/b"};
  p.actions.after_snapshot_root = ActionCommand{"/bin/c"};
  p.os_snapshots.volume_shadow_copy = OSSnapshotMode::kWhenAvailable;
  p.logging.directories = {1, 2};
  p.logging.entries = {3, 4, 5, 6};
  // 1 << 40 does not fit in 32 bits, so this checks that the int64_t value survives JSON.
  p.upload = {7, 8, int64_t{1} << 40};
  p.no_parent = true;
  return p;
}

TEST(PolicyJson, EveryFieldRoundTripsAndEmptyIsBraces) {
  const Policy p = EveryField();
  auto back = Policy::FromJsonText(p.ToJsonText());
  ASSERT_TRUE(back.ok()) << back.error().text();
  // Compared as text, so any field lost or changed on the way back fails.
  EXPECT_EQ(back->ToJsonText(), p.ToJsonText());
  EXPECT_EQ(back->files.ignore_dot_files, std::vector<std::string>{".ignore"});
  EXPECT_EQ(back->os_snapshots.volume_shadow_copy, OSSnapshotMode::kWhenAvailable);
  EXPECT_EQ(back->actions.before_folder, p.actions.before_folder);
  EXPECT_EQ(back->upload.parallel_upload_above_size, int64_t{1} << 40);

  // Sections in the fixed order, whatever order the fields were set in.
  std::vector<std::string> sections;
  const velmora::Json json = p.ToJson();
  // The expected list is the section order of the visited fields, with noParent last as a
  // top-level key.
  for (const auto& [k, v] : json.items()) sections.push_back(k);
  EXPECT_EQ(sections,
            (std::vector<std::string>{"retention", "files", "errorHandling", "scheduling",
                                      "compression", "metadataCompression", "splitter", "actions",
                                      "osSnapshots", "logging", "upload", "noParent"}));

  // A default-constructed policy has nothing set, so both writing it and reading "{}" back give
  // "{}".
  EXPECT_EQ(Policy().ToJsonText(), "{}");
  auto empty = Policy::FromJsonText("{}");
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->ToJsonText(), "{}");
}

// An optional holding 0 or false counts as set and is written. The plain max_file_size of 0 counts
// as unset and is left out.
TEST(PolicyJson, OptionalZeroIsKeptAndUnsetIsOmitted) {
  Policy p;
  p.retention.keep_daily = 0;
  p.files.max_file_size = 0;
  p.error_handling.ignore_file_errors = false;
  EXPECT_EQ(p.ToJsonText(),
            R"({"retention":{"keepDaily":0},"errorHandling":{"ignoreFileErrors":false}})");
}

// Each bad value must fail with kInvalidPolicy and a message holding the field's full dotted path,
// including a list index such as timeOfDay[0].
TEST(PolicyJson, BadFieldsAreNamed) {
  struct Case {
    const char* json;
    const char* field;
  } cases[] = {
      {R"({"retention":{"keepDaily":"7"}})", "retention.keepDaily"},
      {R"({"retention":{"keepDaily":1.5}})", "retention.keepDaily"},
      {R"({"osSnapshots":{"volumeShadowCopy":{"enable":7}}})",
       "osSnapshots.volumeShadowCopy.enable"},
      {R"({"scheduling":{"timeOfDay":[{"hour":"x"}]}})", "scheduling.timeOfDay[0].hour"},
      {R"({"files":{"ignore":"*.tmp"}})", "files.ignore"},
  };
  for (const Case& c : cases) {
    auto p = Policy::FromJsonText(c.json);
    ASSERT_TRUE(p.failed()) << c.json;
    EXPECT_TRUE(p.error().Is(kInvalidPolicy));
    EXPECT_NE(p.error().text().find(c.field), std::string::npos) << p.error().text();
  }
  // Unknown keys are ignored.
  EXPECT_TRUE(Policy::FromJsonText(R"({"future":{"x":1},"retention":{"other":true}})").ok());
}

// MergePolicies reads each level's origin back from its labels, so test levels need labels for
// Definition to name them.
Policy WithLabels(Policy p, const SourceInfo& s) {
  p.labels = LabelsForSource(s);
  return p;
}

TEST(MergePolicies, Table) {
  const SourceInfo global, host{"h"}, user{"h", "u"}, path{"h", "u", "/data"};
  struct Case {
    const char* name;
    std::vector<Policy> list;  // most specific first
    std::function<void(const Policy&, const Definition&)> check;
  };
  auto make = [](const SourceInfo& s, auto&& set) {
    Policy p;
    set(p);
    return WithLabels(p, s);
  };
  std::vector<Case> cases = {
      {"ignore lists are taken whole, compress lists unioned and sorted",
       {make(user,
             [](Policy& p) {
               p.files.ignore = {"*.bak"};
               p.compression.never_compress = {".zip", ".gz"};
             }),
        make(global,
             [](Policy& p) {
               p.files.ignore = {"*.tmp"};
               p.compression.never_compress = {".gz", ".7z"};
             })},
       [&](const Policy& e, const Definition& d) {
         // The user's ignore list replaces the global one entirely, while never_compress from both
         // levels is merged: {".zip",".gz"} and {".gz",".7z"} become {".7z",".gz",".zip"}.
         EXPECT_EQ(e.files.ignore, std::vector<std::string>{"*.bak"});
         EXPECT_EQ(e.compression.never_compress, (std::vector<std::string>{".7z", ".gz", ".zip"}));
         // Definition records the user level, the one that supplied the kept list.
         EXPECT_EQ(d.at("files.ignore"), user);
       }},
      {"first level that sets a value wins, defaults fill the rest",
       {make(path, [](Policy& p) { p.retention.keep_daily = 0; }), make(host,
                                                                        [](Policy& p) {
                                                                          p.retention.keep_daily =
                                                                              30;
                                                                          p.retention.keep_hourly =
                                                                              1;
                                                                        })},
       [&](const Policy& e, const Definition& d) {
         // An optional 0 counts as set, so the path level's 0 beats the host's 30.
         EXPECT_EQ(e.retention.keep_daily, 0);
         EXPECT_EQ(e.retention.keep_hourly, 1);
         // Neither level sets keep_latest, so the default of 10 fills it.
         EXPECT_EQ(e.retention.keep_latest, 10);
         EXPECT_EQ(e.metadata_compression.compressor_name, "zstd-fastest");
         EXPECT_EQ(d.at("retention.keepDaily"), path);
         EXPECT_EQ(d.at("retention.keepHourly"), host);
         EXPECT_EQ(d.count("retention.keepLatest"), 0u);  // from the defaults
       }},
      {"noParent stops before less specific levels and the defaults",
       {make(user, [](Policy& p) { p.no_parent = true; }),
        make(global, [](Policy& p) { p.compression.compressor_name = "zstd"; })},
       [&](const Policy& e, const Definition&) {
         // noParent on the user level ends the merge, so the global compressor and every default
         // are dropped, and these fields stay empty or unset.
         EXPECT_TRUE(e.compression.compressor_name.empty());
         EXPECT_TRUE(e.metadata_compression.compressor_name.empty());
         EXPECT_FALSE(e.retention.keep_latest.has_value());
       }},
      {"no-parent list flags stop later additions but keep their own level's",
       {make(path,
             [](Policy& p) {
               p.scheduling.time_of_day = {{10, 0}};
               p.compression.only_compress = {".txt"};
             }),
        make(user,
             [](Policy& p) {
               p.scheduling.time_of_day = {{8, 0}, {10, 0}};
               p.scheduling.no_parent_time_of_day = true;
               p.compression.only_compress = {".log"};
               p.compression.no_parent_only_compress = true;
             }),
        make(global,
             [](Policy& p) {
               p.scheduling.time_of_day = {{1, 0}};
               p.compression.only_compress = {".csv"};
             })},
       [&](const Policy& e, const Definition&) {
         // The path level's 10:00 is kept, and the user level adds 8:00 and then sets its flag, so
         // the global 1:00 never joins. In the same way, ".csv" is left out of only_compress.
         EXPECT_EQ(e.scheduling.time_of_day, (std::vector<TimeOfDay>{{8, 0}, {10, 0}}));
         EXPECT_EQ(e.compression.only_compress, (std::vector<std::string>{".log", ".txt"}));
         EXPECT_TRUE(e.scheduling.no_parent_time_of_day);
       }},
      {"folder actions come only from the first policy",
       {make(path, [](Policy& p) { p.actions.after_folder = ActionCommand{"/a"}; }),
        make(global,
             [](Policy& p) {
               p.actions.before_folder = ActionCommand{"/g"};
               p.actions.before_snapshot_root = ActionCommand{"/r"};
             })},
       [&](const Policy& e, const Definition&) {
         // before_folder from the global level is ignored, because folder actions come only from
         // the first policy. before_snapshot_root is inherited like other values.
         EXPECT_FALSE(e.actions.before_folder.has_value());
         EXPECT_EQ(e.actions.after_folder->path, "/a");
         EXPECT_EQ(e.actions.before_snapshot_root->path, "/r");
       }},
      {"an empty list is the defaults",
       {},
       [&](const Policy& e, const Definition& d) {
         // With no levels, the defaults are the first policy. Having no origin, they leave
         // Definition empty.
         EXPECT_TRUE(e.SameSettings(DefaultPolicy()));
         EXPECT_TRUE(d.empty());
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Definition d;
    Policy e = MergePolicies(c.list, path, &d);
    // Whatever the levels, the result carries the labels of the source passed in.
    EXPECT_EQ(e.labels, LabelsForSource(path));
    c.check(e, d);
  }
}

// A path may not end in a separator unless it is a root. "/", "\\", "C:\\" and "c:/" pass, while
// "C:/data/" and "C:\\\\" fail. A bare drive "C:" and relative paths pass.
TEST(PolicyPath, ValidationTable) {
  struct Case {
    const char* path;
    bool ok;
  } cases[] = {
      {"/", true},
      {"\\", true},
      {"C:\\", true},
      {"c:/", true},
      {"/home/ayse", true},
      {"C:\\Users", true},
      {"C:", true},
      {"relative/dir", true},
      {"/home/ayse/", false},
      {"C:\\Users\\", false},
      {"C:\\\\", false},
      {"//", false},
      {"\\\\server\\share\\", false},
      {"C:/data/", false},
  };
  for (const Case& c : cases) {
    Error err = ValidatePolicyPath(c.path);
    EXPECT_EQ(err.ok(), c.ok) << c.path;
    if (err.failed()) EXPECT_EQ(err.text(), "path cannot end with a slash or a backslash");
  }
}

TEST(PolicyPath, ParentTable) {
  struct Case {
    const char* path;
    const char* parent;
  } cases[] = {
      {"/a/b", "/a"},    {"/a", "/"},      {"/", "/"},      {"/a/b/", "/a"}, {"C:\\a\\b", "C:\\a"},
      {"C:\\a", "C:\\"}, {"C:\\", "C:\\"}, {"D:/x", "D:/"}, {"a", "a"},      {"\\", "\\"},
      {"/a\\b", "/a"},
  };
  // ParentPath drops a trailing separator first ("/a/b/" gives "/a") and keeps the separator on a
  // root ("C:\\a" gives "C:\\"). Roots and single relative names come back unchanged, and both
  // slash kinds count as separators ("/a\\b" gives "/a").
  for (const Case& c : cases) EXPECT_EQ(ParentPath(c.path), c.parent) << c.path;
}

TEST(PolicyLevels, LabelsFollowTheSetFields) {
  // Global labels carry only type and policyType. Each narrower level adds its own hostname or
  // username.
  EXPECT_EQ(LabelsForSource({}), (Labels{{"type", "policy"}, {"policyType", "global"}}));
  EXPECT_EQ(LabelsForSource({"h"}),
            (Labels{{"type", "policy"}, {"policyType", "host"}, {"hostname", "h"}}));
  EXPECT_EQ(
      LabelsForSource({"h", "u"}),
      (Labels{{"type", "policy"}, {"policyType", "user"}, {"hostname", "h"}, {"username", "u"}}));
  const SourceInfo p{"h", "u", "/x"};
  EXPECT_EQ(LabelsForSource(p).at("policyType"), "path");
  // Labels convert back to the same SourceInfo, which MergePolicies relies on for origins.
  EXPECT_EQ(SourceFromLabels(LabelsForSource(p)), p);
  EXPECT_EQ(SourceInfo{"h"}.String(), "@h");
  EXPECT_EQ(SourceInfo{}.String(), "(global)");
}

// Accepted: five fields with steps, ranges, lists, month and weekday names in any case, 7 as a
// weekday, "?" for the day of month, a trailing comment and extra spaces. Rejected: no fields, the
// wrong field count, out-of-range values, a step of 0, a reversed range, non-numbers and an empty
// list item.
TEST(Cron, Table) {
  struct Case {
    const char* expr;
    bool ok;
  } cases[] = {
      {"0 * * * *", true},
      {"*/15 9-17 * * mon-fri", true},
      {"30 2 1,15 jan,JUL *  # twice a month", true},
      {"0 0 * * 7", true},
      {"5/10 * ? * *", true},
      {"  0 12 * * 1  ", true},
      {"# only a comment", false},
      {"", false},
      {"0 * * *", false},
      {"0 * * * * *", false},
      {"60 * * * *", false},
      {"* 24 * * *", false},
      {"* * 0 * *", false},
      {"* * * 13 *", false},
      {"* * * * 8", false},
      {"*/0 * * * *", false},
      {"5-1 * * * *", false},
      {"x * * * *", false},
      {"1,,2 * * * *", false},
  };
  for (const Case& c : cases) {
    auto parsed = ParseCron(c.expr);
    EXPECT_EQ(parsed.ok(), c.ok) << c.expr << ": " << parsed.error().text();
    if (parsed.failed()) {
      // rfind at position 0 is a starts-with test: each error must begin with "invalid cron
      // expression" and the quoted input.
      EXPECT_EQ(parsed.error().text().rfind("invalid cron expression " + velmora::Quote(c.expr), 0),
                0u)
          << parsed.error().text();
    }
  }
}

TEST(Cron, Matches) {
  auto c = ParseCron("*/15 9-17 * * mon-fri # office hours");
  ASSERT_TRUE(c.ok());
  // 2026-03-02 is a Monday.
  EXPECT_TRUE(c->Matches({2026, 3, 2, 9, 45, 0, 1}));
  // Minute 46 is not a multiple of 15.
  EXPECT_FALSE(c->Matches({2026, 3, 2, 9, 46, 0, 1}));
  EXPECT_FALSE(c->Matches({2026, 3, 1, 9, 45, 0, 0}));
  // Both day fields restricted: either matches.
  auto d = ParseCron("0 0 13 * fri");
  ASSERT_TRUE(d.ok());
  EXPECT_TRUE(d->Matches({2026, 3, 13, 0, 0, 0, 5}));
  EXPECT_TRUE(d->Matches({2026, 3, 6, 0, 0, 0, 5}));
  // The 13th matches even on a Wednesday, while the 12th on a Thursday matches neither field.
  EXPECT_TRUE(d->Matches({2026, 3, 13, 0, 0, 0, 3}));
  EXPECT_FALSE(d->Matches({2026, 3, 12, 0, 0, 0, 4}));
  auto sunday = ParseCron("0 0 * * 7");
  ASSERT_TRUE(sunday.ok());
  // Weekday 7 in the expression matches a Sunday passed as 0.
  EXPECT_TRUE(sunday->Matches({2026, 3, 1, 0, 0, 0, 0}));
}

TEST(TimeOfDayText, ParseAndFormat) {
  EXPECT_EQ(ParseTimeOfDay("9:05")->ToString(), "9:05");
  EXPECT_EQ(ParseTimeOfDay("23:59")->ToString(), "23:59");
  EXPECT_EQ(ParseTimeOfDay("0900").error().text(), "invalid time of day, must be HH:MM");
  EXPECT_EQ(ParseTimeOfDay("24:00").error().text(),
            "invalid hour \"24\", must be between 0 and 23");
  EXPECT_EQ(ParseTimeOfDay("1:60").error().text(),
            "invalid minute \"60\", must be between 0 and 59");
  EXPECT_TRUE(ParseTimeOfDay("a:10").failed());
  std::vector<TimeOfDay> times = {{10, 5}, {9, 30}, {10, 5}, {9, 0}};
  SortAndDedupe(times);
  EXPECT_EQ(times, (std::vector<TimeOfDay>{{9, 0}, {9, 30}, {10, 5}}));
}

// Each case sets fields on an empty policy and validates it for a global or path source. An
// expected error need only appear somewhere within the message.
TEST(ValidatePolicy, Table) {
  const SourceInfo global, path{"h", "u", "/x"};
  struct Case {
    const char* name;
    std::function<void(Policy&)> set;
    const SourceInfo* target;
    const char* error;  // null: accepted; else a part of the text
  };
  std::vector<Case> cases = {
      {"every field set",
       [](Policy& p) {
         p = EveryField();
         // EveryField sets manual together with an interval and cron, which validation rejects, so
         // manual is cleared for this accepted case.
         p.scheduling.manual = false;
       },
       &global, nullptr},
      {"empty", [](Policy&) {}, &path, nullptr},
      {"negative count", [](Policy& p) { p.retention.keep_daily = -1; }, &global,
       "\"retention.keepDaily\": -1 is negative"},
      {"negative size", [](Policy& p) { p.compression.min_size = -5; }, &global,
       "\"compression.minSize\""},
      {"unknown compressor", [](Policy& p) { p.compression.compressor_name = "zip"; }, &global,
       "\"compression.compressorName\": unknown compressor \"zip\""},
      {"none compressor", [](Policy& p) { p.compression.compressor_name = "none"; }, &global,
       nullptr},
      {"unknown metadata compressor",
       [](Policy& p) { p.metadata_compression.compressor_name = "brotli"; }, &global,
       "metadataCompression.compressorName"},
      {"unknown splitter", [](Policy& p) { p.splitter.algorithm = "FIXED-3M"; }, &global,
       "unknown splitter \"FIXED-3M\""},
      {"bad cron",
       [](Policy& p) {
         // Only the second expression is bad (minute 61), and the error quotes it whole, comment
         // included.
         p.scheduling.cron = {"0 * * * *", "61 * * * * # bad"};
       },
       &global, "invalid scheduling policy: invalid cron expression \"61 * * * * # bad\""},
      {"manual with interval",
       [](Policy& p) {
         p.scheduling.manual = true;
         p.scheduling.interval_seconds = 60;
       },
       &global,
       "invalid scheduling policy: manual cannot be combined with other scheduling policies"},
      {"manual with cron",
       [](Policy& p) {
         p.scheduling.manual = true;
         p.scheduling.cron = {"0 0 * * *"};
       },
       &global, "manual cannot be combined"},
      {"manual alone", [](Policy& p) { p.scheduling.manual = true; }, &global, nullptr},
      {"hour out of range",
       [](Policy& p) {
         // JSON reading does not range-check times, so the hour-24 rejection comes from
         // validation.
         p.scheduling.time_of_day = {{24, 0}};
       },
       &global, "invalid hour \"24\""},
      {"parallel snapshots on a path", [](Policy& p) { p.upload.max_parallel_snapshots = 2; },
       &path, "invalid upload policy: max parallel snapshots cannot be specified for paths"},
      {"parallel snapshots globally", [](Policy& p) { p.upload.max_parallel_snapshots = 2; },
       &global, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Policy p;
    c.set(p);
    Error err = ValidatePolicy(*c.target, p);
    if (!c.error) {
      EXPECT_TRUE(err.ok()) << err.text();
      continue;
    }
    ASSERT_TRUE(err.failed());
    EXPECT_TRUE(err.Is(kInvalidPolicy));
    EXPECT_NE(err.text().find(c.error), std::string::npos) << err.text();
  }
}

// Extensions compare case-sensitively, so "photo.JPG" still compresses, and so do a name without
// an extension and a dot that sits only in a directory name. Sizes 9 and 1001 fall outside 10 to
// 1000. With only_compress set, ".csv" still compresses, because a non-match falls through to
// never_compress, which lists ".jpg".
TEST(CompressorForFile, Table) {
  CompressionPolicy c;
  c.compressor_name = "zstd";
  c.never_compress = {".jpg", ".zip"};
  c.min_size = 10;
  c.max_size = 1000;
  CompressionPolicy only = c;
  only.only_compress = {".txt"};
  CompressionPolicy none;
  none.compressor_name = "none";
  struct Case {
    const CompressionPolicy* policy;
    const char* name;
    int64_t size;
    const char* want;
  } cases[] = {
      {&c, "photo.jpg", 100, ""},         {&c, "photo.JPG", 100, "zstd"},
      {&c, "archive", 100, "zstd"},       {&c, "dir.jpg/file", 100, "zstd"},
      {&c, "dir.jpg\\file", 100, "zstd"}, {&c, "a.txt", 9, ""},
      {&c, "a.txt", 10, "zstd"},          {&c, "a.txt", 1001, ""},
      {&only, "a.txt", 100, "zstd"},      {&only, "a.jpg", 100, ""},
      {&only, "a.csv", 100, "zstd"},      {&none, "a.txt", 100, ""},
  };
  for (const Case& k : cases) {
    EXPECT_EQ(k.policy->CompressorForFile(k.name, k.size), k.want) << k.name << " " << k.size;
  }
  MetadataCompressionPolicy m;
  m.compressor_name = "none";
  // A metadata compressor named "none" means no compression and comes back as "".
  EXPECT_EQ(m.MetadataCompressor(), "");
  m.compressor_name = "zstd-fastest";
  EXPECT_EQ(m.MetadataCompressor(), "zstd-fastest");
}

TEST(PolicyTree, NestedPoliciesAndInheritance) {
  // An empty list gives the defaults labelled for this source, serving as the root's policy.
  Policy root = MergePolicies({}, {"h", "u", "/src"});
  Policy a;
  a.compression.compressor_name = "zstd";
  a.files.ignore = {"*.o"};
  Policy deep;
  deep.no_parent = true;
  deep.retention.keep_latest = 1;
  // Children are keyed by paths relative to the root. b and b/c exist only as steps on the way to
  // b/c/d.
  auto tree = Tree::Build(root, {{"./a", a}, {"./b/c/d", deep}});

  EXPECT_FALSE(tree->inherited());
  EXPECT_EQ(tree->Child("."), tree);
  EXPECT_EQ(tree->Child(""), tree);

  auto na = tree->Child("a");
  ASSERT_NE(na->DefinedPolicy(), nullptr);
  EXPECT_EQ(na->DefinedPolicy()->compression.compressor_name, "zstd");
  // a's own compressor wins, while its unset fields come from the root's effective policy.
  EXPECT_EQ(na->EffectivePolicy().compression.compressor_name, "zstd");
  EXPECT_EQ(na->EffectivePolicy().retention.keep_latest, 10);  // from the parent

  auto nb = tree->Child("b");
  EXPECT_TRUE(nb->inherited());
  EXPECT_EQ(nb->DefinedPolicy(), nullptr);
  // b has no policy of its own, so it shows the root's default compressor "none".
  EXPECT_EQ(nb->EffectivePolicy().compression.compressor_name, "none");

  auto nd = tree->Child("b/c/d");
  ASSERT_NE(nd->DefinedPolicy(), nullptr);
  // deep sets noParent, so only its own values remain: keep_latest is 1, and the defaults'
  // keep_daily of 7 is not applied.
  EXPECT_EQ(nd->EffectivePolicy().retention.keep_latest, 1);
  EXPECT_FALSE(nd->EffectivePolicy().retention.keep_daily.has_value());  // noParent

  // Unknown names inherit; a leaf that inherits is its own child.
  auto unknown = na->Child("x/y");
  EXPECT_TRUE(unknown->inherited());
  // x/y is not in the tree, yet the node it returns takes a's ignore list.
  EXPECT_EQ(unknown->EffectivePolicy().files.ignore, std::vector<std::string>{"*.o"});
  EXPECT_EQ(unknown->Child("z"), unknown);
  // With no node, the effective policy falls back to the defaults.
  EXPECT_EQ(EffectivePolicyOf(nullptr).retention.keep_latest, 10);
}

}  // namespace
}  // namespace tavro::policy
