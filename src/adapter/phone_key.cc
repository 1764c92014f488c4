/*
 * Seals a 32-byte key under a password and opens it again, as a small JSON file kept once per
 * bucket. Argon2id derives a key-encryption key from the password and a random salt, and
 * libsodium's secretbox seals the key with a random nonce. An 8-byte keyed BLAKE2b value of the
 * key is stored as a further check. OpenPhoneKey validates the document that SealPhoneKey writes
 * field by field before deriving the key-encryption key; ReadPhoneKey and WritePhoneKey move the
 * file to and from the bucket root.
 */
#include "adapter/phone_key.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <sodium.h>

#include <memory>

#include "adapter/errors.h"
#include "adapter/storage.h"
#include "common/base64.h"
#include "common/json.h"
#include "common/random.h"
#include "common/strings.h"
#include "common/time.h"
#include "tavro/blob/errors.h"

namespace velmora::adapter {

namespace {

constexpr char kKDFName[] = "argon2id13";
constexpr char kCheckLabel[] = "tel-check";  // 9 bytes; every reader and writer uses it
constexpr size_t kKeyBytes = 32;
constexpr size_t kSaltBytes = crypto_pwhash_argon2id_SALTBYTES;  // 16
// A salt shorter than this counts as damage; one that is at least 8 bytes but not exactly 16 is
// refused as unsupported.
constexpr size_t kMinSaltBytes = 8;
constexpr size_t kNonceBytes = crypto_secretbox_NONCEBYTES;  // 24
constexpr uint32_t kWriteOps = 2;
// 32 << 20 is 32 MiB, the memory new files are written with; readers accept any value from kMinMem
// (8 KiB) to kMaxMem (256 MiB).
constexpr uint32_t kWriteMem = 32 << 20;
constexpr uint32_t kMaxMem = 256u << 20;
constexpr uint32_t kMinMem = 8 << 10;  // Argon2's floor of 8 KiB for one lane
constexpr uint32_t kMinOps = 1, kMaxOps = 10;

// The value of an unsigned 32-bit member, or nullopt.
std::optional<uint32_t> Uint32Member(const Json& doc, const char* key) {
  // Negative, fractional and non-number values are rejected, and so is anything above UINT32_MAX,
  // which is not truncated: 4294967296 gives nullopt, not 0.
  auto it = doc.find(key);
  if (it == doc.end() || !it->is_number_unsigned()) return std::nullopt;
  uint64_t v = it->get<uint64_t>();
  if (v > UINT32_MAX) return std::nullopt;
  return static_cast<uint32_t>(v);
}

std::optional<std::string> StringMember(const Json& doc, const char* key) {
  auto it = doc.find(key);
  if (it == doc.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

const unsigned char* Bytes(const std::string& s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

}  // namespace

// Returns an empty string if any OpenSSL step fails. SealPhoneKey treats that as an error, and
// OpenPhoneKey's comparison sees it as a mismatch. The MAC is keyed with the key itself over the
// label, so its 8 bytes become 16 hex characters.
std::string PhoneCheck(const std::string& key) {
  // libsodium's keyed BLAKE2b has a 16-byte minimum output; OpenSSL's MAC
  // gives the 8 bytes the format needs.
  std::unique_ptr<EVP_MAC, decltype(&EVP_MAC_free)> mac(
      EVP_MAC_fetch(nullptr, "BLAKE2BMAC", nullptr), &EVP_MAC_free);
  if (!mac) return "";
  std::unique_ptr<EVP_MAC_CTX, decltype(&EVP_MAC_CTX_free)> ctx(EVP_MAC_CTX_new(mac.get()),
                                                                &EVP_MAC_CTX_free);
  if (!ctx) return "";
  size_t size = 8;
  OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size),
                         OSSL_PARAM_construct_end()};
  unsigned char out[8];
  size_t out_len = 0;
  if (EVP_MAC_init(ctx.get(), Bytes(key), key.size(), params) != 1 ||
      EVP_MAC_update(ctx.get(), reinterpret_cast<const unsigned char*>(kCheckLabel),
                     sizeof kCheckLabel - 1) != 1 ||
      EVP_MAC_final(ctx.get(), out, &out_len, sizeof out) != 1 || out_len != sizeof out) {
    return "";
  }
  return HexEncode(std::string_view(reinterpret_cast<const char*>(out), sizeof out));
}

Result<std::string> PhoneKEK(const std::string& password, const std::string& salt, uint32_t ops,
                             uint32_t mem_bytes) {
  if (sodium_init() < 0) return Error::New("libsodium başlatılamadı");
  if (salt.size() != kSaltBytes) return Error::New(kPhoneKeyUnsupported);
  std::string kek(kKeyBytes, '\0');
  // libsodium takes the memory in bytes and uses it divided by 1024 KiB,
  // one lane.
  if (crypto_pwhash(reinterpret_cast<unsigned char*>(kek.data()), kek.size(), password.data(),
                    password.size(), Bytes(salt), ops, mem_bytes,
                    crypto_pwhash_ALG_ARGON2ID13) != 0) {
    return Error::New("telefon anahtarı türetilemedi (bellek yetersiz olabilir)");
  }
  return kek;
}

Result<std::string> OpenPhoneKey(const std::string& file, const std::string& password) {
  // The size is checked before parsing, and the parser is given the same limit.
  if (static_cast<int64_t>(file.size()) > kMaxPhoneKeyFile) return Error::New(kPhoneKeyDamaged);
  auto parsed = ParseJson(file, JsonLimits{static_cast<size_t>(kMaxPhoneKeyFile), 8});
  if (parsed.failed()) return parsed.error().Wrap("telefon anahtar dosyası okunamadı");
  const Json& doc = *parsed;
  if (!doc.is_object()) {
    return Error::New("JSON nesnesi değil").Wrap("telefon anahtar dosyası okunamadı");
  }

  auto version = Uint32Member(doc, "v");
  auto kdf = StringMember(doc, "kdf");
  auto ops = Uint32Member(doc, "ops");
  auto mem = Uint32Member(doc, "mem");
  // A missing or mistyped field means damage. A well-formed value outside what this build reads
  // (another version or KDF, more than 256 MiB, ops outside 1..10) means unsupported. Memory below
  // the 8 KiB floor counts as damage.
  if (!version || !kdf || !ops || !mem) return Error::New(kPhoneKeyDamaged);
  if (*version != 1 || *kdf != kKDFName || *mem > kMaxMem || *ops < kMinOps || *ops > kMaxOps) {
    return Error::New(kPhoneKeyUnsupported);
  }
  if (*mem < kMinMem) return Error::New(kPhoneKeyDamaged);

  auto salt_text = StringMember(doc, "salt");
  auto nonce_text = StringMember(doc, "nonce");
  auto box_text = StringMember(doc, "box");
  // check is optional: a file without it, or with it empty, is opened on the secretbox result
  // alone.
  auto check = StringMember(doc, "check");
  if (!salt_text || !nonce_text || !box_text) return Error::New(kPhoneKeyDamaged);
  auto salt = Base64Decode(*salt_text);
  auto nonce = Base64Decode(*nonce_text);
  auto box = Base64Decode(*box_text);
  if (!salt || !nonce || !box || nonce->size() != kNonceBytes || salt->size() < kMinSaltBytes ||
      box->size() < crypto_secretbox_MACBYTES) {
    return Error::New(kPhoneKeyDamaged);
  }
  // libsodium's Argon2id takes 16-byte salts only.
  if (salt->size() != kSaltBytes) return Error::New(kPhoneKeyUnsupported);

  ASSIGN_OR_RETURN(std::string kek, PhoneKEK(password, *salt, *ops, *mem));
  // The plaintext is the box minus its MAC; a box of exactly the MAC size opens to an empty key,
  // which the length test below refuses.
  std::string key(box->size() - crypto_secretbox_MACBYTES, '\0');
  const bool opened =
      crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(key.data()), Bytes(*box),
                                 box->size(), Bytes(*nonce), Bytes(kek)) == 0;
  // The key-encryption key is wiped before either result is examined.
  sodium_memzero(kek.data(), kek.size());
  // A failed open and a wrong length both report a bad password, as does a mismatching check
  // value.
  if (!opened || key.size() != kKeyBytes) return Error::New(kBadPassword);
  if (check && !check->empty() && PhoneCheck(key) != *check) return Error::New(kBadPassword);
  return key;
}

Result<std::string> SealPhoneKey(const std::string& key, const std::string& password) {
  if (key.size() != kKeyBytes) return Error::New("telefon anahtarı 32 bayt olmalı");
  ASSIGN_OR_RETURN(std::string salt, RandomBytes(kSaltBytes));
  ASSIGN_OR_RETURN(std::string nonce, RandomBytes(kNonceBytes));
  ASSIGN_OR_RETURN(std::string kek, PhoneKEK(password, salt, kWriteOps, kWriteMem));
  // The box holds the MAC followed by the ciphertext: 16 + 32 bytes for a 32-byte key.
  std::string box(crypto_secretbox_MACBYTES + key.size(), '\0');
  const bool sealed = crypto_secretbox_easy(reinterpret_cast<unsigned char*>(box.data()),
                                            Bytes(key), key.size(), Bytes(nonce), Bytes(kek)) == 0;
  sodium_memzero(kek.data(), kek.size());
  if (!sealed) return Error::New("telefon anahtarı mühürlenemedi");
  const std::string check = PhoneCheck(key);
  if (check.empty()) return Error::New("telefon anahtarının denetim değeri hesaplanamadı");

  // Seconds only, as the format asks.
  Time now = Time::FromUnixNanos(Time::Now().UnixSeconds() * 1000000000);
  Json doc = Json::object();
  doc["v"] = 1;
  doc["kdf"] = kKDFName;
  doc["ops"] = kWriteOps;
  doc["mem"] = kWriteMem;
  doc["salt"] = Base64Encode(salt);
  doc["nonce"] = Base64Encode(nonce);
  doc["box"] = Base64Encode(box);
  doc["check"] = check;
  doc["created"] = now.Rfc3339Utc();
  return DumpJson(doc);
}

Result<std::optional<std::string>> ReadPhoneKey(const Context& ctx, const Target& target) {
  Target root = target;
  root.prefix.clear();  // one key file per bucket, whatever the service's prefix
  ASSIGN_OR_RETURN_WRAP(tavro::blob::StoragePtr storage, ProbeStorage(ctx, root),
                        "telefon anahtar dosyası okunamadı");
  StorageCloser closer(ctx, storage);
  // A missing blob is not an error: both the metadata lookup and the download return an empty
  // optional for it, so a file removed between the two still reads as absent. The size is checked
  // from the metadata before the download and again on the bytes received.
  auto meta = storage->GetMetadata(ctx, kPhoneKeyBlob);
  if (meta.failed()) {
    if (meta.error().Is(tavro::blob::kBlobNotFound)) return std::optional<std::string>();
    return meta.error().Wrap("telefon anahtar dosyası okunamadı");
  }
  if (meta->length > kMaxPhoneKeyFile) return Error::New(kPhoneKeyDamaged);
  gather::WriteBuffer out;
  Error err = storage->GetBlob(ctx, kPhoneKeyBlob, 0, -1, &out);
  if (err.failed()) {
    if (err.Is(tavro::blob::kBlobNotFound)) return std::optional<std::string>();
    return err.Wrap("telefon anahtar dosyası okunamadı");
  }
  if (out.Length() > kMaxPhoneKeyFile) return Error::New(kPhoneKeyDamaged);
  return std::optional<std::string>(out.ToString());
}

Error WritePhoneKey(const Context& ctx, const std::string& file, const Target& target) {
  // Writes at the bucket root, where ReadPhoneKey reads, with no check for a file already there.
  Target root = target;
  root.prefix.clear();
  ASSIGN_OR_RETURN_WRAP(tavro::blob::StoragePtr storage, Storage(ctx, root, false),
                        "telefon anahtar dosyası yazılamadı");
  StorageCloser closer(ctx, storage);
  RETURN_IF_ERROR_WRAP(storage->PutBlob(ctx, kPhoneKeyBlob, gather::Bytes::FromView(file), {}),
                       "telefon anahtar dosyası yazılamadı");
  return Error();
}

}  // namespace velmora::adapter
