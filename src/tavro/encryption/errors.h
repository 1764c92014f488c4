// Failures of the content encryption layer, tested with err.Is(kX).
#pragma once

#include "common/error.h"

namespace tavro::encryption {

// An algorithm name that no encryptor is registered under.
inline constexpr velmora::ErrorKind kUnknownEncryption{"unknown encryption algorithm"};
// A key too short to derive the content-encryption key from.
inline constexpr velmora::ErrorKind kKeyTooShort{"derived key must be at least 32 bytes"};
// The random source failed while drawing a nonce.
inline constexpr velmora::ErrorKind kNonceFailed{"unable to initialize nonce"};
// Stored bytes shorter than a nonce and a tag.
inline constexpr velmora::ErrorKind kCiphertextTooShort{"ciphertext too short"};
// Authentication failed: wrong key, damaged bytes, or content stored under
// another identifier.
inline constexpr velmora::ErrorKind kDecryptFailed{"unable to decrypt content"};
// The cryptographic library failed outside of authentication.
inline constexpr velmora::ErrorKind kCipherFailed{"cipher failure"};

}  // namespace tavro::encryption
