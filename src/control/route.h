// A route of the control API: a path, its own time limit and the operation
// it calls. Operations receive the request's fields as a loosely typed JSON
// object (missing or mistyped fields read as defaults).
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "common/context.h"
#include "common/json.h"
#include "common/result.h"

namespace velmora::control {

// The endpoint file in the data folder: port, token and process id.
inline constexpr const char* kEndpointFile = "ajan.json";

// The `data` of a successful reply, as JSON text ("null" when none).
struct Data {
  std::string json = "null";
};
inline Data DataOf(const Json& value) { return Data{DumpJson(value)}; }

using Operation = std::function<Result<Data>(const Context& ctx, const Json& fields)>;

struct Route {
  std::string path;
  std::chrono::seconds timeout{0};  // 0: no limit of its own
  Operation op;
};

// The field readers: defaults for missing or mistyped fields. Integers
// outside 64 bits read as 0, fractions by their whole part.
std::string StringField(const Json& f, const char* key);
int64_t IntField(const Json& f, const char* key);
bool BoolField(const Json& f, const char* key);
std::vector<std::string> StringListField(const Json& f, const char* key);

}  // namespace velmora::control
