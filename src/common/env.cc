#include "common/env.h"

#include <cstdlib>

#include "common/strings.h"

namespace velmora {

bool EnvBoolOr(const char* name, bool fallback) {
  const char* value = std::getenv(name);
  return value != nullptr ? ParseBoolOr(value, fallback) : fallback;
}

bool EnvNonEmpty(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0';
}

}  // namespace velmora
