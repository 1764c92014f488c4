/*
 * Computes SHA-256 over a sequence of pieces with OpenSSL's EVP digest calls and returns
 * lower-case hex, and computes HMAC-SHA256 as raw bytes with OpenSSL's one-shot HMAC call.
 */
#include "common/sha256.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <memory>

#include "common/strings.h"

namespace velmora {

std::string Sha256Hex(std::span<const std::string_view> pieces) {
  // The unique_ptr frees the digest context on every return, including the early failure returns.
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // Only allocation can fail here; the empty text then marks the failure.
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return "";
  // Feeding each piece in turn gives the digest of their concatenation without building the joined
  // text.
  for (std::string_view p : pieces) {
    if (EVP_DigestUpdate(ctx.get(), p.data(), p.size()) != 1) return "";
  }
  if (EVP_DigestFinal_ex(ctx.get(), out, &len) != 1) return "";
  return HexEncode(std::string_view(reinterpret_cast<const char*>(out), len));
}

std::string HmacSha256(std::string_view key, std::string_view data) {
  // The buffer is sized for the 32-byte SHA-256 result that HMAC writes into it.
  std::string out(32, '\0');
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(),
       reinterpret_cast<unsigned char*>(out.data()), &len);
  return out;
}

}  // namespace velmora
