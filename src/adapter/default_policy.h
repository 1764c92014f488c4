// The product's policy: what every repository the agent creates gets as its
// global policy. The one place that knows these values.
#pragma once

#include <string>
#include <vector>

#include "tavro/policy/policy.h"

namespace velmora::adapter {

// The names every backup leaves out, in order. EnsurePolicy keeps this list
// complete in every repository.
const std::vector<std::string>& DefaultIgnoreRules();

// The engine's built-in policy with the product's retention, compression,
// ignore rules, shadow-copy and error-handling choices.
tavro::policy::Policy DefaultPolicy();

}  // namespace velmora::adapter
