// Failures of the hashing layer, tested with err.Is(kX).
#pragma once

#include "common/error.h"

namespace tavro::hashing {

// An algorithm name that no hash function is registered under.
inline constexpr velmora::ErrorKind kUnknownHashFunction{"unknown hash function"};
// A registered hash function that could not be set up (bad key length, a
// library failure).
inline constexpr velmora::ErrorKind kHashInitFailed{"unable to initialize hash"};

}  // namespace tavro::hashing
