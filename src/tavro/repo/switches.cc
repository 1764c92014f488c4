/*
 * Builds DiagnosticSwitches from environment variables looked up through `env`. The clock-skew
 * check is parsed as a boolean that defaults to on. The other flags turn on for any non-empty
 * value. The verify percentage is parsed as a double.
 */
#include "tavro/repo/switches.h"

#include <charconv>

#include "common/strings.h"

namespace tavro::repo {

using velmora::EnvBoolOr;
using velmora::EnvNonEmpty;

DiagnosticSwitches SwitchesFromEnvironment(const velmora::Environment& env,
                                           const std::function<void(std::string_view)>& warn) {
  DiagnosticSwitches s;
  s.clock_skew_check = EnvBoolOr(env, "TAVRO_ENABLE_CLOCK_SKEW_CHECK", true);
  s.verify_invariants = EnvNonEmpty(env, "TAVRO_VERIFY_INVARIANTS");
  s.ignore_malformed_manifests = EnvNonEmpty(env, "TAVRO_IGNORE_MALFORMED_MANIFEST_CONTENTS");
  s.debug_manifests = EnvNonEmpty(env, "TAVRO_DEBUG_MANIFEST_MANAGER");
  s.ignore_maintenance_rewrite_errors = EnvNonEmpty(env, "TAVRO_IGNORE_MAINTENANCE_REWRITE_ERROR");
  constexpr const char* kVerifyPercent = "TAVRO_MAINTENANCE_CONTENT_VERIFY_PERCENTAGE";
  // An unset or empty variable leaves the percentage unset and gives no warning.
  if (std::optional<std::string> value = env(kVerifyPercent); value && !value->empty()) {
    // Not strtod: a program whose locale writes decimal commas still reads
    // "12.5" here.
    double percent = 0;
    const char* end = value->data() + value->size();
    auto [stop, ec] = std::from_chars(value->data(), end, percent);
    // The whole text must parse. "50%" stops at '%' and is rejected, and so is a number out of the
    // double's range. An accepted value is not bounded to 0..100.
    if (ec != std::errc() || stop != end) {
      if (warn) {
        warn(velmora::StrCat("The '", kVerifyPercent,
                             "' environment variable appears to have a non numeric value: '\"",
                             *value, "\"', ignoring it"));
      }
    } else {
      s.maintenance_content_verify_percent = percent;
    }
  }
  return s;
}

}  // namespace tavro::repo
