#include "common/env.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace velmora {
namespace {

constexpr const char* kVariable = "VELMORA_ENV_TEST_SWITCH";

TEST(Env, BoolAndNonEmptyReadTheVariable) {
  struct Case {
    const char* value;  // nullptr: unset
    bool with_false_fallback;
    bool with_true_fallback;
    bool non_empty;
  } cases[] = {
      {nullptr, false, true, false}, {"", false, true, false},  {"1", true, true, true},
      {"True", true, true, true},    {"f", false, false, true}, {"FALSE", false, false, true},
      {"yes", false, true, true},    {"0", false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    if (c.value) {
      setenv(kVariable, c.value, 1);
    } else {
      unsetenv(kVariable);
    }
    EXPECT_EQ(EnvBoolOr(kVariable, false), c.with_false_fallback);
    EXPECT_EQ(EnvBoolOr(kVariable, true), c.with_true_fallback);
    EXPECT_EQ(EnvNonEmpty(kVariable), c.non_empty);
  }
  unsetenv(kVariable);
}

}  // namespace
}  // namespace velmora
