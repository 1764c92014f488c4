#include "common/json.h"

#include <cmath>
#include <limits>

namespace velmora {

Result<Json> ParseJson(std::string_view text) {
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const Json::exception& e) {
    return Error::New(e.what());
  }
}

std::string DumpJson(const Json& value, int indent) {
  return value.dump(indent, ' ', false, Json::error_handler_t::replace);
}

namespace {
const Json* Field(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}
}  // namespace

std::string JsonString(const Json& obj, std::string_view key) {
  const Json* f = Field(obj, key);
  return f && f->is_string() ? f->get<std::string>() : std::string();
}

int64_t JsonInt(const Json& obj, std::string_view key) {
  const Json* f = Field(obj, key);
  if (!f || !f->is_number()) return 0;
  if (f->is_number_integer()) return f->get<int64_t>();
  if (f->is_number_unsigned()) {
    uint64_t u = f->get<uint64_t>();
    return u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
               ? std::numeric_limits<int64_t>::max()
               : static_cast<int64_t>(u);
  }
  double d = std::trunc(f->get<double>());
  if (!std::isfinite(d)) return 0;
  if (d >= 9.2e18) return std::numeric_limits<int64_t>::max();
  if (d <= -9.2e18) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(d);
}

bool JsonBool(const Json& obj, std::string_view key) {
  const Json* f = Field(obj, key);
  return f && f->is_boolean() && f->get<bool>();
}

}  // namespace velmora
