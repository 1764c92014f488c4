// Typed field access for the format's JSON records. Readers throw
// std::exception on a mistyped field; parsers catch at their boundary and
// turn it into an Error. Internal to the format layer.
#pragma once

#include <chrono>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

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

// A whole number that fits T. nlohmann would convert 1e300 or 2^40 into an
// int without complaint (and with undefined behaviour), so a damaged field
// would surface later as a nonsense value instead of here.
template <typename T>
T ReadInteger(const Json& v, const char* key) {
  if (v.is_number_unsigned()) {
    const uint64_t u = v.get<uint64_t>();
    if (u <= static_cast<uint64_t>(std::numeric_limits<T>::max())) return static_cast<T>(u);
  } else if (v.is_number_integer()) {
    const int64_t i = v.get<int64_t>();
    if (std::in_range<T>(i)) return static_cast<T>(i);
  } else if (!v.is_number()) {
    throw std::invalid_argument(std::string("field \"") + key + "\": not a number");
  }
  throw std::invalid_argument(std::string("field \"") + key + "\": " + v.dump() +
                              " is not a whole number in range");
}

template <typename T>
void Read(const Json& obj, const char* key, T& out) {
  const Json* v = Find(obj, key);
  if (!v) return;
  if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
    out = ReadInteger<T>(*v, key);
  } else {
    try {
      out = v->get<T>();
    } catch (const Json::exception& e) {
      throw std::invalid_argument(std::string("field \"") + key + "\": " + e.what());
    }
  }
}

inline void ReadNanos(const Json& obj, const char* key, std::chrono::nanoseconds& out) {
  if (const Json* v = Find(obj, key)) out = std::chrono::nanoseconds(ReadInteger<int64_t>(*v, key));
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
