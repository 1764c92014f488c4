/*
 * Checks, writes and reads the blob storage retention configuration. SerializeBlobCfg writes the
 * compact JSON. EncodeBlobCfgBlob either returns that JSON as it is or seals it with
 * EncryptRepositoryBlob, depending on the encryption name. DecodeBlobCfgBlob reverses this: it
 * decrypts when needed, parses under a size limit, and reads both fields through JsonFields.
 * Neither encode nor decode calls ValidateBlobCfg.
 */
#include "tavro/format/blob_config.h"

#include "common/json.h"
#include "tavro/format/constants.h"
#include "tavro/format/crypto.h"
#include "tavro/format/json_fields.h"

namespace tavro::format {

Error ValidateBlobCfg(const BlobStorageConfiguration& cfg) {
  // Mode and period must both be set or both be unset, so {"COMPLIANCE", 0ns} and {"", 48h} both
  // fail here.
  if (cfg.retention_mode.empty() != (cfg.retention_period.count() == 0)) {
    return Error::New(
        "both retention mode and period must be provided when setting blob retention properties");
  }
  // Zero means retention is off and passes. Any other period below 24h fails, for example 23h, and
  // so does a negative one.
  if (cfg.retention_period.count() != 0 && cfg.retention_period < std::chrono::hours(24)) {
    return Error::New(
        "invalid retention-period, the minimum required is 1-day and there is no maximum limit");
  }
  return Error();
}

std::string SerializeBlobCfg(const BlobStorageConfiguration& cfg) {
  velmora::Json j = velmora::Json::object();
  if (!cfg.retention_mode.empty()) j["retentionMode"] = cfg.retention_mode;
  // The period is written as whole nanoseconds, so 48h becomes 172800000000000.
  if (cfg.retention_period.count()) j["retentionPeriod"] = cfg.retention_period.count();
  return velmora::DumpJson(j);
}

Result<std::string> EncodeBlobCfgBlob(const BlobStorageConfiguration& cfg,
                                      std::string_view encryption,
                                      std::string_view format_encryption_key,
                                      std::string_view unique_id) {
  std::string plain = SerializeBlobCfg(cfg);
  if (encryption == kEncryptionNone) return plain;
  // Any name other than the two known ones is rejected before the key or unique ID is used.
  if (encryption != kEncryptionAes256Gcm) {
    return Error::New(std::string("unknown encryption algorithm: '") + std::string(encryption) +
                      "'");
  }
  return EncryptRepositoryBlob(plain, format_encryption_key, unique_id);
}

Result<BlobStorageConfiguration> DecodeBlobCfgBlob(std::string_view bytes,
                                                   std::string_view encryption,
                                                   std::string_view format_encryption_key,
                                                   std::string_view unique_id) {
  std::string plain;
  if (encryption == kEncryptionNone) {
    plain = std::string(bytes);
  } else {
    // The result starts as an error, so an unknown name falls through to the same wrapped decrypt
    // failure.
    Result<std::string> decrypted = Error::New("unknown encryption");
    if (encryption == kEncryptionAes256Gcm) {
      decrypted = DecryptRepositoryBlob(bytes, format_encryption_key, unique_id);
    }
    if (decrypted.failed()) {
      return decrypted.error().Wrap("unable to decrypt repository blobcfg blob");
    }
    plain = std::move(*decrypted);
  }
  const char* kInvalid = "invalid repository blobcfg blob";
  // Two small fields; anything near this size is not a blob configuration.
  velmora::JsonLimits limits;
  // The cap is 64 KiB. Larger input fails in ParseJson, not here.
  limits.max_bytes = 64 << 10;
  auto parsed = velmora::ParseJson(plain, limits);
  if (parsed.failed()) return parsed.error().Wrap(kInvalid);
  if (!parsed->is_object()) return Error::New("not a JSON object").Wrap(kInvalid);
  // Read calls record failures in r instead of returning them. The single check after both reads
  // reports them.
  internal::JsonFields r(*parsed);
  BlobStorageConfiguration cfg;
  r.Read("retentionMode", cfg.retention_mode);
  // A value that is not a whole number in range fails and names the field, for example 1e300.
  internal::ReadNanos(r, "retentionPeriod", cfg.retention_period);
  RETURN_IF_ERROR_WRAP(internal::Failure(r), kInvalid);
  return cfg;
}

}  // namespace tavro::format
