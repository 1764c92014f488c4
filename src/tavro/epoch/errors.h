// Failures of the epoch manager, tested with err.Is(kX).
#pragma once

#include "common/error.h"

namespace tavro::epoch {

using velmora::ErrorKind;

// The repository's format has epoch indexing turned off.
inline constexpr ErrorKind kNotEnabled{"epoch manager not enabled"};
// The committed state outlived its validity while it was being used; the
// text says what was given up.
inline constexpr ErrorKind kStateExpired{"committed state expired"};
// An index write spanned two epoch advances and was undone.
inline constexpr ErrorKind kSlowIndexWrite{
    "extremely slow index write - index write took more than two epochs"};

}  // namespace tavro::epoch
