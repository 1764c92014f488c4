/*
 * Converts a repository's local configuration to and from its JSON file. Writing builds the
 * document, makes the cache directory relative to the file's folder, hands the storage section to
 * the secret store and then replaces the file atomically. Reading goes the other way: it restores
 * the secrets before decoding, then applies the file's folder and the environment to the cache
 * directory. The caching and throttling records share one key list, Fields, in both directions, so
 * their keys and order cannot drift apart.
 */
#include "tavro/repo/local_config.h"

#include <cstdlib>
#include <filesystem>
#include <utility>

#include "common/json_fields.h"
#include "common/strings.h"
#include "platform/files.h"
#include "tavro/blob/connection_info.h"
#include "tavro/repo/cache_dir.h"
#include "tavro/repo/secrets.h"

namespace tavro::repo {
namespace {

namespace fs = std::filesystem;
using velmora::Json;
using velmora::JsonFields;
using velmora::StrCat;

// Writes `value` under `key` unless it is zero or empty.
template <typename T>
void PutNonZero(Json& j, const char* key, const T& value) {
  // T{} is the zero value: 0, false or an empty string, so a false readonly or an empty hostname
  // leaves no key.
  if (value != T{}) j[key] = value;
}
void PutNonZero(Json& j, const char* key, std::chrono::seconds value) {
  // Durations go to the file as whole seconds, so 30s is written as 30.
  PutNonZero(j, key, value.count());
}

template <typename T>
void ReadField(JsonFields& r, const char* key, T& out) {
  r.Read(key, out);
}
// Durations in seconds; files may hold fractions, which are dropped.
void ReadField(JsonFields& r, const char* key, std::chrono::seconds& out) {
  // The value is read as a double and truncated toward zero, so 7.9 in the file becomes 7 seconds.
  double seconds = static_cast<double>(out.count());
  r.Read(key, seconds);
  out = std::chrono::seconds(static_cast<int64_t>(seconds));
}

// The keys of the records whose fields are all omitted when zero, in file
// order: `visit(key, field)` for each, for writing and reading alike.
template <typename Visit>
void Fields(CachingOptions& c, Visit&& visit) {
  visit("cacheDirectory", c.cache_directory);
  visit("maxCacheSize", c.content_cache_size_bytes);
  visit("contentCacheSizeLimitBytes", c.content_cache_size_limit_bytes);
  visit("maxMetadataCacheSize", c.metadata_cache_size_bytes);
  visit("metadataCacheSizeLimitBytes", c.metadata_cache_size_limit_bytes);
  visit("maxListCacheDuration", c.max_list_cache_duration);
  visit("minMetadataSweepAge", c.min_metadata_sweep_age);
  visit("minContentSweepAge", c.min_content_sweep_age);
  visit("minIndexSweepAge", c.min_index_sweep_age);
}

template <typename Visit>
void Fields(blob::Limits& l, Visit&& visit) {
  visit("readsPerSecond", l.reads_per_second);
  visit("writesPerSecond", l.writes_per_second);
  visit("listsPerSecond", l.lists_per_second);
  visit("maxUploadSpeedBytesPerSecond", l.upload_bytes_per_second);
  visit("maxDownloadSpeedBytesPerSecond", l.download_bytes_per_second);
  visit("concurrentReads", l.concurrent_reads);
  visit("concurrentWrites", l.concurrent_writes);
}

template <typename Record>
Json NonZeroFieldsToJson(Record record) {
  Json j = Json::object();
  Fields(record, [&](const char* key, const auto& value) { PutNonZero(j, key, value); });
  return j;
}

template <typename Record>
Record ReadFields(JsonFields& r) {
  Record record;
  Fields(record, [&](const char* key, auto& value) { ReadField(r, key, value); });
  return record;
}

Error FieldFailure(const velmora::JsonFieldError& e) {
  // Turns the reader's recorded problem into a message that quotes the field's path, saying either
  // that it is missing or what value it held.
  if (e.problem == velmora::JsonFieldError::Problem::kMissing) {
    return Error::New(StrCat("field ", velmora::Quote(e.path), " is missing"));
  }
  return Error::New(StrCat("field ", velmora::Quote(e.path), " has an invalid value ", e.found));
}

// The cache directory as the file at `config_file` records it: relative to
// the file's folder when both are absolute, so that moving the folder with
// its caches keeps the connection working.
std::string RelativeToFile(const std::string& config_file, const std::string& dir) {
  const fs::path target(dir);
  // A relative directory is written back as it stands.
  if (!target.is_absolute()) return dir;
  const fs::path base = fs::path(NormalAbsolutePath(config_file)).parent_path();
  // Example: file /t/config/repo.config and directory /t/caches/c1 give base /t/config and
  // ../caches/c1. An empty result, as when no relative path can be formed, keeps the absolute
  // directory.
  const fs::path rel = target.lexically_normal().lexically_relative(base);
  return rel.empty() ? dir : rel.string();
}

// Applies the file's folder and the environment to the cache directory.
void ResolveCacheDirectory(const std::string& config_file, const Environment& env,
                           CachingOptions& c) {
  // Example: file /t/a/b/repo.config with x/../../c resolves to /t/a/c. An empty directory stays
  // empty.
  if (!c.cache_directory.empty() && !fs::path(c.cache_directory).is_absolute()) {
    const fs::path base = fs::path(NormalAbsolutePath(config_file)).parent_path();
    c.cache_directory = (base / c.cache_directory).lexically_normal().string();
  }
  std::optional<std::string> overridden = env(kCacheDirectoryVariable);
  // A relative or empty variable is ignored. When it applies, the file's own directory moves into
  // file_cache_directory, so writing back and disconnecting still use that one.
  if (overridden && fs::path(*overridden).is_absolute()) {
    c.file_cache_directory = std::exchange(c.cache_directory, *overridden);
  }
}

}  // namespace

Json LocalConfigToJson(const LocalConfig& config) {
  Json doc = Json::object();
  if (config.storage) {
    auto storage = velmora::ParseJson(blob::ConnectionInfoToJson(*config.storage));
    // If the connection info's text does not parse as JSON, an empty storage object is written in
    // its place.
    doc["storage"] = storage.ok() ? *storage : Json::object();
  }
  if (config.caching) {
    CachingOptions caching = *config.caching;
    // A copy holding the directory the file names rather than one set by TAVRO_CACHE_DIRECTORY, so
    // the override never reaches the file.
    caching.cache_directory = caching.RecordedCacheDirectory();
    doc["caching"] = NonZeroFieldsToJson(caching);
  }
  PutNonZero(doc, "hostname", config.hostname);
  PutNonZero(doc, "username", config.username);
  PutNonZero(doc, "readonly", config.readonly);
  PutNonZero(doc, "permissiveCacheLoading", config.permissive_cache_loading);
  // These three keys are written even when zero or empty. formatBlobCacheDuration is in
  // nanoseconds, so 15 minutes is 900000000000.
  doc["description"] = config.description;
  doc["enableActions"] = config.enable_actions;
  doc["formatBlobCacheDuration"] = config.format_blob_cache_duration.count();
  if (config.throttling_limits) {
    doc["throttlingLimits"] = NonZeroFieldsToJson(*config.throttling_limits);
  }
  return doc;
}

Result<LocalConfig> LocalConfigFromJson(const Json& doc) {
  if (!doc.is_object()) return Error::New("not a JSON object");
  LocalConfig config;
  JsonFields r(doc);
  // The storage object is serialised back to text because ParseConnectionInfo takes a string. Its
  // failure returns at once, before any other field's problem is reported.
  if (auto storage = r.Object("storage")) {
    ASSIGN_OR_RETURN(config.storage,
                     blob::ParseConnectionInfo(velmora::DumpJson(storage->value())));
  }
  if (auto caching = r.Object("caching")) config.caching = ReadFields<CachingOptions>(*caching);
  r.Read("hostname", config.hostname);
  r.Read("username", config.username);
  r.Read("readonly", config.readonly);
  r.Read("permissiveCacheLoading", config.permissive_cache_loading);
  r.Read("description", config.description);
  r.Read("enableActions", config.enable_actions);
  // The file holds the duration as an integer count of nanoseconds.
  int64_t nanos = 0;
  r.Read("formatBlobCacheDuration", nanos);
  config.format_blob_cache_duration = std::chrono::nanoseconds(nanos);
  if (auto limits = r.Object("throttlingLimits")) {
    config.throttling_limits = ReadFields<blob::Limits>(*limits);
  }
  // Reading problems are checked once, after every field has been attempted.
  if (r.error()) return FieldFailure(*r.error());
  return config;
}

Error WriteConfigFile(const std::string& path, const LocalConfig& config) {
  Json doc = LocalConfigToJson(config);
  // The relative form is applied here rather than in LocalConfigToJson because it needs the file's
  // path. An empty directory is left as written.
  if (config.caching && !config.caching->RecordedCacheDirectory().empty()) {
    doc["caching"]["cacheDirectory"] =
        RelativeToFile(path, config.caching->RecordedCacheDirectory());
  }
  if (doc.contains("storage")) {
    // Runs before anything reaches disk, so a failure to store the secrets leaves the existing
    // file untouched.
    RETURN_IF_ERROR_WRAP(StoreStorageSecrets(path, doc["storage"]),
                         "error creating config file contents");
  }
  const fs::path folder = fs::path(path).parent_path();
  if (!folder.empty()) {
    RETURN_IF_ERROR_WRAP(velmora::platform::MakeDirsOwnerOnly(folder.string()),
                         "unable to create config directory");
  }
  RETURN_IF_ERROR_WRAP(velmora::platform::WriteFileAtomic(path, velmora::DumpJson(doc, 2)),
                       "error writing file");
  return Error();
}

Result<LocalConfig> LoadConfigFromFile(const std::string& path, const Environment& env) {
  ASSIGN_OR_RETURN_WRAP(std::string text, velmora::platform::ReadFile(path),
                        "error loading config file");
  auto doc = velmora::ParseJson(text);
  if (doc.failed()) return doc.error().Wrap("error decoding config json");
  // Secrets are restored into the raw document before decoding, so the decoded storage record
  // carries them. A document that is not an object skips this step and then fails in
  // LocalConfigFromJson.
  if (doc->is_object() && doc->contains("storage")) {
    RETURN_IF_ERROR(RestoreStorageSecrets(path, (*doc)["storage"]));
  }
  ASSIGN_OR_RETURN_WRAP(LocalConfig config, LocalConfigFromJson(*doc),
                        "error decoding config json");
  if (config.caching) ResolveCacheDirectory(path, env, *config.caching);
  // An unset variable and an empty one are treated alike through value_or("").
  if (config.permissive_cache_loading && env(kUpgradeLockVariable).value_or("").empty()) {
    return Error::New(
        "must have set TAVRO_UPGRADE_LOCK_ENABLED when connecting to repository with permissive "
        "cache loading");
  }
  return config;
}

}  // namespace tavro::repo
