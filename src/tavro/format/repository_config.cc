#include "tavro/format/repository_config.h"

#include <algorithm>
#include <exception>

#include "common/bytes_text.h"
#include "common/duration_text.h"
#include "common/json.h"
#include "common/strings.h"
#include "tavro/format/constants.h"
#include "tavro/format/errors.h"
#include "tavro/format/json_fields.h"

namespace tavro::format {
namespace {

using internal::Read;
using internal::ReadBytes;
using internal::ReadNanos;
using velmora::Json;
using velmora::StrCat;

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

EpochParameters EpochParametersFromJson(const Json& j) {
  internal::RequireObject(j);
  EpochParameters p;
  Read(j, "Enabled", p.enabled);
  ReadNanos(j, "EpochRefreshFrequency", p.epoch_refresh_frequency);
  Read(j, "FullCheckpointFrequency", p.full_checkpoint_frequency);
  ReadNanos(j, "CleanupSafetyMargin", p.cleanup_safety_margin);
  ReadNanos(j, "MinEpochDuration", p.min_epoch_duration);
  Read(j, "EpochAdvanceOnCountThreshold", p.epoch_advance_on_count_threshold);
  Read(j, "EpochAdvanceOnTotalSizeBytesThreshold", p.epoch_advance_on_total_size_bytes_threshold);
  Read(j, "DeleteParallelism", p.delete_parallelism);
  return p;
}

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

UpgradeLockIntent UpgradeLockFromJson(const Json& j) {
  internal::RequireObject(j);
  UpgradeLockIntent u;
  Read(j, "ownerID", u.owner_id);
  std::string created;
  Read(j, "creationTime", created);
  if (!created.empty()) {
    auto t = velmora::Time::ParseRfc3339(created);
    if (t.failed()) throw std::invalid_argument("invalid upgrade lock creation time");
    u.creation_time = *t;
  }
  ReadNanos(j, "advanceNoticeDuration", u.advance_notice_duration);
  ReadNanos(j, "ioDrainTimeout", u.io_drain_timeout);
  ReadNanos(j, "statusPollInterval", u.status_poll_interval);
  Read(j, "message", u.message);
  ReadNanos(j, "maxPermittedClockDrift", u.max_permitted_clock_drift);
  return u;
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

RequiredFeature RequiredFeatureFromJson(const Json& j) {
  internal::RequireObject(j);
  RequiredFeature f;
  Read(j, "feature", f.feature);
  if (const Json* inner = internal::Find(j, "ifNotUnderstood")) {
    internal::RequireObject(*inner);
    Read(*inner, "warn", f.warn);
    Read(*inner, "message", f.message);
    Read(*inner, "url", f.url);
    Read(*inner, "upgradeToVersion", f.upgrade_to_version);
  }
  return f;
}

}  // namespace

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
  if (!p.enabled) return Error();
  if (p.min_epoch_duration < 10min) {
    return Error::New(
        StrCat("minimum epoch duration too low: ", velmora::DurationText(p.min_epoch_duration)));
  }
  if (p.epoch_refresh_frequency * 3 > p.min_epoch_duration) {
    return Error::New(
        "epoch refresh period is too long, must be 1/3 of minimal epoch duration or shorter");
  }
  if (p.full_checkpoint_frequency <= 0) return Error::New("invalid epoch range compaction period");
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
  const Nanos margin = 2 * io_drain_timeout + max_permitted_clock_drift;
  if (advance_notice_duration < margin) return true;
  return !(now < creation_time + (advance_notice_duration - margin));
}

Error CheckRequiredFeatures(const std::vector<RequiredFeature>& required,
                            const std::vector<std::string>& supported,
                            std::vector<std::string>* warnings) {
  for (const RequiredFeature& f : required) {
    if (std::find(supported.begin(), supported.end(), f.feature) != supported.end()) continue;
    std::string text = f.message.empty() ? StrCat("this version of tavro does not support feature ",
                                                  velmora::Quote(f.feature))
                                         : f.message;
    if (!f.upgrade_to_version.empty()) {
      text += StrCat(" (upgrade to version ", f.upgrade_to_version, " or newer)");
    }
    if (!f.url.empty()) text += StrCat(" see ", f.url);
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
  if (!f.hmac_secret.empty()) j["secret"] = Base64Encode(f.hmac_secret);
  if (!f.master_key.empty()) j["masterKey"] = Base64Encode(f.master_key);
  if (m.version) j["version"] = m.version;
  if (m.max_pack_size) j["maxPackSize"] = m.max_pack_size;
  if (m.index_version) j["indexVersion"] = m.index_version;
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
  try {
    internal::RequireObject(outer);
    RepositoryConfig c;
    const Json* format = internal::Find(outer, "format");
    if (!format) return c;
    const Json& j = *format;
    internal::RequireObject(j);
    ContentFormat& f = c.content_format;
    MutableParameters& m = f.mutable_parameters;
    Read(j, "hash", f.hash);
    Read(j, "encryption", f.encryption);
    Read(j, "ecc", f.ecc);
    Read(j, "eccOverheadPercent", f.ecc_overhead_percent);
    ReadBytes(j, "secret", f.hmac_secret);
    ReadBytes(j, "masterKey", f.master_key);
    Read(j, "version", m.version);
    Read(j, "maxPackSize", m.max_pack_size);
    Read(j, "indexVersion", m.index_version);
    if (const Json* e = internal::Find(j, "epochParameters")) {
      m.epoch_parameters = EpochParametersFromJson(*e);
    }
    Read(j, "enablePasswordChange", f.enable_password_change);
    Read(j, "splitter", c.object_format.splitter);
    if (const Json* u = internal::Find(j, "upgradeLock")) c.upgrade_lock = UpgradeLockFromJson(*u);
    if (const Json* list = internal::Find(j, "requiredFeatures")) {
      for (const Json& item : list->get_ref<const Json::array_t&>()) {
        c.required_features.push_back(RequiredFeatureFromJson(item));
      }
    }
    return c;
  } catch (const std::exception& e) {
    return Error::New(e.what());
  }
}

}  // namespace tavro::format
