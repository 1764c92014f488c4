// The loaded format of an open repository: the format blob, the decrypted
// repository configuration and the blob configuration, refreshed from the
// storage (or a format cache) when their validity runs out.
//
// The format encryption key is derived once, at the first load, and kept:
// refreshes never run the slow password derivation again, and a password
// changed by another client shows up as kInvalidPassword at the next refresh.
//
// Thread-safety: all methods may be called from many threads. A refresh
// reads the storage with its caller's context and without the manager's
// lock, then swaps the new format in under a short exclusive lock; while it
// runs, other callers get the format loaded before (at most one refresh runs
// at a time, so concurrent ones coalesce). A password change waits for a
// running refresh and keeps new ones from starting until it is done.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "common/context.h"
#include "common/result.h"
#include "common/time.h"
#include "tavro/blob/storage.h"
#include "tavro/format/blob_config.h"
#include "tavro/format/format_blob.h"
#include "tavro/format/format_cache.h"
#include "tavro/format/repository_config.h"

namespace tavro::format {

using velmora::Context;
using velmora::Error;
using velmora::Result;
using velmora::Time;

// Source of the current time; tests pass a settable one.
using Clock = std::function<Time()>;

// What the layers above build from a loaded content format: its hash
// function and encryptor. Opaque here; the manager only keeps it together
// with the format it was built from, so both change at once on a refresh.
class ContentTransforms {
 public:
  virtual ~ContentTransforms() = default;
};

// Builds the transforms of a freshly loaded format. Called on every load,
// without the manager's lock; a failure fails the load.
using TransformsFactory =
    std::function<Result<std::shared_ptr<const ContentTransforms>>(const ContentFormat&)>;

class Manager {
 public:
  // Loads the format of the repository in `storage`.
  //   cache_directory: where the two blobs are cached on disk ("" for none;
  //     then a positive validity gives an in-memory cache).
  //   valid_duration: how long a loaded format stays valid; capped at 15
  //     minutes; negative means 15 minutes and the first load skips the cache.
  //   clock: defaults to the wall clock.
  //   transforms: builds what Transforms() returns; without one, Transforms()
  //     returns null.
  // Fails with "unable to read format blob: ..." when the storage has none,
  // and with kInvalidPassword when `password` does not open it.
  static Result<std::unique_ptr<Manager>> NewManager(const Context& ctx, blob::StoragePtr storage,
                                                     std::string cache_directory,
                                                     std::chrono::nanoseconds valid_duration,
                                                     std::string password, Clock clock = {},
                                                     TransformsFactory transforms = {});

  // The repository's unique ID (never changes).
  std::string UniqueID() const;
  // The held format encryption key.
  std::string FormatEncryptionKey() const;
  // When the current format was loaded (the cached copy's time on a hit).
  Time LoadedTime() const;
  // How many times the format has been loaded, the first load included.
  int64_t RefreshCount() const { return refresh_count_.load(); }

  // Accessors of the loaded format; each refreshes it first (with `ctx`)
  // when expired and fails when that refresh fails.
  Result<BlobStorageConfiguration> BlobCfgBlob(const Context& ctx);
  Result<format::ObjectFormat> ObjectFormat(const Context& ctx);
  Result<MutableParameters> GetMutableParameters(const Context& ctx);
  Result<std::vector<RequiredFeature>> RequiredFeatures(const Context& ctx);
  Result<std::optional<format::UpgradeLockIntent>> UpgradeLockIntent(const Context& ctx);
  Result<bool> SupportsPasswordChange(const Context& ctx);
  // The checksummed format bytes that start every pack blob.
  Result<std::string> RepositoryFormatBytes(const Context& ctx);
  Result<format::ContentFormat> ContentFormat(const Context& ctx);
  Result<std::string> GetHashFunction(const Context& ctx);
  Result<std::string> GetEncryptionAlgorithm(const Context& ctx);
  Result<std::string> GetECCAlgorithm(const Context& ctx);
  Result<int> GetECCOverheadPercent(const Context& ctx);
  Result<std::string> GetHmacSecret(const Context& ctx);
  Result<std::string> GetMasterKey(const Context& ctx);
  // What the transforms factory built from the current format (null without
  // a factory).
  Result<std::shared_ptr<const ContentTransforms>> Transforms(const Context& ctx);

  // The 16-byte key that protects cached data on the local disk; taken from
  // the first load, so it cannot change while the repository is open.
  Result<std::string> CacheIntegrityKey() const;

  // A key of `length` bytes for `purpose`, derived from the master key (or,
  // for a format without password change, the format encryption key).
  Result<std::string> DeriveKey(const Context& ctx, std::string_view purpose, size_t length);

  // Re-encrypts the configuration and the blob configuration under a key
  // derived from `new_password` and writes both blobs; nothing else in the
  // repository changes. Other clients with the old key fail at their next
  // refresh. When the format blob cannot be written, the previous blob
  // configuration is put back so that the old password still opens the
  // repository; the error says when that failed too.
  Error ChangePassword(const Context& ctx, std::string_view new_password);

 private:
  struct Loaded;
  Manager(blob::StoragePtr storage, std::unique_ptr<FormatBlobCache> cache,
          std::chrono::nanoseconds validity, Clock clock, TransformsFactory transforms);

  // The current format, refreshed with `ctx` when expired (or the previous
  // one while another caller refreshes it).
  Result<std::shared_ptr<const Loaded>> Current(const Context& ctx);
  // Reads and decodes both blobs under `format_key`, or under a key derived
  // from `password` when it is empty; takes no lock.
  Result<std::shared_ptr<Loaded>> Load(const Context& ctx, bool skip_cache, std::string format_key,
                                       std::string_view password) const;
  // Writes both blobs re-keyed for `new_password`; returns the new key.
  Result<std::string> Rekey(const Context& ctx, const Loaded& cur, std::string_view new_password);
  // Makes `loaded` the current format; REQUIRES: mu_ held exclusively.
  void InstallLocked(std::shared_ptr<const Loaded> loaded);
  Result<CachedBlob> ReadBlob(const Context& ctx, std::string_view id, bool skip_cache) const;
  Error CheckVersions(const format::ContentFormat& f) const;
  // Whether `id` now holds exactly `bytes` (a write that reported failure
  // may still have landed).
  bool WriteTookEffect(const Context& ctx, std::string_view id, std::string_view bytes);
  // Puts back the blob configuration as `cur` read it (or removes it when
  // there was none).
  Error RestoreBlobCfg(const Context& ctx, const Loaded& cur, const blob::PutOptions& opts);

  const blob::StoragePtr storage_;
  const std::unique_ptr<FormatBlobCache> cache_;  // may be null
  const std::chrono::nanoseconds validity_;
  const Clock clock_;
  const TransformsFactory transforms_;

  mutable std::shared_mutex mu_;
  std::condition_variable_any refresh_done_;  // signalled when refreshing_ clears
  std::string format_key_;                    // the format encryption key
  std::shared_ptr<const Loaded> current_;
  std::shared_ptr<const Loaded> immutable_;  // the first successful load
  Time valid_until_;
  bool refreshing_ = false;  // a refresh or password change is running

  std::atomic<int64_t> refresh_count_{0};
};

}  // namespace tavro::format
