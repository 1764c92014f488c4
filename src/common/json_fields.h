// Typed reading of JSON records, one field at a time. A read that fails
// (wrong type, a fraction or a number too large for the field, a required
// field missing) records why and where, and every later read through the
// same reader or its nested readers does nothing, so a record reads as a
// plain list of fields and the first failure is what the caller reports.
// The failure is data, not text: each caller phrases it in its own language
// (the settings file in Turkish, the engine's records in English). Never
// throws.
#pragma once

#include <array>
#include <concepts>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.h"

namespace velmora {

// The kind of value a field should hold.
enum class JsonType { kString, kBool, kInteger, kNumber, kObject, kArray };

// A caller's word for each JsonType, in the enum's order, to phrase errors.
using JsonTypeWords = std::array<const char*, 6>;
inline const char* WordFor(JsonType t, const JsonTypeWords& words) {
  return words[static_cast<size_t>(t)];
}

struct JsonFieldError {
  enum class Problem {
    kMissing,     // a required field is absent or null
    kWrongType,   // present with another type
    kNotWhole,    // a number with a fraction or exponent where an integer belongs
    kOutOfRange,  // an integer outside [min, max] of the field's type
    kInvalid,     // the right type but refused by the caller (see `what`)
  };
  Problem problem = Problem::kWrongType;
  // From the reader's root: object keys joined by ".", array elements as
  // "[i]", e.g. "services.5.lastResults[0].files".
  std::string path;
  // The last member name (with its index for an array element).
  std::string key;
  JsonType want = JsonType::kString;
  std::string found;     // the value as compact JSON text; empty when missing
  std::string min, max;  // kOutOfRange: the range of the field's type
  std::string what;      // kInvalid: what the caller wanted, in its words
};

class JsonFields {
 public:
  // A reader over the members of `value`; a value that is not an object has
  // none. `path` names `value` in errors ("" for the root).
  explicit JsonFields(const Json& value, std::string path = "");

  bool ok() const { return !state_->error; }
  const std::optional<JsonFieldError>& error() const { return state_->error; }
  const Json& value() const { return value_; }

  // Optional fields: absent or null leaves `out` as it was. Integers must be
  // whole JSON numbers that fit T.
  void Read(std::string_view key, std::string& out) { Text(key, out, false); }
  void Read(std::string_view key, bool& out) { Boolean(key, out, false); }
  void Read(std::string_view key, double& out) { Number(key, out, false); }
  template <std::integral T>
  requires(!std::same_as<T, bool>) void Read(std::string_view key, T& out) {
    Integer(key, out, false);
  }
  // A list of strings; null empties it.
  void Read(std::string_view key, std::vector<std::string>& out);
  // Set only when the field is present and not null.
  template <typename T>
  void Read(std::string_view key, std::optional<T>& out) {
    if (!ok() || !Present(key)) return;
    T v{};
    Read(key, v);
    if (ok()) out = std::move(v);
  }

  // Whether the member exists and is not null.
  bool Present(std::string_view key) const;

  // Required fields: absent or null is kMissing.
  void Require(std::string_view key, std::string& out) { Text(key, out, true); }
  void Require(std::string_view key, bool& out) { Boolean(key, out, true); }
  void Require(std::string_view key, double& out) { Number(key, out, true); }
  template <std::integral T>
  requires(!std::same_as<T, bool>) void Require(std::string_view key, T& out) {
    Integer(key, out, true);
  }

  // The member object as a reader sharing this one's error; none when
  // absent, null, of another type (an error) or after a failure.
  std::optional<JsonFields> Object(std::string_view key);
  // The member array; null when absent, null, of another type (an error) or
  // after a failure.
  const Json* Array(std::string_view key);
  // Element `i` of the array read as Array(key), as an object reader; none
  // when it is null, of another type (an error) or after a failure.
  std::optional<JsonFields> Item(std::string_view key, const Json& array, size_t i);

  // Records a field that has the right type but a value the caller refuses
  // (`what` says what was wanted). Keeps an earlier failure.
  void Invalid(std::string_view key, std::string what);

 private:
  struct State {
    std::optional<JsonFieldError> error;
  };
  JsonFields(const Json& value, std::string path, std::shared_ptr<State> state)
      : value_(value), path_(std::move(path)), state_(std::move(state)) {}

  // The member to read, or null when absent or null (an error when
  // `required`) or after a failure.
  const Json* Member(std::string_view key, JsonType want, bool required);
  void Fail(JsonFieldError::Problem problem, std::string_view key, JsonType want, const Json* found,
            std::string min = "", std::string max = "");
  void Text(std::string_view key, std::string& out, bool required);
  void Boolean(std::string_view key, bool& out, bool required);
  void Number(std::string_view key, double& out, bool required);

  template <typename T>
  void Integer(std::string_view key, T& out, bool required) {
    const Json* v = Member(key, JsonType::kInteger, required);
    if (!v) return;
    if (v->is_number_unsigned()) {
      const uint64_t u = v->get<uint64_t>();
      if (std::in_range<T>(u)) {
        out = static_cast<T>(u);
        return;
      }
    } else if (v->is_number_integer()) {
      const int64_t i = v->get<int64_t>();
      if (std::in_range<T>(i)) {
        out = static_cast<T>(i);
        return;
      }
    } else {
      return Fail(
          v->is_number() ? JsonFieldError::Problem::kNotWhole : JsonFieldError::Problem::kWrongType,
          key, JsonType::kInteger, v);
    }
    Fail(JsonFieldError::Problem::kOutOfRange, key, JsonType::kInteger, v,
         std::to_string(std::numeric_limits<T>::min()),
         std::to_string(std::numeric_limits<T>::max()));
  }

  const Json& value_;
  std::string path_;
  std::shared_ptr<State> state_;
};

}  // namespace velmora
