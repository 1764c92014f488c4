// Failures of the manifest store, tested with err.Is(kX).
#pragma once

#include "common/error.h"

namespace tavro::manifest {

// "manifest <id> not found": missing or deleted.
inline constexpr velmora::ErrorKind kNotFound{"not found"};
// A manifest content that cannot be fetched, unpacked or parsed.
inline constexpr velmora::ErrorKind kMalformedContent{"malformed manifest content"};
// Put or Delete through a store opened for reading.
inline constexpr velmora::ErrorKind kReadOnly{"manifest store is read-only"};

}  // namespace tavro::manifest
