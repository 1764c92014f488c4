// Failures of the error-correction layer, tested with err.Is(kX).
#pragma once

#include "common/error.h"

namespace tavro::ecc {

inline constexpr velmora::ErrorKind kUnknownEcc{"unknown ecc algorithm"};
// Neither copy of the header is intact, or the sizes disagree.
inline constexpr velmora::ErrorKind kEccCorrupt{"error correction data is damaged"};
// More shards are damaged than the parity shards can rebuild.
inline constexpr velmora::ErrorKind kTooManyDamagedShards{"too many damaged shards"};

}  // namespace tavro::ecc
