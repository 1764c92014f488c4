#include "control/route.h"

namespace velmora::control {

std::string StringField(const Json& f, const char* key) { return JsonString(f, key); }
int64_t IntField(const Json& f, const char* key) { return JsonInt(f, key); }
bool BoolField(const Json& f, const char* key) { return JsonBool(f, key); }

std::vector<std::string> StringListField(const Json& f, const char* key) {
  std::vector<std::string> out;
  if (!f.is_object()) return out;
  auto it = f.find(key);
  if (it == f.end() || !it->is_array()) return out;
  for (const auto& e : *it) {
    if (e.is_string()) out.push_back(e.get<std::string>());
  }
  return out;
}

}  // namespace velmora::control
