#include "control/route.h"

#include <cmath>

#include "common/json_fields.h"

namespace velmora::control {

std::string StringField(const Json& f, const char* key) { return JsonString(f, key); }
bool BoolField(const Json& f, const char* key) { return JsonBool(f, key); }

int64_t IntField(const Json& f, const char* key) {
  JsonFields r(f);
  int64_t n = 0;
  r.Read(key, n);
  if (r.ok()) return n;
  // The page's number inputs may send a fraction: it counts by its whole
  // part. Anything else that does not fit reads as missing, never clamped.
  if (r.error()->problem != JsonFieldError::Problem::kNotWhole) return 0;
  double d = 0;
  JsonFields(f).Read(key, d);
  d = std::trunc(d);
  return d >= -0x1p63 && d < 0x1p63 ? static_cast<int64_t>(d) : 0;
}

std::vector<std::string> StringListField(const Json& f, const char* key) {
  std::vector<std::string> out;
  JsonFields r(f);
  const Json* list = r.Array(key);
  if (!list) return out;
  // Entries that are not strings are dropped, the rest kept.
  for (const auto& e : *list) {
    if (e.is_string()) out.push_back(e.get<std::string>());
  }
  return out;
}

}  // namespace velmora::control
