/*
 * Seals and opens stored content with an AEAD cipher (AES-256-GCM or ChaCha20-Poly1305) under a
 * key derived separately for each content. CreateEncryptor turns the master key into a
 * content-encryption key with HKDF-SHA256, builds an HMAC-SHA256 keyed with it, and hands both to
 * an AeadEncryptor. Each EncryptTo or DecryptTo call hashes the content IV with that HMAC to get
 * the per-content key and passes the IV as associated data. A fresh random nonce from DrawNonce is
 * placed at the front of the output, with the ciphertext and tag after it. Encrypt and Decrypt
 * wrap the span-based methods to append to a std::string.
 */
#include "tavro/encryption/encryptor.h"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "common/strings.h"
#include "platform/process.h"
#include "tavro/encryption/aead.h"
#include "tavro/encryption/errors.h"
#include "tavro/hashing/hash_func.h"

namespace tavro::encryption {
namespace {

using velmora::StrCat;

// Salt of the content-encryption key; part of the repository format.
constexpr std::string_view kContentKeySalt = "tavro-salt";
static_assert(kContentKeySalt.size() == 10);

// Serves both as the smallest master key CreateEncryptor accepts and as the number of bytes HKDF
// derives for the content-encryption key.
constexpr size_t kContentKeyLength = 32;

// CreateEncryptor matches names by position: index 0 selects AES-256-GCM and index 1 selects
// ChaCha20-Poly1305, so reordering entries changes which cipher a stored name opens.
constexpr EncryptionAlgorithm kAlgorithms[] = {
    {"AES256-GCM-HMAC-SHA256", "AES-256-GCM using per-content key generated using HMAC-SHA256"},
    {"CHACHA20-POLY1305-HMAC-SHA256",
     "CHACHA20-POLY1305 using per-content key generated using HMAC-SHA256"},
};

// Derives `length` bytes with HKDF over SHA-256 from `key` and `salt`, passing no info parameter;
// a failure anywhere in OpenSSL becomes kCipherFailed.
Result<std::string> HkdfSha256(std::string_view key, std::string_view salt, size_t length) {
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  if (kdf == nullptr) return Error::New(kCipherFailed, "unable to fetch HKDF");
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
  // The context holds its own reference to the KDF, so the fetched handle can be released before
  // deriving.
  EVP_KDF_free(kdf);
  if (ctx == nullptr) return Error::New(kCipherFailed, "unable to allocate HKDF");
  // A mutable array because the OpenSSL parameter constructor takes char*; a size of 0 there makes
  // OpenSSL measure the string itself.
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<char*>(key.data()),
                                        key.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<char*>(salt.data()),
                                        salt.size()),
      OSSL_PARAM_construct_end(),
  };
  std::string out(length, '\0');
  int ok = EVP_KDF_derive(ctx, reinterpret_cast<unsigned char*>(out.data()), length, params);
  EVP_KDF_CTX_free(ctx);
  if (ok != 1) {
    // Emptying this thread's OpenSSL error queue keeps a stale entry from being reported by a
    // later, unrelated call.
    ERR_clear_error();
    return Error::New(kCipherFailed, "HKDF failed");
  }
  return out;
}

// Nonces come from OpenSSL's generator a batch at a time: a call per nonce
// cost about 2 us, a visible share of backing up many small files. Each
// thread draws from its own batch, and a batch inherited by a forked child is
// dropped, so parent and child never use the same bytes.
Error DrawNonce(std::span<uint8_t> nonce) {
  // The random bytes are buffered per thread and handed out in order; with a 12-byte nonce, one
  // 4092-byte batch covers 341 draws before a refill.
  struct Batch {
    std::array<uint8_t, 4092> bytes;
    // Starting `used` at the full size makes the first call on each thread refill the batch.
    size_t used = sizeof(bytes);
    int pid = 0;
  };
  thread_local Batch batch;
  const int pid = velmora::platform::CurrentProcessId();
  // The batch is refilled when it was filled by another process (after a fork, or on first use
  // while pid is 0) or when fewer bytes are left than the nonce needs; any leftover bytes are
  // thrown away rather than joined with new ones.
  if (batch.pid != pid || batch.bytes.size() - batch.used < nonce.size()) {
    if (RAND_bytes(batch.bytes.data(), static_cast<int>(batch.bytes.size())) != 1) {
      ERR_clear_error();
      return Error::New(kNonceFailed, "unable to initialize nonce: random source failed");
    }
    batch.used = 0;
    batch.pid = pid;
  }
  std::memcpy(nonce.data(), batch.bytes.data() + batch.used, nonce.size());
  batch.used += nonce.size();
  return Error();
}

class AeadEncryptor final : public Encryptor {
 public:
  AeadEncryptor(std::unique_ptr<Aead> aead, std::unique_ptr<hashing::HashFunction> content_key)
      : aead_(std::move(aead)), content_key_(std::move(content_key)) {}

  size_t EncryptedLength(size_t plaintext_length) const override {
    return plaintext_length + kAeadNonceLength + kAeadTagLength;
  }

  // Checks the output size, derives the key from the IV, writes the nonce into the output head,
  // then seals with the IV as associated data. For pieces of 60 and 40 bytes with a 12-byte nonce
  // and a 16-byte tag, `out` must be exactly 128 bytes.
  Error EncryptTo(std::span<const std::string_view> plaintext, std::string_view content_iv,
                  std::span<uint8_t> out) const override {
    size_t length = 0;
    for (std::string_view piece : plaintext) length += piece.size();
    if (out.size() != EncryptedLength(length)) {
      return Error::New(kCipherFailed, "output buffer does not fit the encrypted content");
    }
    ASSIGN_OR_RETURN(hashing::Digest key, content_key_->Sum(content_iv));
    // The nonce goes straight into the first bytes of `out`; Seal writes the ciphertext from
    // offset kAeadNonceLength and the tag right after the `length` ciphertext bytes.
    RETURN_IF_ERROR(DrawNonce(out.first(kAeadNonceLength)));
    std::string_view nonce(reinterpret_cast<const char*>(out.data()), kAeadNonceLength);
    return aead_->Seal(key.str(), nonce, content_iv, plaintext, out.data() + kAeadNonceLength,
                       out.data() + kAeadNonceLength + length);
  }

  Result<size_t> DecryptTo(std::string_view ciphertext, std::string_view content_iv,
                           std::span<uint8_t> out) const override {
    // A ciphertext of exactly nonce plus tag length is accepted and yields an empty plaintext.
    if (ciphertext.size() < kAeadNonceLength + kAeadTagLength) {
      return Error::New(kCiphertextTooShort, StrCat("ciphertext too short: ", ciphertext.size()));
    }
    // For example, 128 stored bytes with a 12-byte nonce and a 16-byte tag leave 100 bytes of
    // plaintext.
    const size_t length = ciphertext.size() - kAeadNonceLength - kAeadTagLength;
    if (out.size() < length) {
      return Error::New(kCipherFailed, "output buffer too small for the decrypted content");
    }
    ASSIGN_OR_RETURN(hashing::Digest key, content_key_->Sum(content_iv));
    // Split by the stored layout: the nonce is the first kAeadNonceLength bytes, the body the next
    // `length`, and the tag the remaining bytes, with the IV again as associated data.
    RETURN_IF_ERROR(
        aead_->Open(key.str(), ciphertext.substr(0, kAeadNonceLength), content_iv,
                    ciphertext.substr(kAeadNonceLength, length),
                    reinterpret_cast<const uint8_t*>(ciphertext.data() + kAeadNonceLength + length),
                    out.data()));
    return length;
  }

  size_t Overhead() const override { return kAeadNonceLength + kAeadTagLength; }

 private:
  std::unique_ptr<Aead> aead_;
  // HMAC-SHA256 keyed with the content-encryption key: IV -> per-content key.
  std::unique_ptr<hashing::HashFunction> content_key_;
};

}  // namespace

Error Encryptor::Encrypt(std::span<const std::string_view> plaintext, std::string_view content_iv,
                         std::string* output) const {
  size_t length = 0;
  for (std::string_view piece : plaintext) length += piece.size();
  const size_t start = output->size();
  // resize zero-fills the appended room; shrinking back to `start` on failure leaves the caller's
  // earlier bytes untouched.
  output->resize(start + EncryptedLength(length));
  Error err = EncryptTo(
      plaintext, content_iv,
      std::span(reinterpret_cast<uint8_t*>(output->data() + start), output->size() - start));
  if (err.failed()) output->resize(start);
  return err;
}

Error Encryptor::Decrypt(std::string_view ciphertext, std::string_view content_iv,
                         std::string* output) const {
  const size_t start = output->size();
  // Reserves the whole ciphertext size, which exceeds the plaintext by the overhead; on success
  // the tail is trimmed back to `start + *length`.
  output->resize(start + ciphertext.size());
  auto length =
      DecryptTo(ciphertext, content_iv,
                std::span(reinterpret_cast<uint8_t*>(output->data() + start), ciphertext.size()));
  output->resize(length.ok() ? start + *length : start);
  return length.error();
}

std::span<const EncryptionAlgorithm> SupportedEncryptionAlgorithms() { return kAlgorithms; }

Result<std::unique_ptr<Encryptor>> CreateEncryptor(std::string_view algorithm,
                                                   std::string_view master_key) {
  const char* cipher = nullptr;
  if (algorithm == kAlgorithms[0].name) cipher = "AES-256-GCM";
  if (algorithm == kAlgorithms[1].name) cipher = "ChaCha20-Poly1305";
  // Names are compared exactly, so a name that matches neither entry is rejected before any key
  // work is done.
  if (cipher == nullptr) {
    return Error::New(kUnknownEncryption, StrCat("unknown encryption algorithm: ", algorithm));
  }
  if (master_key.size() < kContentKeyLength) {
    return Error::New(kKeyTooShort, StrCat("derived key must be at least ", kContentKeyLength,
                                           " bytes, was ", master_key.size()));
  }
  // Key chain: master key → HKDF-SHA256 with the fixed salt → 32-byte content key → HMAC-SHA256
  // keyed with it, which later maps each IV to its per-content key.
  ASSIGN_OR_RETURN(std::string content_key,
                   HkdfSha256(master_key, kContentKeySalt, kContentKeyLength));
  ASSIGN_OR_RETURN(auto per_content_key, hashing::CreateHashFunc("HMAC-SHA256", content_key));
  ASSIGN_OR_RETURN(auto aead, Aead::Create(cipher));
  return std::unique_ptr<Encryptor>(
      std::make_unique<AeadEncryptor>(std::move(aead), std::move(per_content_key)));
}

}  // namespace tavro::encryption
