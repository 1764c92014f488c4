// One authenticated cipher with 32-byte keys, 12-byte nonces and 16-byte
// tags (AES-256-GCM or ChaCha20-Poly1305) through OpenSSL, with a pool of
// cipher contexts that are re-keyed rather than recreated. Safe from many
// threads.
#pragma once

#include <openssl/types.h>  // the cipher types, declared only

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "common/object_pool.h"
#include "common/result.h"

namespace tavro::encryption {

using velmora::Error;
using velmora::Result;

inline constexpr size_t kAeadKeyLength = 32;
inline constexpr size_t kAeadNonceLength = 12;
inline constexpr size_t kAeadTagLength = 16;

class Aead {
 public:
  // `cipher` is an OpenSSL cipher name: "AES-256-GCM" or "ChaCha20-Poly1305".
  static Result<std::unique_ptr<Aead>> Create(const char* cipher);
  ~Aead();

  // Encrypts the concatenation of `plaintext` into `out` (as many bytes as
  // the plaintext) and writes the tag into `tag`. `out` may not overlap the
  // input.
  Error Seal(std::string_view key, std::string_view nonce, std::string_view associated,
             std::span<const std::string_view> plaintext, uint8_t* out,
             uint8_t tag[kAeadTagLength]) const;

  // Decrypts `ciphertext` into `out` (as many bytes) and checks `tag`. On an
  // authentication failure returns kDecryptFailed and `out` holds garbage
  // the caller must discard.
  Error Open(std::string_view key, std::string_view nonce, std::string_view associated,
             std::string_view ciphertext, const uint8_t tag[kAeadTagLength], uint8_t* out) const;

 private:
  struct CtxDeleter {
    void operator()(EVP_CIPHER_CTX* ctx) const;
  };
  using Pool = velmora::ObjectPool<EVP_CIPHER_CTX, CtxDeleter>;

  explicit Aead(EVP_CIPHER* cipher);

  EVP_CIPHER* cipher_;
  mutable Pool pool_;
};

}  // namespace tavro::encryption
