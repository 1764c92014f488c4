// The format blob "tavro.repository": indented JSON (two spaces, trailing
// newline), keys in this order, byte strings as padded standard Base64:
//
//   {
//     "tool": "...",
//     "buildVersion": "...",
//     "buildInfo": "...",
//     "uniqueID": "<32 bytes>",
//     "keyAlgo": "scrypt-65536-8-1",
//     "encryption": "AES256_GCM",
//     "encryptedBlockFormat": "<nonce | AES-256-GCM(config) | tag>"
//   }
//
// "encryptedBlockFormat" is left out when empty.
#pragma once

#include <string>
#include <string_view>

#include "common/result.h"
#include "tavro/format/repository_config.h"

namespace tavro::format {

struct FormatBlob {
  std::string tool;
  std::string build_version;
  std::string build_info;
  std::string unique_id;
  std::string key_algo;
  std::string encryption;
  std::string encrypted_block_format;

  bool operator==(const FormatBlob&) const = default;
};

// The identification this build writes into a new format blob.
std::string BuildTool();
std::string BuildVersion();  // "v0-unofficial" when the build has none
std::string BuildInfo();     // source revision, or empty

std::string SerializeFormatBlob(const FormatBlob& blob);
// Fails with "invalid format blob: <detail>". Unknown keys are ignored.
Result<FormatBlob> ParseFormatBlob(std::string_view bytes);

// Encrypts `config` into blob.encrypted_block_format under
// `format_encryption_key`. Fails with "unable to encrypt format bytes".
Error EncryptRepositoryConfig(FormatBlob& blob, const RepositoryConfig& config,
                              std::string_view format_encryption_key);
// As EncryptRepositoryConfig, for an already serialised configuration.
Error EncryptRepositoryConfigBytes(FormatBlob& blob, std::string_view plaintext,
                                   std::string_view format_encryption_key);

// The decrypted configuration and the exact plaintext it came from.
struct DecryptedConfig {
  RepositoryConfig config;
  std::string plaintext;
};

// Decrypts and parses the configuration. Every failure (wrong key, damaged
// ciphertext, unknown "encryption", unparsable plaintext) is kInvalidPassword.
Result<DecryptedConfig> DecryptRepositoryConfig(const FormatBlob& blob,
                                                std::string_view format_encryption_key);

// The checksummed format bytes that start every pack blob:
//   u16le L | raw format blob | HMAC-SHA256(raw, "tavroFormatBytes") | u16le L
// where L = raw length + 32. Fails with "format blob too big: " and L when L
// exceeds 65000.
Result<std::string> ChecksummedFormatBytes(std::string_view raw_format_blob);
// Recovers the raw format blob from the start of `bytes` (e.g. a pack blob),
// checking both lengths and the HMAC.
Result<std::string> RecoverFormatBlob(std::string_view bytes);

}  // namespace tavro::format
