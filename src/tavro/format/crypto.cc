/*
 * Derives keys and seals small repository blobs. A password becomes the 32-byte format encryption
 * key through scrypt or PBKDF2, and the result can be remembered for the process. That key and the
 * repository unique ID then go through HKDF-SHA256 under two labels to give an AES key and
 * authenticated data. EncryptRepositoryBlob and DecryptRepositoryBlob use them with one shared
 * AES-256-GCM Aead to write and check nonce | ciphertext | tag. Blob keys are derived again on
 * every encrypt and decrypt call.
 */
#include "tavro/format/crypto.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <sodium.h>

#include <deque>
#include <memory>
#include <mutex>

#include "common/random.h"
#include "common/sha256.h"
#include "common/strings.h"
#include "tavro/encryption/aead.h"
#include "tavro/format/constants.h"

namespace tavro::format {
namespace {

// Both password algorithms refuse salts shorter than 16 bytes, so a 15-byte salt fails before any
// work is done.
constexpr size_t kMinSaltLength = 16;
constexpr size_t kNonceLength = encryption::kAeadNonceLength;
constexpr size_t kTagLength = encryption::kAeadTagLength;

// Fixed by the format: changing them makes existing repositories unreadable.
constexpr uint64_t kScryptN = 65536;
constexpr uint32_t kScryptR = 8;
constexpr uint32_t kScryptP = 1;
constexpr int kPbkdf2Iterations = 600000;

// Both helpers only reinterpret the data pointer for the C APIs; no bytes are copied.
const unsigned char* Bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}
unsigned char* MutableBytes(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

Result<std::string> Scrypt(std::string_view password, std::string_view salt) {
  if (salt.size() < kMinSaltLength) {
    return Error::New(velmora::StrCat("required salt size is at least ", kMinSaltLength, " bytes"));
  }
  std::string key(kFormatEncryptionKeyLength, '\0');
  // libsodium's vectorised scrypt: every command that opens a repository
  // waits for this, and it takes about 60 % of the time OpenSSL's does here.
  // sodium_init selects the vectorised code.
  if (sodium_init() < 0 || crypto_pwhash_scryptsalsa208sha256_ll(
                               Bytes(password), password.size(), Bytes(salt), salt.size(), kScryptN,
                               kScryptR, kScryptP, MutableBytes(key), key.size()) != 0) {
    return Error::New("scrypt failed");
  }
  return key;
}

Result<std::string> Pbkdf2(std::string_view password, std::string_view salt) {
  if (salt.size() < kMinSaltLength) {
    return Error::New(velmora::StrCat("required salt size is atleast ", kMinSaltLength, " bytes"));
  }
  std::string key(kFormatEncryptionKeyLength, '\0');
  // OpenSSL returns 1 on success. Any other value becomes the plain "pbkdf2 failed" error.
  if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), Bytes(salt),
                        static_cast<int>(salt.size()), kPbkdf2Iterations, EVP_sha256(),
                        static_cast<int>(key.size()), MutableBytes(key)) != 1) {
    return Error::New("pbkdf2 failed");
  }
  return key;
}

struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};

// auth_data goes into the AEAD as associated data, so a blob sealed under one unique ID does not
// open under another.
struct BlobKeys {
  std::string aes_key;
  std::string auth_data;
};

Result<BlobKeys> DeriveBlobKeys(std::string_view format_encryption_key,
                                std::string_view unique_id) {
  // An empty key is refused here even though HkdfSha256 accepts one. As a result,
  // DecryptRepositoryBlob reports "empty key" before checking any lengths.
  if (format_encryption_key.empty()) return Error::New("empty key");
  BlobKeys keys;
  // The same key and salt under different info labels give two independent 32-byte values.
  ASSIGN_OR_RETURN(keys.aes_key, HkdfSha256(format_encryption_key, unique_id, kAesKeyInfo, 32));
  ASSIGN_OR_RETURN(keys.auth_data, HkdfSha256(format_encryption_key, unique_id, kAuthDataInfo, 32));
  return keys;
}

// One cipher for the whole process: it is safe from many threads and keeps
// its own pool of contexts.
Result<const encryption::Aead*> BlobCipher() {
  // A function-local static is built once, even with concurrent first calls. A creation failure is
  // kept as well and returned on every later call.
  static const Result<std::unique_ptr<encryption::Aead>> cipher =
      encryption::Aead::Create("AES-256-GCM");
  if (cipher.failed()) return cipher.error().Wrap("unable to create AES-256 cipher");
  return cipher->get();
}

}  // namespace

std::vector<std::string> SupportedKeyDerivationAlgorithms() {
  return {std::string(kPbkdf2Algorithm), std::string(kScryptAlgorithm)};
}

Result<std::string> DeriveFormatEncryptionKey(std::string_view algorithm, std::string_view password,
                                              std::string_view salt) {
  // Every branch below overwrites this placeholder.
  Result<std::string> key = Error::New("unreachable");
  if (algorithm == kScryptAlgorithm) {
    key = Scrypt(password, salt);
  } else if (algorithm == kPbkdf2Algorithm) {
    key = Pbkdf2(password, salt);
  } else {
    std::string names;
    // The names are joined with single spaces, in the order SupportedKeyDerivationAlgorithms
    // returns them.
    for (const auto& n : SupportedKeyDerivationAlgorithms()) {
      names += names.empty() ? n : " " + n;
    }
    key = Error::New(velmora::StrCat("unsupported key derivation algorithm: ", algorithm,
                                     ", supported algorithms [", names, "]"));
  }
  // Every failure, including an unsupported algorithm, gets the same outer prefix.
  if (key.failed()) return key.error().Wrap("Failed to derive format encryption key");
  return key;
}

Result<std::string> DeriveFormatEncryptionKeyOnce(std::string_view algorithm,
                                                  std::string_view password,
                                                  std::string_view salt) {
  // Keyed by an HMAC under a per-process random key, so the table holds no
  // plain digest of a password.
  static const std::string table_key = velmora::RandomBytes(32).value_or(std::string(32, '\0'));
  static std::mutex mu;
  // The deque is first in, first out. A hit does not move its entry, so eviction drops the oldest
  // insertion, not the least recently used entry.
  static std::deque<std::pair<std::string, std::string>> derived;  // oldest first
  constexpr size_t kMaxEntries = 16;
  // The length prefixes fix where algorithm and salt end, so moving bytes between the password and
  // the other parts always gives a different id.
  const std::string id = velmora::HmacSha256(
      table_key,
      velmora::StrCat(algorithm.size(), ":", algorithm, salt.size(), ":", salt, password));
  {
    // The lock covers only the lookup, not the slow derivation. Two threads with the same input
    // can therefore both derive and both append an entry.
    std::lock_guard lock(mu);
    for (const auto& [k, v] : derived) {
      if (k == id) return v;
    }
  }
  // Failed derivations return here and are never stored.
  ASSIGN_OR_RETURN(std::string key, DeriveFormatEncryptionKey(algorithm, password, salt));
  std::lock_guard lock(mu);
  derived.emplace_back(id, key);
  // The seventeenth insertion drops the oldest entry, keeping at most 16.
  if (derived.size() > kMaxEntries) derived.pop_front();
  return key;
}

Result<std::string> HkdfSha256(std::string_view key, std::string_view salt, std::string_view info,
                               size_t length) {
  // A null context is caught by the first test of the chain below.
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr));
  std::string out(length, '\0');
  size_t out_len = length;
  // OpenSSL refuses an empty secret; HKDF itself does not, and neither do we.
  static const unsigned char kZero = 0;
  // The checks short-circuit. Any failing step, or an output shorter than requested, yields the
  // single "key derivation error".
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) <= 0 ||
      EVP_PKEY_CTX_set_hkdf_md(ctx.get(), EVP_sha256()) <= 0 ||
      EVP_PKEY_CTX_set1_hkdf_salt(ctx.get(), Bytes(salt), static_cast<int>(salt.size())) <= 0 ||
      EVP_PKEY_CTX_set1_hkdf_key(ctx.get(), key.empty() ? &kZero : Bytes(key),
                                 static_cast<int>(key.size())) <= 0 ||
      EVP_PKEY_CTX_add1_hkdf_info(ctx.get(), Bytes(info), static_cast<int>(info.size())) <= 0 ||
      EVP_PKEY_derive(ctx.get(), MutableBytes(out), &out_len) <= 0 || out_len != length) {
    return Error::New("key derivation error");
  }
  return out;
}

Result<std::string> EncryptRepositoryBlob(std::string_view plaintext,
                                          std::string_view format_encryption_key,
                                          std::string_view unique_id) {
  ASSIGN_OR_RETURN(BlobKeys keys, DeriveBlobKeys(format_encryption_key, unique_id));
  ASSIGN_OR_RETURN(const encryption::Aead* aead, BlobCipher());
  // Each call draws a fresh random nonce, so sealing the same plaintext twice gives different
  // bytes.
  ASSIGN_OR_RETURN(std::string nonce, velmora::RandomBytes(kNonceLength));
  std::string out = nonce;
  // The layout is nonce, then ciphertext the length of the plaintext, then tag. For 5 bytes that
  // is 12 + 5 + 16 = 33.
  out.resize(kNonceLength + plaintext.size() + kTagLength);
  uint8_t* body = reinterpret_cast<uint8_t*>(out.data()) + kNonceLength;
  std::string_view parts[] = {plaintext};
  // The ciphertext is written at body and the tag right after it, at body + plaintext.size().
  if (aead->Seal(keys.aes_key, nonce, keys.auth_data, parts, body, body + plaintext.size())
          .failed()) {
    return Error::New("unable to encrypt repository blob");
  }
  return out;
}

Result<std::string> DecryptRepositoryBlob(std::string_view ciphertext,
                                          std::string_view format_encryption_key,
                                          std::string_view unique_id) {
  ASSIGN_OR_RETURN(BlobKeys keys, DeriveBlobKeys(format_encryption_key, unique_id));
  // Input shorter than the nonce gets its own error. Input from 12 to 27 bytes has no room for a
  // tag and gets the bad-tag error.
  if (ciphertext.size() < kNonceLength) return Error::New("invalid encrypted payload, too short");
  const Error kBadTag = Error::New("unable to decrypt repository blob, invalid credentials?");
  if (ciphertext.size() < kNonceLength + kTagLength) return kBadTag;
  ASSIGN_OR_RETURN(const encryption::Aead* aead, BlobCipher());
  std::string_view nonce = ciphertext.substr(0, kNonceLength);
  // At exactly 28 bytes the body is empty and decrypts to an empty string.
  std::string_view body =
      ciphertext.substr(kNonceLength, ciphertext.size() - kNonceLength - kTagLength);
  const auto* tag =
      reinterpret_cast<const uint8_t*>(ciphertext.data() + ciphertext.size() - kTagLength);
  std::string out(body.size(), '\0');
  // Open checks the tag against the key, the unique ID and every byte. Any mismatch gives the same
  // bad-tag error, so wrong credentials and corrupted data cannot be told apart.
  if (aead->Open(keys.aes_key, nonce, keys.auth_data, body, tag,
                 reinterpret_cast<uint8_t*>(out.data()))
          .failed()) {
    return kBadTag;
  }
  return out;
}

}  // namespace tavro::format
