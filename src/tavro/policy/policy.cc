/*
 * Converts policies to and from JSON, and holds the helpers for times of day, compressor choice
 * and the built-in defaults. Both directions walk the fields through VisitFields. ToJson writes
 * each set field under its dotted section with ValueToJson. FromJson reads each field from its
 * section with ReadValue through a JsonFields reader, which records problems instead of stopping.
 * Once every field is visited, FromJson turns the root reader's error into a kInvalidPolicy
 * failure.
 */
#include "tavro/policy/policy.h"
#include "tavro/policy/errors.h"

#include <algorithm>
#include <charconv>
#include <type_traits>

#include "common/json_fields.h"
#include "common/strings.h"
#include "tavro/policy/fields.h"

namespace tavro::policy {
namespace {

using internal::FieldInfo;
using internal::IsSet;
using velmora::JsonFieldError;
using velmora::JsonFields;
using velmora::StrCat;

// True only for std::optional, so ValueToJson can dereference any other optional after its two
// special cases.
template <typename T>
inline constexpr bool kIsOptional = false;
template <typename T>
inline constexpr bool kIsOptional<std::optional<T>> = true;

// Members left empty or zero are omitted, so an all-default command serializes as {}.
Json ActionToJson(const ActionCommand& a) {
  Json j = Json::object();
  if (!a.path.empty()) j["path"] = a.path;
  if (!a.args.empty()) j["args"] = a.args;
  if (!a.script.empty()) j["script"] = a.script;
  if (a.timeout != 0) j["timeout"] = a.timeout;
  if (!a.mode.empty()) j["mode"] = a.mode;
  return j;
}

template <typename T>
Json ValueToJson(const T& v) {
  // Optionals are dereferenced without a check, because ToJson calls this only for fields IsSet
  // accepts. The two special optionals must stay ahead of the generic optional branch.
  if constexpr (std::is_same_v<T, std::optional<ActionCommand>>) {
    return ActionToJson(*v);
  } else if constexpr (std::is_same_v<T, std::optional<OSSnapshotMode>>) {
    return static_cast<int>(*v);
  } else if constexpr (kIsOptional<T>) {
    return *v;
  } else if constexpr (std::is_same_v<T, std::vector<TimeOfDay>>) {
    Json list = Json::array();
    for (const TimeOfDay& t : v) list.push_back(Json{{"hour", t.hour}, {"min", t.min}});
    return list;
  } else {
    return v;
  }
}

// The object at `section` ("a.b") below `root`, created on the way.
Json& SectionOf(Json& root, std::string_view section) {
  // Each dotted part indexes one level deeper and creates objects as needed. For example,
  // "logging.entries" yields root["logging"]["entries"], and an empty section yields root itself.
  Json* at = &root;
  while (!section.empty()) {
    size_t dot = section.find('.');
    std::string name(section.substr(0, dot));
    at = &(*at)[name];
    section = dot == std::string_view::npos ? std::string_view() : section.substr(dot + 1);
  }
  return *at;
}

// Calls read(reader) with the reader of `section` below `r`, unless the
// section is absent.
template <typename Read>
void InSection(JsonFields& r, std::string_view section, Read&& read) {
  if (section.empty()) return read(r);
  size_t dot = section.find('.');
  std::optional<JsonFields> sub = r.Object(section.substr(0, dot));
  // An absent section leaves the field untouched.
  if (!sub) return;
  InSection(*sub, dot == std::string_view::npos ? std::string_view() : section.substr(dot + 1),
            read);
}

void ReadAction(JsonFields& r, const char* key, std::optional<ActionCommand>& out) {
  std::optional<JsonFields> a = r.Object(key);
  if (!a) return;
  ActionCommand cmd;
  a->Read("path", cmd.path);
  a->Read("args", cmd.args);
  a->Read("script", cmd.script);
  a->Read("timeout", cmd.timeout);
  a->Read("mode", cmd.mode);
  // Stored only when every member read cleanly, so a partly read command never replaces the field.
  if (a->ok()) out = std::move(cmd);
}

void ReadTimes(JsonFields& r, const char* key, std::vector<TimeOfDay>& out) {
  const Json* list = r.Array(key);
  if (!list) return;
  for (size_t i = 0; i < list->size(); ++i) {
    std::optional<JsonFields> item = r.Item(key, *list, i);
    // Items the reader yields nothing for are skipped. Hour and minute ranges are not checked
    // here.
    if (!item) continue;
    TimeOfDay t;
    item->Read("hour", t.hour);
    item->Read("min", t.min);
    out.push_back(t);
  }
}

template <typename T>
void ReadValue(JsonFields& r, const char* key, T& out) {
  if constexpr (std::is_same_v<T, std::optional<ActionCommand>>) {
    ReadAction(r, key, out);
  } else if constexpr (std::is_same_v<T, std::optional<OSSnapshotMode>>) {
    // Read as an integer and range-checked, because the enum is stored by number. A value of 3 or
    // -1 is reported as invalid, with the accepted values listed.
    std::optional<int> mode;
    r.Read(key, mode);
    if (!mode) return;
    if (*mode < 0 || *mode > 2) {
      return r.Invalid(key, "0 (never), 1 (always) or 2 (when-available)");
    }
    out = static_cast<OSSnapshotMode>(*mode);
  } else if constexpr (std::is_same_v<T, std::vector<TimeOfDay>>) {
    ReadTimes(r, key, out);
  } else {
    r.Read(key, out);
  }
}

// Turns a field problem into one message that names the field's dotted path. Non-whole and
// out-of-range numbers share one wording.
Error FieldFailure(const JsonFieldError& e) {
  using Problem = JsonFieldError::Problem;
  std::string why;
  switch (e.problem) {
    case Problem::kMissing:
      why = "missing";
      break;
    case Problem::kNotWhole:
    case Problem::kOutOfRange:
      why = e.found + " is not a whole number in range";
      break;
    case Problem::kInvalid:
      why = StrCat(e.found, " is not ", e.what);
      break;
    case Problem::kWrongType: {
      static constexpr velmora::JsonTypeWords kWords = {"a string", "a boolean", "an integer",
                                                        "a number", "an object", "a list"};
      why = StrCat(e.found, " is not ", velmora::WordFor(e.want, kWords));
      break;
    }
  }
  return Error::New(kInvalidPolicy,
                    StrCat("invalid policy field ", velmora::Quote(e.path), ": ", why));
}

// Accepts one or two characters that from_chars consumes entirely. "9" and "09" pass, while "123"
// and "a" fail. "-1" parses, and the callers' range checks then reject it.
bool ParseSmallInt(std::string_view s, int& out) {
  if (s.empty() || s.size() > 2) return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

}  // namespace

// Only the minute is padded: hour 9, minute 5 gives "9:05".
std::string TimeOfDay::ToString() const { return StrCat(hour, ":", min < 10 ? "0" : "", min); }

Result<TimeOfDay> ParseTimeOfDay(std::string_view text) {
  size_t colon = text.find(':');
  if (colon == std::string_view::npos) {
    return Error::New("invalid time of day, must be HH:MM");
  }
  // Splits at the first colon, so "1:2:3" leaves the minute text "2:3", which ParseSmallInt
  // rejects for length.
  std::string_view h = text.substr(0, colon), m = text.substr(colon + 1);
  TimeOfDay t;
  if (!ParseSmallInt(h, t.hour) || t.hour < 0 || t.hour > 23) {
    return Error::New(StrCat("invalid hour ", velmora::Quote(h), ", must be between 0 and 23"));
  }
  if (!ParseSmallInt(m, t.min) || t.min < 0 || t.min > 59) {
    return Error::New(StrCat("invalid minute ", velmora::Quote(m), ", must be between 0 and 59"));
  }
  return t;
}

void SortAndDedupe(std::vector<TimeOfDay>& times) {
  std::sort(times.begin(), times.end());
  times.erase(std::unique(times.begin(), times.end()), times.end());
}

std::string CompressionPolicy::CompressorForFile(std::string_view name, int64_t size) const {
  std::string_view ext;
  size_t dot = name.rfind('.');
  // A dot starts the extension only if no slash or backslash follows it. "dir.jpg/file" has no
  // extension, and "a.tar.gz" has ".gz".
  if (dot != std::string_view::npos && name.find_first_of("/\\", dot) == std::string_view::npos) {
    ext = name.substr(dot);
  }
  // A zero limit means no limit. With min_size 10, a file of size 9 gets no compressor, and size
  // 10 goes on.
  if (compressor_name == "none" || (min_size > 0 && size < min_size) ||
      (max_size > 0 && size > max_size)) {
    return "";
  }
  auto holds = [&](const std::vector<std::string>& list) {
    return std::find(list.begin(), list.end(), ext) != list.end();
  };
  // A match in only_compress wins even over never_compress. A file outside a non-empty
  // only_compress still falls through to the checks below.
  if (!only_compress.empty() && holds(only_compress)) return compressor_name;
  if (holds(never_compress)) return "";
  return compressor_name;
}

std::string MetadataCompressionPolicy::MetadataCompressor() const {
  return compressor_name == "none" ? "" : compressor_name;
}

Json Policy::ToJson() const {
  Json root = Json::object();
  internal::VisitFields(*this, *this, [&](const FieldInfo& f, const auto& v, const auto&) {
    if (IsSet(v)) SectionOf(root, f.section)[f.key] = ValueToJson(v);
  });
  return root;
}

std::string Policy::ToJsonText() const { return velmora::DumpJson(ToJson()); }

Result<Policy> Policy::FromJson(const Json& json) {
  // Anything but an object fails before any field is read.
  if (!json.is_object()) return Error::New(kInvalidPolicy, "invalid policy: not a JSON object");
  Policy p;
  JsonFields root(json);
  internal::VisitFields(p, p, [&](const FieldInfo& f, auto& v, auto&) {
    InSection(root, f.section, [&](JsonFields& r) { ReadValue(r, f.key, v); });
  });
  // Every field is read before this check, so the failure reports whatever root.error() yields and
  // the partly filled p is dropped.
  if (root.error()) return FieldFailure(*root.error());
  return p;
}

Result<Policy> Policy::FromJsonText(std::string_view text) {
  ASSIGN_OR_RETURN_WRAP(Json json, velmora::ParseJson(text), "invalid policy");
  return FromJson(json);
}

bool Policy::SameSettings(const Policy& other) const { return ToJson() == other.ToJson(); }

const Policy& DefaultPolicy() {
  // Built once on first use as a function-local static, then shared by reference.
  static const Policy kDefault = [] {
    Policy p;
    p.retention = {.keep_latest = 10,
                   .keep_hourly = 48,
                   .keep_daily = 7,
                   .keep_weekly = 4,
                   .keep_monthly = 24,
                   .keep_annual = 3,
                   .ignore_identical_snapshots = false};
    p.files.ignore_dot_files = {".tavroignore"};
    p.error_handling = {.ignore_file_errors = false,
                        .ignore_directory_errors = false,
                        .ignore_unknown_types = true};
    p.scheduling.run_missed = true;
    p.compression.compressor_name = "none";
    p.metadata_compression.compressor_name = "zstd-fastest";
    p.logging.directories = {.snapshotted = 5, .ignored = 5};
    p.logging.entries = {.snapshotted = 0, .ignored = 5, .cache_hit = 0, .cache_miss = 0};
    p.upload.max_parallel_snapshots = 1;
    // 2 << 30 computed in int64_t is 2147483648 bytes (2 GiB). As a plain int, the shift would
    // overflow.
    p.upload.parallel_upload_above_size = int64_t{2} << 30;
    return p;
  }();
  return kDefault;
}

}  // namespace tavro::policy
