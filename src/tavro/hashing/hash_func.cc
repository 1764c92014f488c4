#include "tavro/hashing/hash_func.h"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <sodium.h>

#include <algorithm>
#include <cstring>

#include "common/object_pool.h"
#include "common/strings.h"
#include "tavro/hashing/blake3.h"
#include "tavro/hashing/errors.h"

namespace tavro::hashing {
namespace {

using velmora::ObjectPool;
using velmora::StrCat;

// The BLAKE3 variants turn a secret shorter than a key into one with this
// context; it is part of the repository format, so it never changes.
constexpr std::string_view kBlake3ShortSecretContext = "tavro 2026 content hash key";
static_assert(kBlake3ShortSecretContext.size() == 27);

Error OpensslError(std::string_view what) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return Error::New(std::string(what));
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return Error::New(StrCat(what, ": ", text));
}

// The first `length` bytes of a full digest (truncation keeps the leading
// bytes).
Digest Leading(const unsigned char* full, size_t length) {
  Digest d;
  d.length = static_cast<uint8_t>(length);
  std::memcpy(d.bytes, full, length);
  return d;
}

struct MacCtxDeleter {
  void operator()(EVP_MAC_CTX* ctx) const { EVP_MAC_CTX_free(ctx); }
};
struct MacDeleter {
  void operator()(EVP_MAC* mac) const { EVP_MAC_free(mac); }
};
using MacCtxPtr = std::unique_ptr<EVP_MAC_CTX, MacCtxDeleter>;

// A keyed hash through OpenSSL's MAC interface (BLAKE2 MACs and HMAC). A
// keyed template context is copied once per pooled state; a pooled state is
// re-initialised with the key it already holds.
class MacHash final : public HashFunction {
 public:
  MacHash(std::string name, size_t digest_length, MacCtxPtr keyed)
      : name_(std::move(name)),
        digest_length_(digest_length),
        template_(std::move(keyed)),
        pool_([this] { return MacCtxPtr(EVP_MAC_CTX_dup(template_.get())); }) {}

  std::string_view Name() const override { return name_; }
  size_t DigestLength() const override { return digest_length_; }

  Result<Digest> Sum(std::span<const std::string_view> pieces) const override {
    auto ctx = pool_.Take();
    if (!ctx) return OpensslError("unable to copy hash state");
    if (EVP_MAC_init(ctx.get(), nullptr, 0, nullptr) != 1) {
      ctx.Discard();
      return OpensslError("unable to reset hash state");
    }
    for (std::string_view piece : pieces) {
      if (EVP_MAC_update(ctx.get(), reinterpret_cast<const unsigned char*>(piece.data()),
                         piece.size()) != 1) {
        ctx.Discard();
        return OpensslError("unable to hash");
      }
    }
    unsigned char full[EVP_MAX_MD_SIZE];
    size_t full_length = 0;
    if (EVP_MAC_final(ctx.get(), full, &full_length, sizeof full) != 1 ||
        full_length < digest_length_) {
      ctx.Discard();
      return OpensslError("unable to finish hash");
    }
    return Leading(full, digest_length_);
  }

 private:
  std::string name_;
  size_t digest_length_;
  MacCtxPtr template_;
  mutable ObjectPool<EVP_MAC_CTX, MacCtxDeleter> pool_;
};

// Keyed BLAKE2b through libsodium, which picks a vectorised compression
// function for the processor it runs on (10-15 % faster than OpenSSL's
// here). The same function as OpenSSL's BLAKE2BMAC; libsodium takes keys of
// 16 to 64 bytes, other lengths stay with OpenSSL. The keyed initial state
// is copied per call, which is the reset.
class SodiumBlake2b final : public HashFunction {
 public:
  SodiumBlake2b(std::string name, size_t size, size_t digest_length,
                const crypto_generichash_blake2b_state& keyed)
      : name_(std::move(name)), size_(size), digest_length_(digest_length), initial_(keyed) {}

  static bool Handles(size_t size, std::string_view secret) {
    return size >= crypto_generichash_blake2b_BYTES_MIN &&
           size <= crypto_generichash_blake2b_BYTES_MAX &&
           secret.size() >= crypto_generichash_blake2b_KEYBYTES_MIN &&
           secret.size() <= crypto_generichash_blake2b_KEYBYTES_MAX;
  }

  std::string_view Name() const override { return name_; }
  size_t DigestLength() const override { return digest_length_; }

  Result<Digest> Sum(std::span<const std::string_view> pieces) const override {
    crypto_generichash_blake2b_state state = initial_;
    for (std::string_view piece : pieces) {
      crypto_generichash_blake2b_update(
          &state, reinterpret_cast<const unsigned char*>(piece.data()), piece.size());
    }
    unsigned char full[crypto_generichash_blake2b_BYTES_MAX];
    if (crypto_generichash_blake2b_final(&state, full, size_) != 0) {
      return Error::New("unable to finish hash");
    }
    return Leading(full, digest_length_);
  }

 private:
  std::string name_;
  size_t size_;
  size_t digest_length_;
  crypto_generichash_blake2b_state initial_;
};

// mac_name: "BLAKE2BMAC", "BLAKE2SMAC" or "HMAC". For the BLAKE2 MACs
// `size` is the digest length the function is computed with; for HMAC,
// `digest` names the underlying hash.
Result<std::unique_ptr<HashFunction>> MakeMacHash(std::string_view name, const char* mac_name,
                                                  const char* digest, size_t size, size_t truncated,
                                                  std::string_view secret) {
  if (std::string_view(mac_name) == "BLAKE2BMAC" && SodiumBlake2b::Handles(size, secret) &&
      sodium_init() >= 0) {
    crypto_generichash_blake2b_state keyed;
    if (crypto_generichash_blake2b_init(&keyed,
                                        reinterpret_cast<const unsigned char*>(secret.data()),
                                        secret.size(), size) == 0) {
      return std::unique_ptr<HashFunction>(
          std::make_unique<SodiumBlake2b>(std::string(name), size, truncated, keyed));
    }
  }
  std::unique_ptr<EVP_MAC, MacDeleter> mac(EVP_MAC_fetch(nullptr, mac_name, nullptr));
  if (!mac) return OpensslError(StrCat("unable to fetch ", mac_name));
  MacCtxPtr ctx(EVP_MAC_CTX_new(mac.get()));
  if (!ctx) return OpensslError("unable to allocate hash state");
  OSSL_PARAM params[2];
  if (digest != nullptr) {
    params[0] =
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>(digest), 0);
  } else {
    params[0] = OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size);
  }
  params[1] = OSSL_PARAM_construct_end();
  if (EVP_MAC_init(ctx.get(), reinterpret_cast<const unsigned char*>(secret.data()), secret.size(),
                   params) != 1) {
    return OpensslError(StrCat("unable to key ", mac_name));
  }
  return std::unique_ptr<HashFunction>(
      std::make_unique<MacHash>(std::string(name), truncated, std::move(ctx)));
}

// Keyed BLAKE3. The state lives on the caller's stack and starts from the
// precomputed key each call, which is the reset: nothing to pool.
class Blake3Hash final : public HashFunction {
 public:
  Blake3Hash(std::string name, size_t digest_length, std::string_view secret)
      : name_(std::move(name)), digest_length_(digest_length) {
    if (secret.size() >= kBlake3KeyLength) {
      std::memcpy(key_, secret.data(), kBlake3KeyLength);
    } else {
      Blake3 kdf = Blake3::DeriveKey(kBlake3ShortSecretContext);
      kdf.Update(secret);
      kdf.Finalize(key_, sizeof key_);
    }
    initial_ = std::make_unique<Blake3>(Blake3::Keyed(key_));
  }

  std::string_view Name() const override { return name_; }
  size_t DigestLength() const override { return digest_length_; }

  Result<Digest> Sum(std::span<const std::string_view> pieces) const override {
    Blake3 hasher = *initial_;
    for (std::string_view piece : pieces) hasher.Update(piece);
    Digest d;
    d.length = static_cast<uint8_t>(digest_length_);
    hasher.Finalize(d.bytes, digest_length_);
    return d;
  }

 private:
  std::string name_;
  size_t digest_length_;
  uint8_t key_[kBlake3KeyLength];
  std::unique_ptr<Blake3> initial_;
};

struct Registered {
  std::string_view name;
  const char* mac;     // null: BLAKE3
  const char* digest;  // HMAC's hash, null for the BLAKE2 MACs
  size_t size;         // digest length the function computes
  size_t truncated;    // digest length kept
};

constexpr Registered kRegistry[] = {
    {"BLAKE2B-256-128", "BLAKE2BMAC", nullptr, 32, 16},
    {"BLAKE2B-256", "BLAKE2BMAC", nullptr, 32, 32},
    {"BLAKE2S-128", "BLAKE2SMAC", nullptr, 16, 16},
    {"BLAKE2S-256", "BLAKE2SMAC", nullptr, 32, 32},
    {"BLAKE3-256", nullptr, nullptr, 32, 32},
    {"BLAKE3-256-128", nullptr, nullptr, 32, 16},
    {"HMAC-SHA256", "HMAC", "SHA256", 32, 32},
    {"HMAC-SHA256-128", "HMAC", "SHA256", 32, 16},
    {"HMAC-SHA224", "HMAC", "SHA224", 28, 28},
    {"HMAC-SHA3-224", "HMAC", "SHA3-224", 28, 28},
    {"HMAC-SHA3-256", "HMAC", "SHA3-256", 32, 32},
};

}  // namespace

Result<std::unique_ptr<HashFunction>> CreateHashFunc(std::string_view algorithm,
                                                     std::string_view secret) {
  auto it = std::find_if(std::begin(kRegistry), std::end(kRegistry),
                         [&](const Registered& r) { return r.name == algorithm; });
  if (it == std::end(kRegistry)) {
    return Error::New(kUnknownHashFunction, StrCat("unknown hash function ", algorithm));
  }
  if (it->mac == nullptr) {
    return std::unique_ptr<HashFunction>(
        std::make_unique<Blake3Hash>(std::string(it->name), it->truncated, secret));
  }
  auto made = MakeMacHash(it->name, it->mac, it->digest, it->size, it->truncated, secret);
  if (made.failed()) return Error::WithCause(kHashInitFailed, made.error());
  return made;
}

std::vector<std::string> SupportedHashAlgorithms() {
  std::vector<std::string> names;
  for (const Registered& r : kRegistry) names.emplace_back(r.name);
  return names;
}

}  // namespace tavro::hashing
