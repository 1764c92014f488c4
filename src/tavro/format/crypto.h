// Primitives of the format layer, over OpenSSL: password key derivation,
// HKDF-SHA256, HMAC-SHA256 and the authenticated encryption of the format's
// configuration blobs. All functions are pure and safe from many threads.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "common/sha256.h"

namespace tavro::format {

using velmora::Error;
using velmora::Result;

// Derives the 32-byte format encryption key from `password` with `salt` (the
// repository's unique ID) by the named algorithm ("scrypt-65536-8-1" or
// "pbkdf2-sha256-600000"). Both need a salt of at least 16 bytes.
Result<std::string> DeriveFormatEncryptionKey(std::string_view algorithm, std::string_view password,
                                              std::string_view salt);

// As DeriveFormatEncryptionKey, remembering the last few keys derived in
// this process: opening the same repository again (every backup of the
// agent) skips the deliberately slow derivation. Only successful
// derivations are kept, in memory.
Result<std::string> DeriveFormatEncryptionKeyOnce(std::string_view algorithm,
                                                  std::string_view password, std::string_view salt);

// The registered password key derivation algorithm names, sorted.
std::vector<std::string> SupportedKeyDerivationAlgorithms();

// HKDF-SHA256 (extract and expand) of `key` with `salt` and `info`, `length` bytes.
Result<std::string> HkdfSha256(std::string_view key, std::string_view salt, std::string_view info,
                               size_t length);

using velmora::HmacSha256;

// Encrypts `plaintext` with AES-256-GCM under keys derived from the format
// encryption key and the unique ID. Output: 12-byte random nonce, ciphertext,
// 16-byte tag.
Result<std::string> EncryptRepositoryBlob(std::string_view plaintext,
                                          std::string_view format_encryption_key,
                                          std::string_view unique_id);

// Reverses EncryptRepositoryBlob. A tag mismatch (wrong key, damaged bytes)
// fails with "unable to decrypt repository blob, invalid credentials?".
Result<std::string> DecryptRepositoryBlob(std::string_view ciphertext,
                                          std::string_view format_encryption_key,
                                          std::string_view unique_id);

}  // namespace tavro::format
