// Error identities of the blob layer. Test with err.Is(kX) through any
// wrapping.
#pragma once

#include "common/error.h"

namespace tavro::blob {

inline constexpr velmora::ErrorKind kBlobNotFound{"BLOB not found"};
inline constexpr velmora::ErrorKind kInvalidRange{"invalid blob offset or length"};
inline constexpr velmora::ErrorKind kSetTimeUnsupported{"SetTime is not supported"};
inline constexpr velmora::ErrorKind kInvalidCredentials{"The provided token has expired"};
inline constexpr velmora::ErrorKind kUnsupportedPutOption{"unsupported put-blob option"};
inline constexpr velmora::ErrorKind kBlobAlreadyExists{"blob already exists"};
inline constexpr velmora::ErrorKind kRetentionUnsupported{"object locking unsupported"};
inline constexpr velmora::ErrorKind kNotAVolume{"unsupported method, storage is not a volume"};
inline constexpr velmora::ErrorKind kReadOnly{"storage is read-only"};
inline constexpr velmora::ErrorKind kSpoolUnsupported{"storage keeps no spools"};
// The store refuses this device's keys or requests (revoked or wrong keys,
// suspended service).
inline constexpr velmora::ErrorKind kAccessDenied{"access denied"};
// The store refuses to take more data.
inline constexpr velmora::ErrorKind kQuotaExceeded{"storage quota exceeded"};
// A blob identifier that the store cannot hold safely (e.g. one that would
// name a file outside a local store's root).
inline constexpr velmora::ErrorKind kInvalidBlobID{"invalid blob identifier"};

}  // namespace tavro::blob
