// Typed field access for the format's JSON records. Readers throw
// std::exception on a mistyped field; parsers catch at their boundary and
// turn it into an Error. Internal to the format layer.
#pragma once

#include <chrono>
#include <stdexcept>
#include <string>

#include "common/base64.h"
#include "common/json.h"

namespace tavro::format {

using velmora::Base64Decode;
using velmora::Base64Encode;

}  // namespace tavro::format

namespace tavro::format::internal {

using velmora::Json;

inline const Json* Find(const Json& obj, const char* key) {
  auto it = obj.find(key);
  return it == obj.end() || it->is_null() ? nullptr : &*it;
}

template <typename T>
void Read(const Json& obj, const char* key, T& out) {
  if (const Json* v = Find(obj, key)) out = v->get<T>();
}

inline void ReadNanos(const Json& obj, const char* key, std::chrono::nanoseconds& out) {
  if (const Json* v = Find(obj, key)) out = std::chrono::nanoseconds(v->get<int64_t>());
}

// A string field that is not padded standard Base64.
struct InvalidBase64 : std::invalid_argument {
  using std::invalid_argument::invalid_argument;
};

inline void ReadBytes(const Json& obj, const char* key, std::string& out) {
  const Json* v = Find(obj, key);
  if (!v) return;
  auto decoded = Base64Decode(v->get<std::string>());
  if (!decoded) throw InvalidBase64(std::string("illegal base64 data in \"") + key + "\"");
  out = std::move(*decoded);
}

inline void RequireObject(const Json& v) {
  if (!v.is_object()) throw std::invalid_argument("not a JSON object");
}

}  // namespace tavro::format::internal
