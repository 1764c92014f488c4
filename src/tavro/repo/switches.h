// Checks and escape hatches for diagnosing and recovering a repository. An
// open repository carries them (OpenOptions::switches) to the layers that
// act on them; the tavro program and the agent fill them once from their
// environment, a library caller or a test sets them directly.
#pragma once

#include <functional>
#include <optional>
#include <string_view>

#include "common/env.h"

namespace tavro::repo {

struct DiagnosticSwitches {
  // Content writes compare the store's time of a fresh session marker with
  // the local clock (TAVRO_ENABLE_CLOCK_SKEW_CHECK, read as a boolean).
  bool clock_skew_check = true;
  // The content writer checks its state after every change
  // (TAVRO_VERIFY_INVARIANTS non-empty).
  bool verify_invariants = false;
  // Listings skip manifest contents that fail to load, logging them
  // (TAVRO_IGNORE_MALFORMED_MANIFEST_CONTENTS non-empty).
  bool ignore_malformed_manifests = false;
  // The manifest store logs its work (TAVRO_DEBUG_MANIFEST_MANAGER
  // non-empty).
  bool debug_manifests = false;
  // Maintenance's content rewrite goes on past contents it cannot read
  // that are marked deleted (TAVRO_IGNORE_MAINTENANCE_REWRITE_ERROR
  // non-empty).
  bool ignore_maintenance_rewrite_errors = false;
  // The chance, in percent, that a maintenance task's run checks the
  // index's packs before and after it
  // (TAVRO_MAINTENANCE_CONTENT_VERIFY_PERCENTAGE); unset: never.
  std::optional<double> maintenance_content_verify_percent;
};

// The switches from the variables named above, looked up in `env`. A
// percentage that is not a number is ignored and reported through `warn`
// (when set) in a sentence naming the variable.
DiagnosticSwitches SwitchesFromEnvironment(const velmora::Environment& env,
                                           const std::function<void(std::string_view)>& warn);

}  // namespace tavro::repo
