/*
 * Tests the readers with an Environment built over a map, then reads the real process environment
 * through setenv and unsetenv.
 */
#include "common/env.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>

namespace velmora {
namespace {

// Only the second test writes this name into the process environment, and it unsets it before
// returning.
constexpr const char* kVariable = "VELMORA_ENV_TEST_SWITCH";

TEST(Env, BoolAndNonEmptyReadTheVariable) {
  struct Case {
    const char* value;  // nullptr: unset
    bool with_false_fallback;
    bool with_true_fallback;
    // The expected results of EnvBoolOr with each fallback and of EnvNonEmpty. "yes" and the empty
    // value yield the fallback, while a present empty value still counts as not non-empty.
    bool non_empty;
  } cases[] = {
      {nullptr, false, true, false}, {"", false, true, false},  {"1", true, true, true},
      {"True", true, true, true},    {"f", false, false, true}, {"FALSE", false, false, true},
      {"yes", false, true, true},    {"0", false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    // std::less<> lets find take the string_view directly.
    std::map<std::string, std::string, std::less<>> vars;
    if (c.value) vars[kVariable] = c.value;
    Environment env = [&](std::string_view name) -> std::optional<std::string> {
      auto it = vars.find(name);
      if (it == vars.end()) return std::nullopt;
      return it->second;
    };
    EXPECT_EQ(EnvBoolOr(env, kVariable, false), c.with_false_fallback);
    EXPECT_EQ(EnvBoolOr(env, kVariable, true), c.with_true_fallback);
    EXPECT_EQ(EnvNonEmpty(env, kVariable), c.non_empty);
  }
}

TEST(Env, ProcessEnvironmentReadsTheProcess) {
  setenv(kVariable, "true", 1);
  EXPECT_TRUE(EnvBoolOr(ProcessEnvironment(), kVariable, false));
  unsetenv(kVariable);
  EXPECT_EQ(ProcessEnvironment()(kVariable), std::nullopt);
}

}  // namespace
}  // namespace velmora
