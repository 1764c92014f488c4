// Failures of the index blob layer, tested with err.Is(kX).
#pragma once

#include "common/error.h"

namespace tavro::content::indexblob {

using velmora::ErrorKind;

// A blob identifier that carries no usable IV: "blob id too short: <id>" or
// "invalid blob ID: <id>".
inline constexpr ErrorKind kInvalidBlobID{"invalid blob ID"};
// The committed content set could not be loaded because index blobs kept
// disappearing under a concurrent compaction.
inline constexpr ErrorKind kLoadRetriesExhausted{"unable to load pack indexes"};

}  // namespace tavro::content::indexblob
