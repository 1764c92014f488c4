/*
 * Tests SwitchesFromEnvironment against an in-memory environment. Each test fills a map of
 * variables and reads the switches through a helper that also records warnings. The tests check
 * the defaults, the effect of each variable, and how the verify percentage is parsed or rejected.
 */
#include "tavro/repo/switches.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace tavro::repo {
namespace {

struct Environment {
  // std::less<> lets find take the string_view that the lookup is given, without building a
  // string.
  std::map<std::string, std::string, std::less<>> vars;
  std::vector<std::string> warnings;

  DiagnosticSwitches Read() {
    // The lookup returns nullopt for a missing name, and otherwise the stored text, which may be
    // empty. Each warning is appended to `warnings`.
    return SwitchesFromEnvironment(
        [this](std::string_view name) -> std::optional<std::string> {
          auto it = vars.find(name);
          if (it == vars.end()) return std::nullopt;
          return it->second;
        },
        [this](std::string_view w) { warnings.emplace_back(w); });
  }
};

TEST(Switches, UnsetVariablesGiveTheDefaults) {
  Environment env;
  DiagnosticSwitches s = env.Read();
  EXPECT_TRUE(s.clock_skew_check);
  EXPECT_FALSE(s.verify_invariants);
  EXPECT_FALSE(s.ignore_malformed_manifests);
  EXPECT_FALSE(s.debug_manifests);
  EXPECT_FALSE(s.ignore_maintenance_rewrite_errors);
  EXPECT_FALSE(s.maintenance_content_verify_percent.has_value());
  EXPECT_TRUE(env.warnings.empty());
}

TEST(Switches, EachVariableSetsItsSwitch) {
  Environment env;
  env.vars = {{"TAVRO_ENABLE_CLOCK_SKEW_CHECK", "false"},
              {"TAVRO_VERIFY_INVARIANTS", "x"},
              {"TAVRO_IGNORE_MALFORMED_MANIFEST_CONTENTS", "1"},
              {"TAVRO_DEBUG_MANIFEST_MANAGER", "yes"},
              {"TAVRO_IGNORE_MAINTENANCE_REWRITE_ERROR", "0"}};
  DiagnosticSwitches s = env.Read();
  EXPECT_FALSE(s.clock_skew_check);
  EXPECT_TRUE(s.verify_invariants);
  EXPECT_TRUE(s.ignore_malformed_manifests);
  EXPECT_TRUE(s.debug_manifests);
  // Any text turns it on, "0" included, as the variable always meant.
  EXPECT_TRUE(s.ignore_maintenance_rewrite_errors);
  // An unparsable boolean leaves the skew check on.
  env.vars = {{"TAVRO_ENABLE_CLOCK_SKEW_CHECK", "hayır"}, {"TAVRO_VERIFY_INVARIANTS", ""}};
  // The map was replaced, so TAVRO_VERIFY_INVARIANTS is now empty. That counts as unset, so
  // verify_invariants must read false again.
  s = env.Read();
  EXPECT_TRUE(s.clock_skew_check);
  EXPECT_FALSE(s.verify_invariants);
}

TEST(Switches, VerifyPercentageIsANumberOrIgnoredWithAWarning) {
  // An empty value is skipped with no warning. Text that is not a number, or only partly one as in
  // "50%", gives no value and exactly one warning.
  struct Case {
    const char* value;
    std::optional<double> want;
    bool warned;
  } cases[] = {
      {"", std::nullopt, false}, {"0", 0.0, false},           {"100", 100.0, false},
      {"12.5", 12.5, false},     {"yüz", std::nullopt, true}, {"50%", std::nullopt, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    // A fresh environment for each case keeps warnings from earlier cases out of the count.
    Environment env;
    env.vars["TAVRO_MAINTENANCE_CONTENT_VERIFY_PERCENTAGE"] = c.value;
    DiagnosticSwitches s = env.Read();
    EXPECT_EQ(s.maintenance_content_verify_percent, c.want);
    // ASSERT stops the case when the count is wrong, before warnings[0] is read.
    ASSERT_EQ(env.warnings.size(), c.warned ? 1u : 0u);
    if (c.warned) {
      EXPECT_EQ(env.warnings[0],
                std::string("The 'TAVRO_MAINTENANCE_CONTENT_VERIFY_PERCENTAGE' environment "
                            "variable appears to have a non numeric value: '\"") +
                    c.value + "\"', ignoring it");
    }
  }
}

}  // namespace
}  // namespace tavro::repo
