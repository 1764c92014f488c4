// The repository configuration: the record encrypted inside the format blob's
// "encryptedBlockFormat". Its plaintext is compact JSON {"format": {...}} with
// the content format, the mutable parameters and the object format flattened
// into the one object, keys in this order:
//   hash, encryption, ecc, eccOverheadPercent, secret, masterKey, version,
//   maxPackSize, indexVersion, epochParameters, enablePasswordChange,
//   splitter, upgradeLock, requiredFeatures
// Every key but "epochParameters" and "enablePasswordChange" is left out when
// empty or zero.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "common/time.h"

namespace tavro::format {

using velmora::Error;
using velmora::Result;
using Nanos = std::chrono::nanoseconds;

// Index epoch settings. Written as an object with capitalised keys; the
// durations are integer nanoseconds.
struct EpochParameters {
  bool enabled = false;
  Nanos epoch_refresh_frequency{0};
  int64_t full_checkpoint_frequency = 0;
  Nanos cleanup_safety_margin{0};
  Nanos min_epoch_duration{0};
  int64_t epoch_advance_on_count_threshold = 0;
  int64_t epoch_advance_on_total_size_bytes_threshold = 0;
  int64_t delete_parallelism = 0;

  bool operator==(const EpochParameters&) const = default;
};

// The settings of a new repository's epoch indexing.
EpochParameters DefaultEpochParameters();
// Checks enabled parameters; disabled ones are always valid.
Error ValidateEpochParameters(const EpochParameters& p);

// Parameters that a format upgrade may change.
struct MutableParameters {
  int version = 0;
  int64_t max_pack_size = 0;
  int index_version = 0;
  EpochParameters epoch_parameters;

  bool operator==(const MutableParameters&) const = default;
};

// Checks the pack size bounds, the index version and the epoch parameters.
Error ValidateMutableParameters(const MutableParameters& p);

struct ContentFormat {
  std::string hash;
  std::string encryption;
  std::string ecc;
  int ecc_overhead_percent = 0;
  std::string hmac_secret;  // "secret"; sensitive
  std::string master_key;   // "masterKey"; sensitive
  MutableParameters mutable_parameters;
  bool enable_password_change = false;

  bool operator==(const ContentFormat&) const = default;
};

// Sets the version and the settings it forces: version 1 turns password
// change off, uses index version 1 and disables epochs; versions 2 and 3 turn
// password change on, use index version 2 and the default epoch parameters.
// Other versions fail with "Unsupported format version: N" (N the version).
Error ResolveFormatVersion(ContentFormat& format, int version);

struct ObjectFormat {
  std::string splitter;

  bool operator==(const ObjectFormat&) const = default;
};

// Intent to lock the repository for a format upgrade. This client honours
// one but never sets it.
struct UpgradeLockIntent {
  std::string owner_id;
  velmora::Time creation_time;
  Nanos advance_notice_duration{0};
  Nanos io_drain_timeout{0};
  Nanos status_poll_interval{0};
  std::string message;
  Nanos max_permitted_clock_drift{0};

  // True when the lock is in force at `now`.
  bool IsLocked(velmora::Time now) const;

  bool operator==(const UpgradeLockIntent&) const = default;
};

// A feature the repository's writer declared that clients must understand.
struct RequiredFeature {
  std::string feature;
  bool warn = false;  // only warn when the feature is not understood
  std::string message;
  std::string url;
  std::string upgrade_to_version;

  bool operator==(const RequiredFeature&) const = default;
};

// Returns the features of `required` that are not in `supported` and must
// not merely warn, as an error of kind kUnsupportedFeature carrying the
// first such feature's message; the ones that only warn are appended to
// `warnings` (may be null).
Error CheckRequiredFeatures(const std::vector<RequiredFeature>& required,
                            const std::vector<std::string>& supported,
                            std::vector<std::string>* warnings);

struct RepositoryConfig {
  ContentFormat content_format;
  ObjectFormat object_format;
  std::optional<UpgradeLockIntent> upgrade_lock;
  std::vector<RequiredFeature> required_features;

  bool operator==(const RepositoryConfig&) const = default;
};

// Compact JSON {"format": {...}}.
std::string SerializeRepositoryConfig(const RepositoryConfig& config);
// Reads what SerializeRepositoryConfig writes; unknown keys are ignored.
Result<RepositoryConfig> ParseRepositoryConfig(std::string_view json);

}  // namespace tavro::format
