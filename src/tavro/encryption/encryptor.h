// Content encryption: every stored content is sealed with an AEAD under a
// per-content key, HMAC-SHA256(content-encryption key, content IV), where
// the content IV is the last 16 bytes of the content's hash digest. The IV
// is also bound as associated data, so bytes moved under another identifier
// fail to decrypt.
//
// Stored layout (both algorithms), `Overhead()` = 28 bytes:
//
//   +----------------+---------------------------------+-----------------+
//   | nonce (12, rnd)| ciphertext (= plaintext length) | tag (16)        |
//   +----------------+---------------------------------+-----------------+
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace tavro::encryption {

using velmora::Error;
using velmora::Result;

inline constexpr std::string_view kDefaultEncryptionAlgorithm = "AES256-GCM-HMAC-SHA256";

class Encryptor {
 public:
  virtual ~Encryptor() = default;

  // Length of the stored form of a plaintext of `plaintext_length` bytes:
  // plaintext length + Overhead() for the plain encryptors.
  virtual size_t EncryptedLength(size_t plaintext_length) const = 0;

  // Writes the stored form of the concatenation of `plaintext` into `out`,
  // which must be exactly EncryptedLength(plaintext length) bytes and must
  // not overlap the input. Safe to call from many threads at once.
  virtual Error EncryptTo(std::span<const std::string_view> plaintext, std::string_view content_iv,
                          std::span<uint8_t> out) const = 0;

  // Writes the plaintext of `ciphertext` into `out`, which must hold at
  // least ciphertext.size() bytes, and returns its length. On failure the
  // contents of `out` are unspecified. Fails with "ciphertext too short:
  // <length>" (kCiphertextTooShort) or "unable to decrypt content: ..."
  // (kDecryptFailed). Safe to call from many threads at once.
  virtual Result<size_t> DecryptTo(std::string_view ciphertext, std::string_view content_iv,
                                   std::span<uint8_t> out) const = 0;

  // Bytes that Encrypt() adds to every content (the fixed part, for an
  // encryptor wrapped in error correction).
  virtual size_t Overhead() const = 0;

  // As EncryptTo, appending to `*output` (left as it was on failure). The
  // appended room is zero-filled first; hot paths with a reusable buffer
  // call EncryptTo.
  Error Encrypt(std::span<const std::string_view> plaintext, std::string_view content_iv,
                std::string* output) const;
  Error Encrypt(std::string_view plaintext, std::string_view content_iv,
                std::string* output) const {
    return Encrypt(std::span(&plaintext, 1), content_iv, output);
  }

  // As DecryptTo, appending to `*output` (left as it was on failure).
  Error Decrypt(std::string_view ciphertext, std::string_view content_iv,
                std::string* output) const;
};

struct EncryptionAlgorithm {
  std::string_view name;
  std::string_view description;
};

// Every registered algorithm, the default first.
std::span<const EncryptionAlgorithm> SupportedEncryptionAlgorithms();

// Makes the encryptor registered as `algorithm`. Its content-encryption key
// is HKDF-SHA256 of `master_key` with the fixed content salt and empty info.
// Fails with "unknown encryption algorithm: <name>" (kUnknownEncryption) or,
// for a master key under 32 bytes, "derived key must be at least 32 bytes,
// was <length>" (kKeyTooShort).
Result<std::unique_ptr<Encryptor>> CreateEncryptor(std::string_view algorithm,
                                                   std::string_view master_key);

}  // namespace tavro::encryption
