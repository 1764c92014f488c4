/*
 * Connect reads and parses the format blob, builds a LocalConfig from the options with defaults
 * filled in, writes it to the normalised config path, and then proves it by opening and closing
 * the repository. When that open fails, Disconnect takes away the file and cache it made. Open
 * loads the file, checks the permissive-cache rule, opens the storage, ensures the cache root and
 * hands everything to OpenStorage. CacheSettingsOf turns the recorded caching options into the
 * settings Open passes on.
 */
#include "tavro/repo/connect.h"

#include "tavro/blob/connection_info.h"
#include "tavro/blob/errors.h"
#include "tavro/format/constants.h"
#include "tavro/format/errors.h"
#include "tavro/format/format_blob.h"
#include "tavro/repo/cache_dir.h"
#include "tavro/repo/disconnect.h"
#include "tavro/repo/errors.h"
#include "tavro/repo/permissive_cache.h"

namespace tavro::repo {

namespace {

// Copies the client identity and behaviour fields from the loaded file. Open fills in an empty
// description only afterwards, once the storage is known.
ClientOptions ClientOf(const LocalConfig& c) {
  ClientOptions o;
  o.host_name = c.hostname;
  o.user_name = c.username;
  o.description = c.description;
  o.read_only = c.readonly;
  o.permissive_cache_loading = c.permissive_cache_loading;
  o.format_blob_cache_duration = c.format_blob_cache_duration;
  return o;
}

// Storage without a format blob is empty, or has lost the blob: packs and
// index blobs say which.
Error NotInitializedOrFormatLost(const Context& ctx, blob::Storage& storage) {
  bool holds_repository = false;
  // The callback returns an error on its first hit so that the listing stops early. A blob under
  // any one prefix is enough to show that a repository is there.
  for (std::string_view prefix : {"p", "q", "xn", "xs", "xr"}) {
    Error err = storage.ListBlobs(ctx, prefix, [&](const blob::Metadata&) {
      holds_repository = true;
      return Error::New("found");
    });
    // This check comes before the one on err, because err is the callback's "found" stop error
    // whenever a blob was seen.
    if (holds_repository) break;
    if (err.failed()) return err.Wrap("unable to list the storage");
  }
  // No blob under any prefix means the storage is empty. Otherwise the packs are there and only
  // the format blob is lost, which gets the repair hint.
  if (!holds_repository) return Error::New(kNotInitialized);
  return Error::New(format::kFormatBlobMissing,
                    "the storage holds a repository's packs but not its format blob "
                    "\"tavro.repository\": it was deleted or not copied; a client still "
                    "connected can write its cached copy back with \"tavro repo repair-format\"");
}

}  // namespace

CacheSettings CacheSettingsOf(const std::optional<CachingOptions>& caching) {
  CacheSettings s;
  // With no caching options, or a content cache size of zero or less, the default settings are
  // returned with an empty directory, and Open then creates no cache root.
  if (!caching || caching->content_cache_size_bytes <= 0) return s;
  s.directory = caching->cache_directory;
  s.content_cache_size_bytes = caching->content_cache_size_bytes;
  s.content_cache_size_limit_bytes = caching->content_cache_size_limit_bytes;
  s.metadata_cache_size_bytes = caching->metadata_cache_size_bytes;
  s.metadata_cache_size_limit_bytes = caching->metadata_cache_size_limit_bytes;
  // An age of zero or less keeps the CacheSettings default. For example, a min_content_sweep_age
  // of 0 leaves s.min_content_sweep_age as it was.
  auto or_default = [](std::chrono::seconds v, std::chrono::seconds d) {
    return v.count() > 0 ? v : d;
  };
  s.min_content_sweep_age = or_default(caching->min_content_sweep_age, s.min_content_sweep_age);
  s.min_metadata_sweep_age = or_default(caching->min_metadata_sweep_age, s.min_metadata_sweep_age);
  s.min_index_sweep_age = or_default(caching->min_index_sweep_age, s.min_index_sweep_age);
  // This value is copied as it is, zero included, with no default applied.
  s.max_list_cache_duration = caching->max_list_cache_duration;
  return s;
}

Result<std::unique_ptr<Repository>> Open(const Context& ctx, const std::string& config_file,
                                         const std::string& password, const OpenOptions& options,
                                         const Environment& env) {
  const std::string path = NormalAbsolutePath(config_file);
  // An empty normalised path is treated as a failure to resolve the path.
  if (path.empty()) return Error::New("error resolving config file path");
  ASSIGN_OR_RETURN(LocalConfig config, LoadConfigFromFile(path, env));
  // This runs before the storage check. A permissive read-write file is therefore refused even
  // when it names no storage at all.
  RETURN_IF_ERROR(CheckPermissiveCacheLoading(config.permissive_cache_loading, config.readonly));
  if (!config.storage) return Error::New("storage not set in the configuration file");
  ASSIGN_OR_RETURN_WRAP(blob::StoragePtr storage,
                        blob::NewStorage(ctx, config.storage->type, config.storage->config, false),
                        "cannot open storage");
  CacheSettings caches = CacheSettingsOf(config.caching);
  // Only a configuration that caches gets its root created and tagged, and this happens before
  // OpenStorage runs.
  if (!caches.directory.empty()) RETURN_IF_ERROR(EnsureCacheRoot(caches.directory));
  ClientOptions client = ClientOf(config);
  if (client.description.empty()) client.description = "Repository in " + storage->DisplayName();
  OpenOptions with_limits = options;
  // Throttling given by the caller wins; the file's limits are used only when the caller gave
  // none.
  if (!with_limits.throttling) with_limits.throttling = config.throttling_limits;
  return OpenStorage(ctx, std::move(storage), client, caches, path, password, with_limits);
}

Error Connect(const Context& ctx, const std::string& config_file, blob::StoragePtr storage,
              const std::string& password, const ConnectOptions& options,
              const OpenOptions& open_options, const Environment& env) {
  velmora::gather::WriteBuffer raw;
  if (Error err = storage->GetBlob(ctx, format::kFormatBlobID, 0, -1, &raw); err.failed()) {
    // A missing format blob is told apart from other read failures, so that an empty storage and a
    // storage that lost its blob get different errors.
    if (err.Is(blob::kBlobNotFound)) return NotInitializedOrFormatLost(ctx, *storage);
    return err.Wrap("unable to read format blob");
  }
  ASSIGN_OR_RETURN_WRAP(format::FormatBlob blob, format::ParseFormatBlob(raw.ToString()),
                        "invalid format blob");

  // The path is normalised once and then used both as the file's location and in the default cache
  // directory's hash. Different spellings of one file therefore map to one cache.
  const std::string path = NormalAbsolutePath(config_file);
  LocalConfig config;
  config.storage = storage->ConnectionInfo();
  config.hostname = options.client.host_name.empty() ? DefaultHostName() : options.client.host_name;
  config.username = options.client.user_name.empty() ? DefaultUserName() : options.client.user_name;
  config.description = options.client.description.empty()
                           ? "Repository in " + storage->DisplayName()
                           : options.client.description;
  config.readonly = options.client.read_only;
  config.permissive_cache_loading = options.client.permissive_cache_loading;
  // A duration of zero or less becomes 15 minutes.
  config.format_blob_cache_duration = options.client.format_blob_cache_duration.count() > 0
                                          ? options.client.format_blob_cache_duration
                                          : std::chrono::minutes(15);
  // Caching is recorded only for a positive content cache size. Otherwise config.caching stays
  // unset, and Open creates no cache.
  if (options.caching.content_cache_size_bytes > 0) {
    CachingOptions caching = options.caching;
    // The default directory depends on the repository's unique id from the format blob and on the
    // normalised path of the file.
    auto dir = CacheDirectoryForConnect(caching.cache_directory, blob.unique_id, path);
    if (dir.failed()) return dir.error().Wrap("unable to set up caching");
    caching.cache_directory = *dir;
    config.caching = caching;
  }
  // The file is written before Open, because Open takes every setting from the file.
  RETURN_IF_ERROR_WRAP(WriteConfigFile(path, config), "unable to write config file");

  auto opened = Open(ctx, path, password, open_options, env);
  if (opened.failed()) {
    // Disconnect removes the file just written, along with the cache directory if
    // CheckCacheDirectoryDeletable allows it. Its own failure is only logged, and the error from
    // Open is the one returned.
    Error undo = Disconnect(ctx, path, open_options.log, env);
    if (undo.failed() && open_options.log) {
      open_options.log("unable to disconnect after unsuccessful opening: " + undo.text());
    }
    return opened.error();
  }
  // The repository was opened only as proof. A failure to close it fails Connect, but the file
  // stays.
  RETURN_IF_ERROR_WRAP((*opened)->Close(ctx), "error closing repository");
  return Error();
}

}  // namespace tavro::repo
