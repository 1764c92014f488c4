/*
 * Reads typed fields out of a JSON object into caller variables and records only the first problem
 * found. Every reader made from a root through Object and Item shares one State. After any
 * failure, all further reads on the whole tree do nothing. A null member counts as absent, and
 * absence is an error only for required fields. A value of the wrong type records kWrongType with
 * the value found and a dotted path such as "spec.items[3]".
 */
#include "common/json_fields.h"

#include "common/strings.h"

namespace velmora {

// A root reader starts a fresh State; nested readers are given their parent's.
JsonFields::JsonFields(const Json& value, std::string path)
    : JsonFields(value, std::move(path), std::make_shared<State>()) {}

bool JsonFields::Present(std::string_view key) const {
  if (!value_.is_object()) return false;
  auto it = value_.find(key);
  return it != value_.end() && !it->is_null();
}

// Returns nullptr both for an absent optional field and after a recorded failure, so callers
// simply return.
const Json* JsonFields::Member(std::string_view key, JsonType want, bool required) {
  if (!ok()) return nullptr;
  const Json* v = Present(key) ? &*value_.find(key) : nullptr;
  if (!v && required) Fail(JsonFieldError::Problem::kMissing, key, want, nullptr);
  return v;
}

void JsonFields::Fail(JsonFieldError::Problem problem, std::string_view key, JsonType want,
                      const Json* found, std::string min, std::string max) {
  // The first error wins; later failures are ignored.
  if (!ok()) return;
  JsonFieldError e;
  e.problem = problem;
  e.key = std::string(key);
  // Example: path "server" and key "port" give "server.port"; at the root the path is just the
  // key.
  e.path = path_.empty() ? e.key : StrCat(path_, ".", key);
  e.want = want;
  // found holds the compact JSON text of the offending value.
  if (found) e.found = DumpJson(*found);
  e.min = std::move(min);
  e.max = std::move(max);
  state_->error = std::move(e);
}

void JsonFields::Text(std::string_view key, std::string& out, bool required) {
  const Json* v = Member(key, JsonType::kString, required);
  if (!v) return;
  if (!v->is_string()) return Fail(JsonFieldError::Problem::kWrongType, key, JsonType::kString, v);
  out = v->get<std::string>();
}

void JsonFields::Boolean(std::string_view key, bool& out, bool required) {
  const Json* v = Member(key, JsonType::kBool, required);
  if (!v) return;
  if (!v->is_boolean()) return Fail(JsonFieldError::Problem::kWrongType, key, JsonType::kBool, v);
  out = v->get<bool>();
}

void JsonFields::Number(std::string_view key, double& out, bool required) {
  const Json* v = Member(key, JsonType::kNumber, required);
  if (!v) return;
  if (!v->is_number()) return Fail(JsonFieldError::Problem::kWrongType, key, JsonType::kNumber, v);
  // Integers are accepted too and converted to double.
  out = v->get<double>();
}

void JsonFields::Read(std::string_view key, std::vector<std::string>& out) {
  if (!ok()) return;
  if (value_.is_object()) {
    auto it = value_.find(key);
    // An explicit null empties the list. A missing key instead leaves out as it was.
    if (it != value_.end() && it->is_null()) return out.clear();
  }
  const Json* list = Array(key);
  if (!list) return;
  // Built aside so that a bad element leaves out unchanged. For example, a number at index 2 of
  // "tags" fails with the key "tags[2]".
  std::vector<std::string> read;
  read.reserve(list->size());
  for (size_t i = 0; i < list->size(); ++i) {
    const Json& e = (*list)[i];
    if (!e.is_string()) {
      return Fail(JsonFieldError::Problem::kWrongType, StrCat(key, "[", i, "]"), JsonType::kString,
                  &e);
    }
    read.push_back(e.get<std::string>());
  }
  out = std::move(read);
}

std::optional<JsonFields> JsonFields::Object(std::string_view key) {
  const Json* v = Member(key, JsonType::kObject, false);
  if (!v) return std::nullopt;
  if (!v->is_object()) {
    Fail(JsonFieldError::Problem::kWrongType, key, JsonType::kObject, v);
    return std::nullopt;
  }
  return JsonFields(*v, path_.empty() ? std::string(key) : StrCat(path_, ".", key), state_);
}

const Json* JsonFields::Array(std::string_view key) {
  const Json* v = Member(key, JsonType::kArray, false);
  if (!v) return nullptr;
  if (!v->is_array()) {
    Fail(JsonFieldError::Problem::kWrongType, key, JsonType::kArray, v);
    return nullptr;
  }
  return v;
}

std::optional<JsonFields> JsonFields::Item(std::string_view key, const Json& array, size_t i) {
  // An index past the end yields nothing and records no error.
  if (!ok() || i >= array.size()) return std::nullopt;
  const Json& v = array[i];
  const std::string step = StrCat(key, "[", i, "]");
  // A null element is skipped without an error.
  if (v.is_null()) return std::nullopt;
  if (!v.is_object()) {
    Fail(JsonFieldError::Problem::kWrongType, step, JsonType::kObject, &v);
    return std::nullopt;
  }
  return JsonFields(v, path_.empty() ? step : StrCat(path_, ".", step), state_);
}

void JsonFields::Invalid(std::string_view key, std::string what) {
  if (!ok()) return;
  const Json* v = nullptr;
  if (value_.is_object()) {
    auto it = value_.find(key);
    if (it != value_.end()) v = &*it;
  }
  // Looks up the raw member, so even a null value is reported as found. The caller's reason is
  // then attached to the error just recorded.
  Fail(JsonFieldError::Problem::kInvalid, key, JsonType::kString, v);
  state_->error->what = std::move(what);
}

// The loose readers of json.h, on the same reader: whatever does not read
// gives the default.
std::string JsonString(const Json& obj, std::string_view key) {
  std::string out;
  // A throwaway reader: any failure here is discarded, and out keeps its default.
  JsonFields(obj).Read(key, out);
  return out;
}

bool JsonBool(const Json& obj, std::string_view key) {
  bool out = false;
  JsonFields(obj).Read(key, out);
  return out;
}

}  // namespace velmora
