// JSON through nlohmann, key order as inserted. Include only where JSON is
// used: the header is heavy.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "common/json_fwd.h"
#include "common/result.h"

namespace velmora {

// Limits of ParseJson. Every JSON text that comes from outside the process
// goes through ParseJson, so these bound what a hostile or damaged document
// can cost: the size is checked before parsing, and the nesting depth while
// parsing, since copying, printing or comparing a value recurses once per
// level and a deep enough one overflows the stack.
struct JsonLimits {
  size_t max_bytes = 32 << 20;
  int max_depth = 256;
};

inline constexpr ErrorKind kJsonTooLarge{"JSON text too large"};
inline constexpr ErrorKind kJsonTooDeep{"JSON value too deeply nested"};

// Parses without throwing; the error names what was wrong. A text longer
// than limits.max_bytes fails with kJsonTooLarge without being read, one
// nested deeper than limits.max_depth with kJsonTooDeep.
Result<Json> ParseJson(std::string_view text, const JsonLimits& limits = {});

// Compact (indent < 0) or indented text; invalid UTF-8 is replaced, never thrown.
std::string DumpJson(const Json& value, int indent = -1);

// Loose field readers for maps whose fields may be missing or mistyped:
// either gives the default. Typed reading with errors is JsonFields
// (common/json_fields.h), which these are built on.
std::string JsonString(const Json& obj, std::string_view key);
bool JsonBool(const Json& obj, std::string_view key);

}  // namespace velmora
