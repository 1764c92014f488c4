// The blob configuration "tavro.blobcfg": storage retention settings, compact
// JSON {"retentionMode": "...", "retentionPeriod": <ns>} (each key left out
// when empty or zero), encrypted like the repository configuration when the
// format blob's "encryption" is "AES256_GCM", plain JSON when it is "NONE".
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "common/result.h"

namespace tavro::format {

using velmora::Error;
using velmora::Result;

struct BlobStorageConfiguration {
  std::string retention_mode;
  std::chrono::nanoseconds retention_period{0};

  bool IsRetentionEnabled() const {
    return !retention_mode.empty() && retention_period.count() > 0;
  }
  bool operator==(const BlobStorageConfiguration&) const = default;
};

// Mode and period come together; the period is at least one day.
Error ValidateBlobCfg(const BlobStorageConfiguration& cfg);

std::string SerializeBlobCfg(const BlobStorageConfiguration& cfg);

// The stored bytes of the blob configuration for a format blob with the given
// "encryption".
Result<std::string> EncodeBlobCfgBlob(const BlobStorageConfiguration& cfg,
                                      std::string_view encryption,
                                      std::string_view format_encryption_key,
                                      std::string_view unique_id);

// Reverses EncodeBlobCfgBlob. Fails with "unable to decrypt repository
// blobcfg blob" or "invalid repository blobcfg blob".
Result<BlobStorageConfiguration> DecodeBlobCfgBlob(std::string_view bytes,
                                                   std::string_view encryption,
                                                   std::string_view format_encryption_key,
                                                   std::string_view unique_id);

}  // namespace tavro::format
