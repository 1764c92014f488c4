// The phone application's key file "telefon/anahtar.json" at the root of a
// service's bucket: a 32-byte key of the phone application, sealed under the
// repository password. The agent never uses the key; it checks that a
// password opens the file and seals the key again when the password changes.
//
//   {"v": 1, "kdf": "argon2id13", "ops": <time cost>, "mem": <bytes>,
//    "salt": <base64>, "nonce": <base64, 24 bytes>,
//    "box": <base64: 16-byte tag, then the sealed key>,
//    "check": <16 hex digits, may be empty>, "created": "<RFC 3339 UTC>"}
//
// box = XSalsa20-Poly1305 (secretbox) under Argon2id(password, salt, ops,
// mem / 1024 KiB, 1 lane, 32 bytes); check = BLAKE2b-64 keyed with the key
// over "tel-check". Every function is stateless and safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "adapter/target.h"
#include "common/context.h"
#include "common/result.h"

namespace velmora::adapter {

inline constexpr char kPhoneKeyBlob[] = "telefon/anahtar.json";
// Larger files are refused unread: a real one is a few hundred bytes.
inline constexpr int64_t kMaxPhoneKeyFile = 64 << 10;

// Malformed fields, or parameters no sound writer uses.
inline constexpr ErrorKind kPhoneKeyDamaged{"telefon anahtar dosyası bozuk"};
// Another version, key derivation or parameter range than this build reads.
inline constexpr ErrorKind kPhoneKeyUnsupported{"telefon anahtar dosyasının sürümü desteklenmiyor"};

// The file's bytes, or nullopt when the bucket has none (the target's
// prefix is not applied). Failure: "telefon anahtar dosyası okunamadı: %w";
// a file over kMaxPhoneKeyFile is kPhoneKeyDamaged without being read.
Result<std::optional<std::string>> ReadPhoneKey(const Context& ctx, const Target& target);

// Stores the file at the bucket root. Failure: "telefon anahtar dosyası
// yazılamadı: %w".
Error WritePhoneKey(const Context& ctx, const std::string& file, const Target& target);

// The 32-byte key the file seals. Every parameter is checked before any key
// derivation: kPhoneKeyDamaged, kPhoneKeyUnsupported, "telefon anahtar
// dosyası okunamadı: %w" for text that is no JSON object; kBadPassword when
// the box does not open to 32 bytes or the check value differs.
Result<std::string> OpenPhoneKey(const std::string& file, const std::string& password);

// A new version-1 file sealing `key` (32 bytes) under `password` with time
// cost 2, 32 MiB and a fresh random salt and nonce.
Result<std::string> SealPhoneKey(const std::string& key, const std::string& password);

// Argon2id of `password` with `salt` (16 bytes), `ops` passes and
// `mem_bytes` / 1024 KiB of memory; 32 bytes.
Result<std::string> PhoneKEK(const std::string& password, const std::string& salt, uint32_t ops,
                             uint32_t mem_bytes);

// The check value of `key`: 16 lower-case hex digits.
std::string PhoneCheck(const std::string& key);

}  // namespace velmora::adapter
