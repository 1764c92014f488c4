// The format's JSON records read through the common field reader, with its
// failures in the format's words: `field "<key>": <reason>`. Internal to the
// format layer.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>

#include "common/base64.h"
#include "common/error.h"
#include "common/json.h"
#include "common/json_fields.h"

namespace tavro::format {

using velmora::Base64Decode;
using velmora::Base64Encode;

}  // namespace tavro::format

namespace tavro::format::internal {

using velmora::Json;
using velmora::JsonFieldError;
using velmora::JsonFields;
using velmora::JsonType;

inline velmora::Error FieldError(const JsonFieldError& e) {
  using Problem = JsonFieldError::Problem;
  if (e.problem == Problem::kInvalid) return velmora::Error::New(e.what);
  std::string why;
  if (e.problem == Problem::kNotWhole || e.problem == Problem::kOutOfRange) {
    why = e.found + " is not a whole number in range";
  } else if (e.problem == Problem::kMissing) {
    why = "missing";
  } else {
    static constexpr velmora::JsonTypeWords kTypeWords = {"not a string",      "not a boolean",
                                                          "not a number",      "not a number",
                                                          "not a JSON object", "not a list"};
    why = velmora::WordFor(e.want, kTypeWords);
  }
  return velmora::Error::New("field \"" + e.key + "\": " + why);
}

// The first failure of `r`, if any, as the format's error.
inline velmora::Error Failure(const JsonFields& r) {
  return r.error() ? FieldError(*r.error()) : velmora::Error();
}

// Durations are stored as integer nanoseconds.
inline void ReadNanos(JsonFields& r, const char* key, std::chrono::nanoseconds& out) {
  int64_t n = out.count();
  r.Read(key, n);
  out = std::chrono::nanoseconds(n);
}

// Byte fields are padded standard Base64. `bad` receives whether the text
// did not decode (the field is then left alone); without `bad` that is a
// failure of `r`.
inline void ReadBytes(JsonFields& r, const char* key, std::string& out, bool* bad = nullptr) {
  std::string text;
  if (!r.ok() || !r.Present(key)) return;
  r.Read(key, text);
  if (!r.ok()) return;
  auto decoded = Base64Decode(text);
  if (bad) *bad = !decoded;
  if (decoded) {
    out = std::move(*decoded);
  } else if (!bad) {
    r.Invalid(key, std::string("illegal base64 data in \"") + key + "\"");
  }
}

}  // namespace tavro::format::internal
