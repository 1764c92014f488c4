// Failures of the object layer, tested with err.Is(kX).
#pragma once

#include "common/error.h"

namespace tavro::object {

// "content <id> not found": a content behind the object is missing.
inline constexpr velmora::ErrorKind kObjectNotFound{"object not found"};
// Texts that do not parse as object IDs.
inline constexpr velmora::ErrorKind kMalformedObjectID{"malformed object ID"};
// An index of chunks that cannot be decoded or does not describe a stream.
inline constexpr velmora::ErrorKind kInvalidIndirectObject{"invalid indirect object"};
inline constexpr velmora::ErrorKind kInvalidSeek{"invalid seek"};
inline constexpr velmora::ErrorKind kUnexpectedChunkLength{"unexpected chunk length"};
inline constexpr velmora::ErrorKind kEmptyObjectList{"empty list of objects"};

}  // namespace tavro::object
