// JSON through nlohmann, key order as inserted. Include only where JSON is
// used: the header is heavy.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "common/result.h"

namespace velmora {

using Json = nlohmann::ordered_json;

// Parses without throwing; the error names what was wrong.
Result<Json> ParseJson(std::string_view text);

// Compact (indent < 0) or indented text; invalid UTF-8 is replaced, never thrown.
std::string DumpJson(const Json& value, int indent = -1);

// Field readers for loosely typed maps: a missing or mistyped field gives
// the default.
std::string JsonString(const Json& obj, std::string_view key);
int64_t JsonInt(const Json& obj, std::string_view key);  // numbers truncate toward zero
bool JsonBool(const Json& obj, std::string_view key);

}  // namespace velmora
