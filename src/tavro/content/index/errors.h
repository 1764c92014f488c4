// Failures of the index layer, tested with err.Is(kX).
#pragma once

#include "common/error.h"

namespace tavro::content::index {

using velmora::ErrorKind;

// Any index whose bytes cannot be read: truncated, corrupted, or of an
// unknown version. The text says what was wrong ("invalid header", ...).
inline constexpr ErrorKind kInvalidIndex{"invalid index"};
// Entries that the requested layout cannot hold (too many packs or
// formats, lengths or offsets beyond the layout's fields, mixed key lengths).
inline constexpr ErrorKind kCannotEncode{"cannot encode index"};
// A shard size of zero.
inline constexpr ErrorKind kInvalidShardSize{"invalid shard size"};

}  // namespace tavro::content::index
