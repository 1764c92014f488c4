// Names and fixed values of the repository format. The byte strings below are
// part of the file format: every build that shares repositories must use the
// same ones.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

namespace tavro::format {

inline constexpr std::string_view kFormatBlobID = "tavro.repository";
inline constexpr std::string_view kBlobCfgBlobID = "tavro.blobcfg";

// HMAC-SHA256 key of the checksummed format bytes (16 bytes).
inline constexpr std::string_view kFormatBytesHmacKey = "tavroFormatBytes";
// HKDF info labels of the format and blob-configuration encryption.
inline constexpr std::string_view kAesKeyInfo = "AES";
inline constexpr std::string_view kAuthDataInfo = "CHECKSUM";
// HKDF info label of the local cache integrity key.
inline constexpr std::string_view kCacheIntegrityInfo = "local-cache-integrity";
inline constexpr size_t kCacheIntegrityKeyLength = 16;

// Values of the format blob's "encryption".
inline constexpr std::string_view kEncryptionAes256Gcm = "AES256_GCM";
inline constexpr std::string_view kEncryptionNone = "NONE";

// Password key derivation algorithms.
inline constexpr std::string_view kScryptAlgorithm = "scrypt-65536-8-1";
inline constexpr std::string_view kPbkdf2Algorithm = "pbkdf2-sha256-600000";
inline constexpr std::string_view kDefaultKeyDerivation = kScryptAlgorithm;

inline constexpr size_t kUniqueIDLength = 32;
inline constexpr size_t kSecretLength = 32;
inline constexpr size_t kFormatEncryptionKeyLength = 32;

// Defaults of a new repository.
inline constexpr std::string_view kDefaultHash = "BLAKE2B-256-128";
inline constexpr std::string_view kDefaultEncryption = "AES256-GCM-HMAC-SHA256";
inline constexpr std::string_view kDefaultEcc = "REED-SOLOMON-CRC32";
inline constexpr std::string_view kDefaultSplitter = "DYNAMIC-4M-BUZHASH";
inline constexpr int64_t kDefaultMaxPackSize = 20 << 20;
inline constexpr int64_t kMinMaxPackSize = 10 << 20;
inline constexpr int64_t kMaxMaxPackSize = 120 << 20;

inline constexpr int kMinSupportedVersion = 1;
inline constexpr int kMaxSupportedVersion = 3;
inline constexpr int kDefaultVersion = 3;
inline constexpr int kDefaultIndexVersion = 2;

// The checksummed format bytes carry their length in 2 bytes; this bound
// keeps them well inside that.
inline constexpr size_t kMaxChecksummedFormatBytesLength = 65000;

inline constexpr std::chrono::nanoseconds kDefaultFormatCacheValidity = std::chrono::minutes(15);
inline constexpr std::chrono::nanoseconds kMaxFormatCacheValidity = std::chrono::minutes(15);

}  // namespace tavro::format
