// The local configuration file of a connected repository: where its storage
// is, where its caches live and who this client is. One file per connection,
// at a path the caller chooses.
//
// The S3 secrets ("secretAccessKey", "sessionToken") never reach the file:
// writing moves them into the user's credential store (see secrets.h) and
// reading puts them back. A file that still holds them in clear is read as
// it is.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/env.h"
#include "common/json_fwd.h"
#include "common/result.h"
#include "tavro/blob/storage.h"
#include "tavro/blob/throttling.h"

namespace tavro::repo {

using velmora::Error;
using velmora::Result;

// Tests pass their own Environment so that they never change the process's.
using velmora::Environment;
using velmora::ProcessEnvironment;

// An absolute path here replaces the cache directory of every configuration
// file read.
inline constexpr char kCacheDirectoryVariable[] = "TAVRO_CACHE_DIRECTORY";
// Must be set (non-empty) to read a configuration with permissive cache
// loading.
inline constexpr char kUpgradeLockVariable[] = "TAVRO_UPGRADE_LOCK_ENABLED";

// Every field is omitted from the file when zero or empty.
struct CachingOptions {
  // Root of all caches. Written relative to the file's folder when possible;
  // absolute after reading.
  std::string cache_directory;
  int64_t content_cache_size_bytes = 0;  // "maxCacheSize"; 0 turns caching off
  int64_t content_cache_size_limit_bytes = 0;
  int64_t metadata_cache_size_bytes = 0;  // "maxMetadataCacheSize"; 0: the content size
  int64_t metadata_cache_size_limit_bytes = 0;
  std::chrono::seconds max_list_cache_duration{0};
  std::chrono::seconds min_metadata_sweep_age{0};
  std::chrono::seconds min_content_sweep_age{0};
  std::chrono::seconds min_index_sweep_age{0};

  // Never written. Set by reading when TAVRO_CACHE_DIRECTORY replaced
  // cache_directory: the directory the file itself names (absolute, or ""
  // when it names none). Writing the configuration back writes this one, and
  // Disconnect deletes only this one, so the variable can neither move a
  // connection for good nor make Disconnect delete what it points at.
  std::optional<std::string> file_cache_directory;

  // The directory the file records: file_cache_directory when the
  // environment replaced it, else cache_directory.
  const std::string& RecordedCacheDirectory() const {
    return file_cache_directory ? *file_cache_directory : cache_directory;
  }
};

struct LocalConfig {
  std::optional<blob::ConnectionInfo> storage;
  std::optional<CachingOptions> caching;
  std::string hostname;
  std::string username;
  bool readonly = false;
  bool permissive_cache_loading = false;
  std::string description;
  bool enable_actions = false;
  // Validity of the cached format blob; zero means the default (15 minutes).
  std::chrono::nanoseconds format_blob_cache_duration{0};
  std::optional<blob::Limits> throttling_limits;
};

// The document as written to the file, before secrets are moved out and with
// the cache directory as given.
velmora::Json LocalConfigToJson(const LocalConfig& config);
// The configuration of a parsed document, without environment rules or
// secrets. Fails with the first mistyped field.
Result<LocalConfig> LocalConfigFromJson(const velmora::Json& doc);

// Writes `config` to `path`: the S3 secrets go to the credential store, the
// rest as JSON with two-space indentation through an atomic replace, the
// folder created owner-only (0700) when missing. Errors: "error creating
// config file contents", "unable to create config directory", "error
// writing file".
Error WriteConfigFile(const std::string& path, const LocalConfig& config);

// Reads the configuration at `path`: "error loading config file" when it
// cannot be read, "error decoding config json" when it is malformed. A
// relative cache directory is resolved against the file's folder and an
// absolute TAVRO_CACHE_DIRECTORY replaces it; the S3 secrets come back from
// the credential store (an error naming the file when they are missing);
// permissive cache loading needs TAVRO_UPGRADE_LOCK_ENABLED.
Result<LocalConfig> LoadConfigFromFile(const std::string& path,
                                       const Environment& env = ProcessEnvironment());

}  // namespace tavro::repo
