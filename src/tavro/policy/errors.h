// Failures of the policy layer, tested with err.Is(kX).
#pragma once

#include "common/error.h"

namespace tavro::policy {

inline constexpr velmora::ErrorKind kPolicyNotFound{"policy not found"};
// A policy refused before it is stored (field values, scheduling, paths).
inline constexpr velmora::ErrorKind kInvalidPolicy{"invalid policy"};

}  // namespace tavro::policy
