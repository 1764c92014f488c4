// Error identities of the repository format layer. Callers test them with
// err.Is(kX) through any wrapping.
#pragma once

#include "common/error.h"

namespace tavro::format {

// The password does not open the format blob. Every way a wrong password can
// show (a wrong key, a damaged "encryptedBlockFormat", an unknown encryption
// name) carries this identity, never a parse error.
inline constexpr velmora::ErrorKind kInvalidPassword{"invalid repository password"};

// The storage has lost the format blob of a repository this client has
// open or whose packs it holds.
inline constexpr velmora::ErrorKind kFormatBlobMissing{"the repository's format blob is missing"};

// Initialising a storage that already holds a format blob.
inline constexpr velmora::ErrorKind kAlreadyInitialized{"repository already initialized"};

// A format version outside the range this build understands.
inline constexpr velmora::ErrorKind kUnsupportedVersion{"unsupported format version"};

// The checksummed format bytes exceed what their 2-byte framing can carry.
inline constexpr velmora::ErrorKind kFormatBlobTooBig{"format blob too big"};

// A required feature of the repository that this client does not understand.
inline constexpr velmora::ErrorKind kUnsupportedFeature{"unsupported repository feature"};

}  // namespace tavro::format
