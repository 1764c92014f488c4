/*
 * Wraps one OpenSSL AEAD cipher. Create fetches the cipher by name and accepts it only if it takes
 * 32-byte keys and 12-byte nonces. Seal and Open each take a context from the shared pool and set
 * it up again with the caller's key and nonce. They then feed in associated data and the text in
 * int-sized slices, and finish by reading or checking the 16-byte tag. When a cipher call fails,
 * the taken context is passed to Discard and the earliest queued OpenSSL error is reported.
 */
#include "tavro/encryption/aead.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <algorithm>
#include <climits>

#include "common/strings.h"
#include "tavro/encryption/errors.h"

namespace tavro::encryption {
namespace {

using velmora::StrCat;

// Takes the earliest queued OpenSSL error and clears the rest, so a later failure on this thread
// does not report a stale reason; if the queue is empty the text is just `what`.
Error CipherError(std::string_view what) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  std::string text(what);
  if (code != 0) {
    char detail[256];
    ERR_error_string_n(code, detail, sizeof detail);
    text = StrCat(text, ": ", detail);
  }
  return Error::New(kCipherFailed, text);
}

const unsigned char* U(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// EVP updates take int lengths; contents are far smaller, but large inputs
// still go through in slices.
constexpr size_t kMaxSlice = size_t{1} << 30;

}  // namespace

Result<std::unique_ptr<Aead>> Aead::Create(const char* cipher) {
  EVP_CIPHER* fetched = EVP_CIPHER_fetch(nullptr, cipher, nullptr);
  if (fetched == nullptr) return CipherError(StrCat("unable to fetch ", cipher));
  // Fixing the lengths here lets Seal and Open skip setting a nonce length; on a mismatch the
  // fetched cipher is freed, because no Aead will own it.
  if (EVP_CIPHER_get_key_length(fetched) != kAeadKeyLength ||
      EVP_CIPHER_get_iv_length(fetched) != kAeadNonceLength) {
    EVP_CIPHER_free(fetched);
    return Error::New(kCipherFailed,
                      StrCat(cipher, " does not take 32-byte keys and 12-byte nonces"));
  }
  return std::unique_ptr<Aead>(new Aead(fetched));
}

void Aead::CtxDeleter::operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }

// The pool's factory creates contexts with EVP_CIPHER_CTX_new, which can return null; Seal and
// Open check for this after Take.
Aead::Aead(EVP_CIPHER* cipher)
    : cipher_(cipher), pool_([] { return Pool::Ptr(EVP_CIPHER_CTX_new()); }) {}

// Releases the cipher reference that EVP_CIPHER_fetch returned in Create.
Aead::~Aead() { EVP_CIPHER_free(cipher_); }

Error Aead::Seal(std::string_view key, std::string_view nonce, std::string_view associated,
                 std::span<const std::string_view> plaintext, uint8_t* out,
                 uint8_t tag[kAeadTagLength]) const {
  if (key.size() != kAeadKeyLength || nonce.size() != kAeadNonceLength) {
    return Error::New(kCipherFailed, "bad key or nonce length");
  }
  auto ctx = pool_.Take();
  if (!ctx) return CipherError("unable to allocate cipher context");
  int n = 0;
  // Init_ex2 re-keys a reused context with this key and nonce. Associated data goes in with a null
  // output, so it is authenticated but produces no bytes; it is skipped when empty.
  if (EVP_EncryptInit_ex2(ctx.get(), cipher_, U(key), U(nonce), nullptr) != 1 ||
      (!associated.empty() && EVP_EncryptUpdate(ctx.get(), nullptr, &n, U(associated),
                                                static_cast<int>(associated.size())) != 1)) {
    ctx.Discard();
    return CipherError("unable to start encryption");
  }
  for (std::string_view piece : plaintext) {
    while (!piece.empty()) {
      // kMaxSlice is 2^30, which fits in int, so a 3 GiB piece goes in as three 1 GiB calls.
      size_t slice = std::min(piece.size(), kMaxSlice);
      if (EVP_EncryptUpdate(ctx.get(), out, &n, U(piece), static_cast<int>(slice)) != 1) {
        ctx.Discard();
        return CipherError("unable to encrypt");
      }
      out += n;
      piece.remove_prefix(slice);
    }
  }
  // Empty plaintext still reaches this point and gets a tag over the associated data alone.
  if (EVP_EncryptFinal_ex(ctx.get(), out, &n) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, kAeadTagLength, tag) != 1) {
    ctx.Discard();
    return CipherError("unable to finish encryption");
  }
  return Error();
}

Error Aead::Open(std::string_view key, std::string_view nonce, std::string_view associated,
                 std::string_view ciphertext, const uint8_t tag[kAeadTagLength],
                 uint8_t* out) const {
  if (key.size() != kAeadKeyLength || nonce.size() != kAeadNonceLength) {
    return Error::New(kCipherFailed, "bad key or nonce length");
  }
  auto ctx = pool_.Take();
  if (!ctx) return CipherError("unable to allocate cipher context");
  int n = 0;
  if (EVP_DecryptInit_ex2(ctx.get(), cipher_, U(key), U(nonce), nullptr) != 1 ||
      (!associated.empty() && EVP_DecryptUpdate(ctx.get(), nullptr, &n, U(associated),
                                                static_cast<int>(associated.size())) != 1)) {
    ctx.Discard();
    return CipherError("unable to start decryption");
  }
  while (!ciphertext.empty()) {
    size_t slice = std::min(ciphertext.size(), kMaxSlice);
    if (EVP_DecryptUpdate(ctx.get(), out, &n, U(ciphertext), static_cast<int>(slice)) != 1) {
      ctx.Discard();
      return CipherError("unable to decrypt");
    }
    out += n;
    ciphertext.remove_prefix(slice);
  }
  // The expected tag must be set before DecryptFinal, which does the comparison; the const_cast is
  // needed because the control call takes a non-const pointer.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, kAeadTagLength,
                          const_cast<uint8_t*>(tag)) != 1) {
    ctx.Discard();
    return CipherError("unable to set tag");
  }
  // A failed Final means the tag did not match, so it is reported as kDecryptFailed rather than
  // kCipherFailed; the queue is cleared so this error does not appear in a later CipherError.
  if (EVP_DecryptFinal_ex(ctx.get(), out, &n) != 1) {
    ERR_clear_error();
    return Error::New(kDecryptFailed, "unable to decrypt content: message authentication failed");
  }
  return Error();
}

}  // namespace tavro::encryption
