/*
 * Seals and unseals small blobs with an AEAD cipher keyed per purpose. Both calls get a Cipher
 * from CipherFor, which derives the key from the repository for the given purpose. Seal then puts
 * a fresh random nonce before the ciphertext and tag, and Unseal splits that same layout back
 * apart. The purpose and the associated data must match between the two calls.
 */
#include "tavro/maintenance/sealed_blob.h"

#include "common/random.h"
#include "tavro/encryption/aead.h"
#include "tavro/repo/repository.h"

namespace tavro::maintenance {

using velmora::Error;
using velmora::Result;

namespace {

struct Cipher {
  std::string key;
  std::unique_ptr<encryption::Aead> aead;
};

// Each failure is wrapped so that the outermost text is "unable to get cipher", as the header
// promises.
Result<Cipher> CipherFor(const velmora::Context& ctx, repo::Repository& repo,
                         std::string_view purpose) {
  auto key = repo.DeriveKey(ctx, purpose, encryption::kAeadKeyLength);
  if (key.failed()) {
    return key.error()
        .Wrap("unable to derive key for encrypting maintenance schedule blob")
        .Wrap("unable to get cipher");
  }
  auto aead = encryption::Aead::Create("AES-256-GCM");
  if (aead.failed()) {
    return aead.error().Wrap("unable to create AES-256 cipher").Wrap("unable to get cipher");
  }
  return Cipher{std::move(*key), std::move(*aead)};
}

}  // namespace

Result<std::string> Seal(const velmora::Context& ctx, repo::Repository& repo,
                         std::string_view purpose, std::string_view associated,
                         std::string_view plaintext) {
  ASSIGN_OR_RETURN(Cipher c, CipherFor(ctx, repo, purpose));
  ASSIGN_OR_RETURN_WRAP(std::string nonce, velmora::RandomBytes(encryption::kAeadNonceLength),
                        "unable to initialize nonce");
  // Layout: the nonce, then ciphertext of the plaintext's length, then the tag directly after it.
  std::string out(nonce.size() + plaintext.size() + encryption::kAeadTagLength, '\0');
  std::copy(nonce.begin(), nonce.end(), out.begin());
  std::string_view parts[] = {plaintext};
  auto* cipher = reinterpret_cast<uint8_t*>(out.data() + nonce.size());
  RETURN_IF_ERROR(c.aead->Seal(c.key, nonce, associated, parts, cipher, cipher + plaintext.size()));
  return out;
}

Result<std::string> Unseal(const velmora::Context& ctx, repo::Repository& repo,
                           std::string_view purpose, std::string_view associated,
                           std::string_view sealed) {
  ASSIGN_OR_RETURN(Cipher c, CipherFor(ctx, repo, purpose));
  // This check keeps the tag subtraction below from underflowing. Example: 40 bytes split into a
  // 12-byte nonce, 12 bytes of ciphertext and a 16-byte tag.
  if (sealed.size() < encryption::kAeadNonceLength + encryption::kAeadTagLength) {
    return Error::New(kSealedTooShort);
  }
  std::string_view nonce = sealed.substr(0, encryption::kAeadNonceLength);
  std::string_view body = sealed.substr(encryption::kAeadNonceLength);
  std::string_view ciphertext = body.substr(0, body.size() - encryption::kAeadTagLength);
  const auto* tag =
      reinterpret_cast<const uint8_t*>(body.data() + body.size() - encryption::kAeadTagLength);
  std::string plain(ciphertext.size(), '\0');
  // Any failure of Open, whether from a wrong key, other associated data or altered bytes, becomes
  // kSealedNotAuthentic.
  if (c.aead
          ->Open(c.key, nonce, associated, ciphertext, tag,
                 reinterpret_cast<uint8_t*>(plain.data()))
          .failed()) {
    return Error::New(kSealedNotAuthentic);
  }
  return plain;
}

}  // namespace tavro::maintenance
