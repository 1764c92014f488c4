// Failures of the content manager, tested with err.Is(kX).
#pragma once

#include "common/error.h"

namespace tavro::content::manager {

inline constexpr velmora::ErrorKind kContentNotFound{"content not found"};
inline constexpr velmora::ErrorKind kUnsupportedEncryptionKeyID{"unsupported encryption key ID"};
// The bytes read for a content fail authentication against its identifier.
inline constexpr velmora::ErrorKind kInvalidChecksum{"invalid checksum"};
// The session's marker vanished while it had unindexed packs: maintenance
// may already have removed its packs, so nothing of it may be committed.
inline constexpr velmora::ErrorKind kSessionMarkerRemoved{"session marker removed"};
// Contents deduplicated before a long pause are no longer all present.
inline constexpr velmora::ErrorKind kDeduplicatedContentMissing{
    "deduplicated content no longer present"};
inline constexpr velmora::ErrorKind kClockSkew{"clock skew detected"};

}  // namespace tavro::content::manager
