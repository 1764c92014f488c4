/*
 * Checks a policy field by field before it is stored. Each check returns the first problem it
 * finds, and `ValidatePolicy` runs them in a fixed order. That order is numbers, then the two
 * compressor names, then the splitter, then scheduling, then the upload rule for path sources.
 * Errors come back as kInvalidPolicy, either raised directly or wrapped.
 */
#include "tavro/policy/validate.h"

#include <type_traits>

#include "common/strings.h"
#include "tavro/compression/registry.h"
#include "tavro/policy/cron.h"
#include "tavro/policy/errors.h"
#include "tavro/policy/fields.h"
#include "tavro/splitter/splitter.h"

namespace tavro::policy {
namespace {

using internal::FieldInfo;
using velmora::Quote;
using velmora::StrCat;

Error Invalid(std::string text) { return Error::New(kInvalidPolicy, std::move(text)); }

// Gives a number for int64_t fields and for set optional int or int64_t fields. Anything else,
// including an unset optional, gives no number, so `CheckNumbers` passes over it.
template <typename T>
std::optional<int64_t> NumberOf(const T& v) {
  using V = std::decay_t<T>;
  if constexpr (std::is_same_v<V, int64_t>) {
    return v;
  } else if constexpr (std::is_same_v<V, std::optional<int>> ||
                       std::is_same_v<V, std::optional<int64_t>>) {
    if (v) return *v;
  }
  return std::nullopt;
}

Error CheckNumbers(const Policy& p) {
  Error err;
  // Both policy arguments are the same. Once `err` is set it stays, so only the first negative
  // field is reported.
  internal::VisitFields(p, p, [&](const FieldInfo& f, const auto& v, const auto&) {
    std::optional<int64_t> n = NumberOf(v);
    if (err.ok() && n && *n < 0) {
      err = Invalid(
          StrCat("invalid policy field ", Quote(internal::FieldName(f)), ": ", *n, " is negative"));
    }
  });
  return err;
}

Error CheckCompressor(const char* field, const std::string& name) {
  // An empty name and "none" pass without a registry lookup.
  if (name.empty() || name == "none" || tavro::compression::Compressors().ByName(name)) {
    return Error();
  }
  return Invalid(
      StrCat("invalid policy field ", Quote(field), ": unknown compressor ", Quote(name)));
}

// The errors raised here carry no kInvalidPolicy code of their own. `ValidatePolicy` adds it when
// it wraps them.
Error CheckScheduling(const SchedulingPolicy& s) {
  for (const std::string& expr : s.cron) {
    RETURN_IF_ERROR(ParseCron(expr));
  }
  for (const TimeOfDay& t : s.time_of_day) {
    if (t.hour < 0 || t.hour > 23) {
      return Error::New(
          StrCat("invalid hour ", Quote(std::to_string(t.hour)), ", must be between 0 and 23"));
    }
    if (t.min < 0 || t.min > 59) {
      return Error::New(
          StrCat("invalid minute ", Quote(std::to_string(t.min)), ", must be between 0 and 59"));
    }
  }
  // Manual scheduling passes only when the interval is 0 and there are no times of day and no cron
  // expressions.
  if (s.manual && (s.interval_seconds != 0 || !s.time_of_day.empty() || !s.cron.empty())) {
    return Error::New(
        "manual cannot be combined with other scheduling "
        "policies");
  }
  return Error();
}

}  // namespace

Error ValidatePolicy(const SourceInfo& target, const Policy& p) {
  RETURN_IF_ERROR(CheckNumbers(p));
  RETURN_IF_ERROR(CheckCompressor("compression.compressorName", p.compression.compressor_name));
  RETURN_IF_ERROR(CheckCompressor("metadataCompression.compressorName",
                                  p.metadata_compression.compressor_name));
  if (!p.splitter.algorithm.empty() && !tavro::splitter::FindFactory(p.splitter.algorithm)) {
    return Invalid(StrCat("invalid policy field \"splitter.algorithm\": unknown splitter ",
                          Quote(p.splitter.algorithm)));
  }
  if (Error err = CheckScheduling(p.scheduling); err.failed()) {
    return err.Wrap(kInvalidPolicy, "invalid scheduling policy");
  }
  // Only a set maxParallelSnapshots is refused, and only when the target is at path level. Global,
  // host and user targets may set it.
  if (p.upload.max_parallel_snapshots && LevelOf(target) == Level::kPath) {
    return Error::New(
               "max parallel snapshots cannot be specified for paths, only global, "
               "username@hostname or @hostname")
        .Wrap(kInvalidPolicy, "invalid upload policy");
  }
  return Error();
}

}  // namespace tavro::policy
