/*
 * Restores a repository's format blob into its storage from the copy that a connection's disk
 * cache holds. The connection's config file names the storage and the cache directory. The cached
 * copy is parsed and must decrypt with the password before the storage is even opened, so a copy
 * that fails those checks is never written. A format blob still present in storage stops the
 * repair, and a blob configuration the storage lacks but the cache holds is written first. The
 * result records which of the two blobs were written.
 */
#include "tavro/repo/repair_format.h"

#include "common/strings.h"
#include "tavro/blob/connection_info.h"
#include "tavro/blob/errors.h"
#include "tavro/format/crypto.h"
#include "tavro/format/errors.h"
#include "tavro/format/format_blob.h"
#include "tavro/format/format_cache.h"
#include "tavro/repo/cache_dir.h"
#include "tavro/repo/local_config.h"

namespace tavro::repo {

using velmora::StrCat;

namespace {

// These identifiers serve both as keys in the disk cache and as blob names in the storage.
constexpr std::string_view kFormatBlobID = "tavro.repository";
constexpr std::string_view kBlobCfgBlobID = "tavro.blobcfg";

// Whether the storage holds `id`.
Result<bool> Present(const Context& ctx, blob::Storage& storage, std::string_view id) {
  auto m = storage.GetMetadata(ctx, id);
  if (m.ok()) return true;
  if (m.error().Is(blob::kBlobNotFound)) return false;
  return m.error();
}

}  // namespace

Result<RepairFormatResult> RepairFormatBlob(const Context& ctx, const std::string& config_file,
                                            const std::string& password, const Environment& env) {
  const std::string path = NormalAbsolutePath(config_file);
  if (path.empty()) return Error::New("error resolving config file path");
  ASSIGN_OR_RETURN(LocalConfig config, LoadConfigFromFile(path, env));
  if (!config.storage) return Error::New("storage not set in the configuration file");
  const std::string cache_dir = config.caching ? config.caching->cache_directory : "";
  if (cache_dir.empty()) {
    return Error::New("this connection keeps no cache, so it holds no copy of the format blob");
  }
  auto cache = format::NewDiskFormatBlobCache(cache_dir);
  auto cached = cache->Get(kFormatBlobID);
  if (!cached) {
    return Error::New(StrCat("no cached copy of the format blob in ", cache_dir,
                             ": repair it from another client that was connected"));
  }
  ASSIGN_OR_RETURN_WRAP(format::FormatBlob blob, format::ParseFormatBlob(cached->bytes),
                        "the cached copy of the format blob is damaged");
  ASSIGN_OR_RETURN(std::string key,
                   format::DeriveFormatEncryptionKeyOnce(blob.key_algo, password, blob.unique_id));
  RETURN_IF_ERROR_WRAP(format::DecryptRepositoryConfig(blob, key).error(),
                       "the cached copy of the format blob does not open with this password");

  ASSIGN_OR_RETURN_WRAP(blob::StoragePtr storage,
                        blob::NewStorage(ctx, config.storage->type, config.storage->config, false),
                        "cannot open storage");
  RepairFormatResult result;
  ASSIGN_OR_RETURN(bool format_present, Present(ctx, *storage, kFormatBlobID));
  if (format_present) {
    return Error::New("the format blob is present in the storage; nothing to repair");
  }
  ASSIGN_OR_RETURN(bool cfg_present, Present(ctx, *storage, kBlobCfgBlobID));
  if (!cfg_present) {
    // Only a blob configuration missing from storage is written, and only when the cache has one;
    // a missing one with no cached copy does not stop the format blob from being written.
    if (auto cfg = cache->Get(kBlobCfgBlobID)) {
      // The blob configuration before the format blob: a client that finds
      // the format blob finds what it says about retention too.
      RETURN_IF_ERROR_WRAP(
          storage->PutBlob(ctx, kBlobCfgBlobID, velmora::gather::Bytes::FromView(cfg->bytes), {}),
          "unable to write the blob configuration");
      result.blob_config_written = true;
    }
  }
  RETURN_IF_ERROR_WRAP(
      storage->PutBlob(ctx, kFormatBlobID, velmora::gather::Bytes::FromView(cached->bytes), {}),
      "unable to write the format blob");
  result.format_blob_written = true;
  return result;
}

}  // namespace tavro::repo
