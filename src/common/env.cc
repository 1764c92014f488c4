/*
 * Supplies the process environment as an Environment, plus two readers that turn a looked-up
 * variable into a boolean or a presence test.
 */
#include "common/env.h"

#include <cstdlib>

#include "common/strings.h"

namespace velmora {

Environment ProcessEnvironment() {
  return [](std::string_view name) -> std::optional<std::string> {
    // getenv needs a NUL-terminated name, which a string_view need not provide, hence the copy.
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
}

bool EnvBoolOr(const Environment& env, std::string_view name, bool fallback) {
  std::optional<std::string> value = env(name);
  return value ? ParseBoolOr(*value, fallback) : fallback;
}

bool EnvNonEmpty(const Environment& env, std::string_view name) {
  std::optional<std::string> value = env(name);
  return value && !value->empty();
}

}  // namespace velmora
