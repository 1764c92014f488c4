/*
 * Converts the repository configuration between its in-memory structs and the JSON object nested
 * under "format", and holds the rules that check and set its version-dependent parameters.
 * Serializing builds one flat object, with helper writers for the epoch parameters, the upgrade
 * lock and each required feature. Parsing reads the same keys through a JsonFields reader that
 * records failures; those failures are turned into an error only at the end, by internal::Failure.
 * ResolveFormatVersion fills in the settings a version forces, and ValidateMutableParameters
 * checks them. CheckRequiredFeatures and UpgradeLockIntent::IsLocked decide what a client may do
 * with a loaded configuration.
 */
#include "tavro/format/repository_config.h"

#include <algorithm>

#include "common/bytes_text.h"
#include "common/duration_text.h"
#include "common/json.h"
#include "common/strings.h"
#include "tavro/format/constants.h"
#include "tavro/format/errors.h"
#include "tavro/format/json_fields.h"

namespace tavro::format {
namespace {

using internal::JsonFields;
using internal::ReadBytes;
using internal::ReadNanos;
using velmora::Json;
using velmora::StrCat;

// Every field is written even when zero. Durations go out as integer nanosecond counts, so the
// default 20min refresh becomes 1200000000000.
Json EpochParametersToJson(const EpochParameters& p) {
  Json j = Json::object();
  j["Enabled"] = p.enabled;
  j["EpochRefreshFrequency"] = p.epoch_refresh_frequency.count();
  j["FullCheckpointFrequency"] = p.full_checkpoint_frequency;
  j["CleanupSafetyMargin"] = p.cleanup_safety_margin.count();
  j["MinEpochDuration"] = p.min_epoch_duration.count();
  j["EpochAdvanceOnCountThreshold"] = p.epoch_advance_on_count_threshold;
  j["EpochAdvanceOnTotalSizeBytesThreshold"] = p.epoch_advance_on_total_size_bytes_threshold;
  j["DeleteParallelism"] = p.delete_parallelism;
  return j;
}

void ReadEpochParameters(JsonFields& r, EpochParameters& p) {
  r.Read("Enabled", p.enabled);
  ReadNanos(r, "EpochRefreshFrequency", p.epoch_refresh_frequency);
  r.Read("FullCheckpointFrequency", p.full_checkpoint_frequency);
  ReadNanos(r, "CleanupSafetyMargin", p.cleanup_safety_margin);
  ReadNanos(r, "MinEpochDuration", p.min_epoch_duration);
  r.Read("EpochAdvanceOnCountThreshold", p.epoch_advance_on_count_threshold);
  r.Read("EpochAdvanceOnTotalSizeBytesThreshold", p.epoch_advance_on_total_size_bytes_threshold);
  r.Read("DeleteParallelism", p.delete_parallelism);
}

// Only creationTime is always written. Empty strings and zero durations are left out, and parsing
// leaves those members at the zero values of a freshly emplaced lock.
Json UpgradeLockToJson(const UpgradeLockIntent& u) {
  Json j = Json::object();
  if (!u.owner_id.empty()) j["ownerID"] = u.owner_id;
  j["creationTime"] = u.creation_time.Rfc3339Utc();
  if (u.advance_notice_duration.count())
    j["advanceNoticeDuration"] = u.advance_notice_duration.count();
  if (u.io_drain_timeout.count()) j["ioDrainTimeout"] = u.io_drain_timeout.count();
  if (u.status_poll_interval.count()) j["statusPollInterval"] = u.status_poll_interval.count();
  if (!u.message.empty()) j["message"] = u.message;
  if (u.max_permitted_clock_drift.count())
    j["maxPermittedClockDrift"] = u.max_permitted_clock_drift.count();
  return j;
}

void ReadUpgradeLock(JsonFields& r, UpgradeLockIntent& u) {
  r.Read("ownerID", u.owner_id);
  std::string created;
  r.Read("creationTime", created);
  // An absent or empty creation time keeps the default. A malformed one marks the field invalid,
  // but the remaining fields are still read, and the error surfaces later through
  // internal::Failure.
  if (!created.empty()) {
    auto t = velmora::Time::ParseRfc3339(created);
    if (t.failed()) r.Invalid("creationTime", "invalid upgrade lock creation time");
    if (t.ok()) u.creation_time = *t;
  }
  ReadNanos(r, "advanceNoticeDuration", u.advance_notice_duration);
  ReadNanos(r, "ioDrainTimeout", u.io_drain_timeout);
  ReadNanos(r, "statusPollInterval", u.status_poll_interval);
  r.Read("message", u.message);
  ReadNanos(r, "maxPermittedClockDrift", u.max_permitted_clock_drift);
}

Json RequiredFeatureToJson(const RequiredFeature& f) {
  // Unlike the upgrade lock, nothing here is left out when empty.
  Json inner = Json::object();
  inner["warn"] = f.warn;
  inner["message"] = f.message;
  inner["url"] = f.url;
  inner["upgradeToVersion"] = f.upgrade_to_version;
  Json j = Json::object();
  j["feature"] = f.feature;
  j["ifNotUnderstood"] = std::move(inner);
  return j;
}

void ReadRequiredFeature(JsonFields& r, RequiredFeature& f) {
  r.Read("feature", f.feature);
  // Without "ifNotUnderstood", warn stays false, so CheckRequiredFeatures treats the feature as a
  // hard requirement.
  if (auto inner = r.Object("ifNotUnderstood")) {
    inner->Read("warn", f.warn);
    inner->Read("message", f.message);
    inner->Read("url", f.url);
    inner->Read("upgradeToVersion", f.upgrade_to_version);
  }
}

}  // namespace

// These defaults pass ValidateEpochParameters. Three 20min refreshes make 60min, which is within
// 24h and within the 4h margin. The count threshold 20 is at least 10, and 10 << 20 (10 MiB) is at
// least 1 << 20.
EpochParameters DefaultEpochParameters() {
  using namespace std::chrono_literals;
  EpochParameters p;
  p.enabled = true;
  p.epoch_refresh_frequency = 20min;
  p.full_checkpoint_frequency = 7;
  p.cleanup_safety_margin = 4h;
  p.min_epoch_duration = 24h;
  p.epoch_advance_on_count_threshold = 20;
  p.epoch_advance_on_total_size_bytes_threshold = 10 << 20;
  p.delete_parallelism = 4;
  return p;
}

Error ValidateEpochParameters(const EpochParameters& p) {
  using namespace std::chrono_literals;
  // A disabled set skips every check, so the all-zero EpochParameters{} that version 1 uses is
  // valid.
  if (!p.enabled) return Error();
  if (p.min_epoch_duration < 10min) {
    return Error::New(
        StrCat("minimum epoch duration too low: ", velmora::DurationText(p.min_epoch_duration)));
  }
  // The refresh period may be at most a third of the minimum epoch; a 24h minimum allows up to 8h.
  if (p.epoch_refresh_frequency * 3 > p.min_epoch_duration) {
    return Error::New(
        "epoch refresh period is too long, must be 1/3 of minimal epoch duration or shorter");
  }
  if (p.full_checkpoint_frequency <= 0) return Error::New("invalid epoch range compaction period");
  // Cleanup must wait at least three refresh periods; with a 20min refresh the margin must be
  // 60min or more.
  if (p.cleanup_safety_margin < p.epoch_refresh_frequency * 3) {
    return Error::New("invalid cleanup safety margin, must be at least 3x epoch refresh frequency");
  }
  if (p.epoch_advance_on_count_threshold < 10) return Error::New("epoch advance on count too low");
  if (p.epoch_advance_on_total_size_bytes_threshold < (1 << 20)) {
    return Error::New("epoch advance on size too low");
  }
  return Error();
}

Error ValidateMutableParameters(const MutableParameters& p) {
  if (p.max_pack_size < kMinMaxPackSize) {
    return Error::New(
        StrCat("max pack size too small, must be >= ", velmora::BytesToString(kMinMaxPackSize)));
  }
  if (p.max_pack_size > kMaxMaxPackSize) {
    return Error::New(
        StrCat("max pack size too big, must be <= ", velmora::BytesToString(kMaxMaxPackSize)));
  }
  // Only index versions 1 and 2 are accepted, matching what ResolveFormatVersion sets.
  if (p.index_version != 1 && p.index_version != 2) {
    return Error::New("invalid index version, supported versions are 1 & 2");
  }
  RETURN_IF_ERROR_WRAP(ValidateEpochParameters(p.epoch_parameters), "invalid epoch parameters");
  return Error();
}

Error ResolveFormatVersion(ContentFormat& format, int version) {
  switch (version) {
    case 1:
      format.mutable_parameters.version = 1;
      format.enable_password_change = false;
      format.mutable_parameters.index_version = 1;
      // EpochParameters{} has enabled false, so version 1 turns epochs off.
      format.mutable_parameters.epoch_parameters = EpochParameters{};
      return Error();
    case 2:
    case 3:
      format.mutable_parameters.version = version;
      format.enable_password_change = true;
      format.mutable_parameters.index_version = 2;
      format.mutable_parameters.epoch_parameters = DefaultEpochParameters();
      return Error();
    default:
      return Error::New(kUnsupportedVersion, StrCat("Unsupported format version: ", version));
  }
}

bool UpgradeLockIntent::IsLocked(velmora::Time now) const {
  // The lock takes effect at creation + (notice − margin), leaving room for two drain timeouts and
  // the clock drift. With notice 1h, drain 10min and drift 5min, the margin is 25min, so the lock
  // holds from creation + 35min. A notice shorter than the margin locks at once; with all
  // durations zero, the lock holds from creation_time onward.
  const Nanos margin = 2 * io_drain_timeout + max_permitted_clock_drift;
  if (advance_notice_duration < margin) return true;
  return !(now < creation_time + (advance_notice_duration - margin));
}

Error CheckRequiredFeatures(const std::vector<RequiredFeature>& required,
                            const std::vector<std::string>& supported,
                            std::vector<std::string>* warnings) {
  for (const RequiredFeature& f : required) {
    // Supported features are skipped with a linear search of `supported`.
    if (std::find(supported.begin(), supported.end(), f.feature) != supported.end()) continue;
    // For a feature with upgrade_to_version "1.2" and url "u", the text becomes the default or
    // custom message + " (upgrade to version 1.2 or newer) see u".
    std::string text = f.message.empty() ? StrCat("this version of tavro does not support feature ",
                                                  velmora::Quote(f.feature))
                                         : f.message;
    if (!f.upgrade_to_version.empty()) {
      text += StrCat(" (upgrade to version ", f.upgrade_to_version, " or newer)");
    }
    if (!f.url.empty()) text += StrCat(" see ", f.url);
    // Warning features are collected and the loop goes on, and a null `warnings` drops them. The
    // first unsupported non-warning feature returns at once, so features after it are neither
    // checked nor collected.
    if (f.warn) {
      if (warnings) warnings->push_back(text);
      continue;
    }
    return Error::New(kUnsupportedFeature, text);
  }
  return Error();
}

std::string SerializeRepositoryConfig(const RepositoryConfig& config) {
  const ContentFormat& f = config.content_format;
  const MutableParameters& m = f.mutable_parameters;
  Json j = Json::object();
  if (!f.hash.empty()) j["hash"] = f.hash;
  if (!f.encryption.empty()) j["encryption"] = f.encryption;
  if (!f.ecc.empty()) j["ecc"] = f.ecc;
  if (f.ecc_overhead_percent) j["eccOverheadPercent"] = f.ecc_overhead_percent;
  // The secret and master key are stored as base64; ReadBytes reads them back from that text.
  if (!f.hmac_secret.empty()) j["secret"] = Base64Encode(f.hmac_secret);
  if (!f.master_key.empty()) j["masterKey"] = Base64Encode(f.master_key);
  if (m.version) j["version"] = m.version;
  if (m.max_pack_size) j["maxPackSize"] = m.max_pack_size;
  if (m.index_version) j["indexVersion"] = m.index_version;
  // Always written, even when disabled and all zero, as is enablePasswordChange below.
  j["epochParameters"] = EpochParametersToJson(m.epoch_parameters);
  j["enablePasswordChange"] = f.enable_password_change;
  if (!config.object_format.splitter.empty()) j["splitter"] = config.object_format.splitter;
  if (config.upgrade_lock) j["upgradeLock"] = UpgradeLockToJson(*config.upgrade_lock);
  if (!config.required_features.empty()) {
    Json list = Json::array();
    for (const auto& feature : config.required_features)
      list.push_back(RequiredFeatureToJson(feature));
    j["requiredFeatures"] = std::move(list);
  }
  Json outer = Json::object();
  outer["format"] = std::move(j);
  return velmora::DumpJson(outer);
}

Result<RepositoryConfig> ParseRepositoryConfig(std::string_view json) {
  ASSIGN_OR_RETURN(Json outer, velmora::ParseJson(json));
  if (!outer.is_object()) return Error::New("not a JSON object");
  JsonFields top(outer);
  RepositoryConfig c;
  auto format = top.Object("format");
  // Without a "format" object, any failure recorded on the top level is returned; otherwise the
  // result is a default RepositoryConfig.
  if (!format) {
    RETURN_IF_ERROR(internal::Failure(top));
    return c;
  }
  JsonFields& r = *format;
  ContentFormat& f = c.content_format;
  MutableParameters& m = f.mutable_parameters;
  r.Read("hash", f.hash);
  r.Read("encryption", f.encryption);
  r.Read("ecc", f.ecc);
  r.Read("eccOverheadPercent", f.ecc_overhead_percent);
  ReadBytes(r, "secret", f.hmac_secret);
  ReadBytes(r, "masterKey", f.master_key);
  r.Read("version", m.version);
  r.Read("maxPackSize", m.max_pack_size);
  r.Read("indexVersion", m.index_version);
  if (auto e = r.Object("epochParameters")) ReadEpochParameters(*e, m.epoch_parameters);
  r.Read("enablePasswordChange", f.enable_password_change);
  r.Read("splitter", c.object_format.splitter);
  // Any "upgradeLock" object, even an empty one, makes the optional lock present.
  if (auto u = r.Object("upgradeLock")) ReadUpgradeLock(*u, c.upgrade_lock.emplace());
  if (const Json* list = r.Array("requiredFeatures")) {
    // Reading stops at the first item that leaves the reader failed; items read before it stay
    // appended in order.
    for (size_t i = 0; i < list->size() && r.ok(); ++i) {
      if (auto item = r.Item("requiredFeatures", *list, i)) {
        ReadRequiredFeature(*item, c.required_features.emplace_back());
      }
    }
  }
  // Failures recorded during any Read above are reported here, after all fields have been
  // attempted.
  RETURN_IF_ERROR(internal::Failure(r));
  return c;
}

}  // namespace tavro::format
