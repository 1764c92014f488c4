/*
 * Loads and holds a repository's format. Load reads the format blob through ReadBlob, which tries
 * the optional cache first. It then checks the size framing, parses the blob, derives or reuses
 * the format key, decrypts the configuration, reads the optional blob configuration and builds the
 * transforms into one Loaded snapshot. NewManager runs the only password-based load and records
 * its key and snapshot; Current serves that snapshot under a shared lock until valid_until_, then
 * lets a single caller reload with the stored key while others keep the old one. ChangePassword
 * claims the same refreshing_ flag, rewrites both blobs through Rekey and expires the snapshot so
 * the next access reloads under the new key.
 */
#include "tavro/format/manager.h"

#include <mutex>

#include "common/strings.h"
#include "tavro/blob/errors.h"
#include "tavro/format/constants.h"
#include "tavro/format/crypto.h"
#include "tavro/format/errors.h"

namespace tavro::format {

using velmora::StrCat;

// One snapshot of everything read by one load; Current hands out shared pointers to it, so a
// caller keeps a consistent set of fields even after a refresh installs another.
struct Manager::Loaded {
  FormatBlob blob;
  // The stored format blob bytes with the checksum framing added by ChecksummedFormatBytes;
  // RepositoryFormatBytes returns exactly these.
  std::string checksummed_bytes;
  RepositoryConfig config;
  std::string config_plaintext;  // re-encrypted verbatim on password change
  std::string format_key;        // the key it was decrypted with
  BlobStorageConfiguration blobcfg;
  std::optional<std::string> blobcfg_bytes;  // as stored; none when the blob is missing
  std::shared_ptr<const ContentTransforms> transforms;
  // The stamp ReadBlob gave the format blob: the cached copy's store time on a hit, otherwise the
  // clock reading taken before the storage read. InstallLocked adds the validity to it.
  Time loaded;
};

namespace {

// Default time source when NewManager gets an empty Clock.
Time WallClock() { return Time::Now(); }

}  // namespace

Manager::Manager(blob::StoragePtr storage, std::unique_ptr<FormatBlobCache> cache,
                 std::chrono::nanoseconds validity, Clock clock, TransformsFactory transforms)
    : storage_(std::move(storage)),
      cache_(std::move(cache)),
      validity_(validity),
      clock_(clock ? std::move(clock) : Clock(WallClock)),
      transforms_(std::move(transforms)) {}

Result<std::unique_ptr<Manager>> Manager::NewManager(const Context& ctx, blob::StoragePtr storage,
                                                     std::string cache_directory,
                                                     std::chrono::nanoseconds valid_duration,
                                                     std::string password, Clock clock,
                                                     TransformsFactory transforms) {
  // A negative validity means the default validity with a first load that bypasses the cache, so
  // -1ns gives kDefaultFormatCacheValidity and skip_cache true.
  bool skip_cache = false;
  if (valid_duration.count() < 0) {
    valid_duration = kDefaultFormatCacheValidity;
    skip_cache = true;
  }
  // A longer validity would let a password change or a format upgrade by
  // another client go unnoticed for too long.
  if (valid_duration > kMaxFormatCacheValidity) valid_duration = kMaxFormatCacheValidity;

  // A cache directory always gives a disk cache; without one, a zero validity gives no cache and a
  // positive one an in-memory cache.
  std::unique_ptr<FormatBlobCache> cache;
  if (!cache_directory.empty()) {
    cache = NewDiskFormatBlobCache(std::move(cache_directory));
  } else if (valid_duration.count() > 0) {
    cache = NewMemoryFormatBlobCache();
  }
  // The constructor is private, so std::make_unique cannot reach it and plain new is used.
  std::unique_ptr<Manager> m(new Manager(std::move(storage), std::move(cache), valid_duration,
                                         std::move(clock), std::move(transforms)));
  // The only load that derives the key: refreshes reuse it.
  auto loaded = m->Load(ctx, skip_cache, "", password);
  // This copy of the password is zeroed whether or not the load succeeded; no later load needs it
  // because refreshes pass format_key_.
  password.assign(password.size(), '\0');
  if (loaded.failed()) return loaded.error();
  // The lock is taken because InstallLocked requires it. immutable_ keeps this first snapshot for
  // UniqueID and CacheIntegrityKey, so those never follow a refresh, and InstallLocked counts this
  // load as the first.
  std::unique_lock lock(m->mu_);
  m->format_key_ = (*loaded)->format_key;
  m->immutable_ = *loaded;
  m->InstallLocked(std::move(*loaded));
  return m;
}

Result<CachedBlob> Manager::ReadBlob(const Context& ctx, std::string_view id,
                                     bool skip_cache) const {
  // A cached copy serves only while strictly younger than the validity: with 15 minutes, a copy
  // stored 14 minutes ago is used and one stored 15 minutes ago is not.
  const Time now = clock_();
  if (cache_ && !skip_cache) {
    if (auto cached = cache_->Get(id); cached && now - cached->stored < validity_) {
      return std::move(*cached);
    }
  }
  velmora::gather::WriteBuffer buf;
  // Offset 0 with length -1 reads the whole blob.
  Error err = storage_->GetBlob(ctx, id, 0, -1, &buf);
  if (err.failed()) return err.Wrap(StrCat("error getting ", id, " blob"));
  CachedBlob fresh{buf.ToString(), now};
  // A failed cache write fails the read, even though the bytes were fetched.
  if (cache_) {
    Error put = cache_->Put(id, fresh.bytes, now);
    if (put.failed()) return put.Wrap(StrCat("error adding ", id, " blob"));
  }
  return fresh;
}

// Accepts format versions from kMinSupportedVersion to kMaxSupportedVersion inclusive and index
// versions 0, 1 and 2. Only the first failure carries the kUnsupportedVersion kind.
Error Manager::CheckVersions(const format::ContentFormat& f) const {
  const int version = f.mutable_parameters.version;
  if (version < kMinSupportedVersion || version > kMaxSupportedVersion) {
    return Error::New(
        kUnsupportedVersion,
        StrCat("can't handle repositories created using version ", version, " (min supported ",
               kMinSupportedVersion, ", max supported ", kMaxSupportedVersion, ")"));
  }
  const int index_version = f.mutable_parameters.index_version;
  if (index_version != 0 && index_version != 1 && index_version != 2) {
    return Error::New(StrCat("index version ", index_version, " is not supported"));
  }
  return Error();
}

Result<std::shared_ptr<Manager::Loaded>> Manager::Load(const Context& ctx, bool skip_cache,
                                                       std::string format_key,
                                                       std::string_view password) const {
  auto raw = ReadBlob(ctx, kFormatBlobID, skip_cache);
  if (raw.failed()) return raw.error().Wrap("unable to read format blob");

  // The size check comes first: a blob too big for the framing is never parsed.
  auto checksummed = ChecksummedFormatBytes(raw->bytes);
  if (checksummed.failed()) return checksummed.error().Wrap("unable to add checksum");

  // Parsing runs on the raw bytes, not the framed ones; the framing exists only for
  // RepositoryFormatBytes.
  auto blob = ParseFormatBlob(raw->bytes);
  if (blob.failed()) return blob.error().Wrap("can't parse format blob");

  // An empty key marks the first load: the key is derived from the password with the blob's own
  // key algorithm and unique ID. Refreshes pass the held key and an empty password.
  if (format_key.empty()) {
    auto key = DeriveFormatEncryptionKeyOnce(blob->key_algo, password, blob->unique_id);
    if (key.failed()) return key.error().Wrap("derive format encryption key");
    format_key = std::move(*key);
  }

  // A wrong key fails here; the tests show both a wrong password and damaged ciphertext come back
  // as kInvalidPassword.
  ASSIGN_OR_RETURN(DecryptedConfig decrypted, DecryptRepositoryConfig(*blob, format_key));

  BlobStorageConfiguration blobcfg;
  std::optional<std::string> blobcfg_bytes;
  // The blob configuration is optional. If it is missing, the defaults are kept and blobcfg_bytes
  // stays empty, so a failed password change deletes the blob rather than restoring it. Any other
  // read error fails the load.
  auto cfg_bytes = ReadBlob(ctx, kBlobCfgBlobID, skip_cache);
  if (cfg_bytes.ok()) {
    auto decoded =
        DecodeBlobCfgBlob(cfg_bytes->bytes, blob->encryption, format_key, blob->unique_id);
    if (decoded.failed()) return decoded.error().Wrap("deserialize blob config");
    blobcfg = std::move(*decoded);
    blobcfg_bytes = std::move(cfg_bytes->bytes);
  } else if (!cfg_bytes.error().Is(blob::kBlobNotFound)) {
    return cfg_bytes.error().Wrap("load blob config");
  }

  // Defaults are filled only after the version check passes: index version 0 becomes 1 and max
  // pack size 0 becomes kDefaultMaxPackSize, so accessors never return those zeros.
  format::ContentFormat& f = decrypted.config.content_format;
  RETURN_IF_ERROR(CheckVersions(f));
  if (f.mutable_parameters.index_version == 0) f.mutable_parameters.index_version = 1;
  if (f.mutable_parameters.max_pack_size == 0)
    f.mutable_parameters.max_pack_size = kDefaultMaxPackSize;
  std::shared_ptr<const ContentTransforms> transforms;
  // The transforms are built from the defaulted format inside the same load, so an install
  // replaces both together.
  if (transforms_) {
    ASSIGN_OR_RETURN(transforms, transforms_(f));
  }

  auto loaded = std::make_shared<Loaded>();
  loaded->blob = std::move(*blob);
  loaded->checksummed_bytes = std::move(*checksummed);
  loaded->config = std::move(decrypted.config);
  loaded->config_plaintext = std::move(decrypted.plaintext);
  loaded->format_key = std::move(format_key);
  loaded->blobcfg = std::move(blobcfg);
  loaded->blobcfg_bytes = std::move(blobcfg_bytes);
  loaded->transforms = std::move(transforms);
  // Using the blob's stamp rather than now means a cached copy already 14 minutes old expires 14
  // minutes sooner than a fresh read would.
  loaded->loaded = raw->stored;
  return loaded;
}

// For a snapshot stamped T with a 10-minute validity, valid_until_ is T+10min and Current reloads
// once the clock reads T+10min. Every install is counted, the first included.
void Manager::InstallLocked(std::shared_ptr<const Loaded> loaded) {
  valid_until_ = loaded->loaded + validity_;
  current_ = std::move(loaded);
  refresh_count_.fetch_add(1);
}

// Double-checked: the shared lock serves the common case cheaply, and the exclusive section
// re-tests because another caller may have refreshed or started refreshing between the two locks.
Result<std::shared_ptr<const Manager::Loaded>> Manager::Current(const Context& ctx) {
  std::string key;
  {
    std::shared_lock lock(mu_);
    // While another caller refreshes, the format loaded before serves: it
    // was valid a moment ago, and waiting would tie this caller to that
    // caller's storage access and cancellation.
    if (clock_() < valid_until_ || refreshing_) return current_;
  }
  {
    std::unique_lock lock(mu_);
    if (clock_() < valid_until_ || refreshing_) return current_;
    // Claiming refreshing_ makes this caller the only loader. The key is copied out so that Load
    // runs without holding mu_.
    refreshing_ = true;
    key = format_key_;
  }
  // Refreshes always consult the cache and never derive: the held key is passed with an empty
  // password.
  auto loaded = Load(ctx, false, std::move(key), "");
  std::unique_lock lock(mu_);
  // The flag is cleared and waiters are woken even when the load failed. Otherwise a failure would
  // block later refreshes and a waiting ChangePassword; current_ and valid_until_ stay as they
  // were, so the next caller retries.
  refreshing_ = false;
  refresh_done_.notify_all();
  if (loaded.failed()) return loaded.error();
  InstallLocked(std::move(*loaded));
  return current_;
}

std::string Manager::UniqueID() const {
  std::shared_lock lock(mu_);
  return immutable_->blob.unique_id;
}

std::string Manager::FormatEncryptionKey() const {
  std::shared_lock lock(mu_);
  return format_key_;
}

// Reads current_, so this changes with each refresh, unlike UniqueID.
Time Manager::LoadedTime() const {
  std::shared_lock lock(mu_);
  return current_->loaded;
}

// Each accessor goes through Current, so it may refresh and fail, and then copies one field out of
// the snapshot it received.
#define TAVRO_FORMAT_ACCESSOR(Type, Name, expr)    \
  Result<Type> Manager::Name(const Context& ctx) { \
    ASSIGN_OR_RETURN(auto cur, Current(ctx));      \
    return expr;                                   \
  }

TAVRO_FORMAT_ACCESSOR(BlobStorageConfiguration, BlobCfgBlob, cur->blobcfg)
TAVRO_FORMAT_ACCESSOR(format::ObjectFormat, ObjectFormat, cur->config.object_format)
TAVRO_FORMAT_ACCESSOR(MutableParameters, GetMutableParameters,
                      cur->config.content_format.mutable_parameters)
TAVRO_FORMAT_ACCESSOR(std::vector<RequiredFeature>, RequiredFeatures, cur->config.required_features)
TAVRO_FORMAT_ACCESSOR(std::optional<format::UpgradeLockIntent>, UpgradeLockIntent,
                      cur->config.upgrade_lock)
TAVRO_FORMAT_ACCESSOR(bool, SupportsPasswordChange,
                      cur->config.content_format.enable_password_change)
TAVRO_FORMAT_ACCESSOR(std::string, RepositoryFormatBytes, cur->checksummed_bytes)
TAVRO_FORMAT_ACCESSOR(format::ContentFormat, ContentFormat, cur->config.content_format)
TAVRO_FORMAT_ACCESSOR(std::string, GetHashFunction, cur->config.content_format.hash)
TAVRO_FORMAT_ACCESSOR(std::string, GetEncryptionAlgorithm, cur->config.content_format.encryption)
TAVRO_FORMAT_ACCESSOR(std::string, GetECCAlgorithm, cur->config.content_format.ecc)
TAVRO_FORMAT_ACCESSOR(int, GetECCOverheadPercent, cur->config.content_format.ecc_overhead_percent)
TAVRO_FORMAT_ACCESSOR(std::string, GetHmacSecret, cur->config.content_format.hmac_secret)
TAVRO_FORMAT_ACCESSOR(std::string, GetMasterKey, cur->config.content_format.master_key)
TAVRO_FORMAT_ACCESSOR(std::shared_ptr<const ContentTransforms>, Transforms, cur->transforms)

#undef TAVRO_FORMAT_ACCESSOR

Result<std::string> Manager::CacheIntegrityKey() const {
  // This never refreshes and reads immutable_. With password change enabled it is keyed from the
  // hmac secret, which a password change keeps; otherwise from format_key_, which stays put
  // because ChangePassword refuses such formats.
  std::shared_lock lock(mu_);
  const format::ContentFormat& f = immutable_->config.content_format;
  const std::string& base = f.enable_password_change ? f.hmac_secret : format_key_;
  return HkdfSha256(base, immutable_->blob.unique_id, kCacheIntegrityInfo,
                    kCacheIntegrityKeyLength);
}

Result<std::string> Manager::DeriveKey(const Context& ctx, std::string_view purpose,
                                       size_t length) {
  ASSIGN_OR_RETURN(auto cur, Current(ctx));
  const format::ContentFormat& f = cur->config.content_format;
  // Unlike CacheIntegrityKey this goes through Current, so it may refresh; the format-key fallback
  // covers formats without password change.
  std::string base = f.enable_password_change ? f.master_key : FormatEncryptionKey();
  return HkdfSha256(base, cur->blob.unique_id, purpose, length);
}

// Any read failure counts as the write not having taken effect; otherwise the bytes must match
// exactly.
bool Manager::WriteTookEffect(const Context& ctx, std::string_view id, std::string_view bytes) {
  velmora::gather::WriteBuffer buf;
  return storage_->GetBlob(ctx, id, 0, -1, &buf).ok() && buf.ToString() == bytes;
}

// Missing stored bytes mean no blob configuration existed at load time, so the one Rekey wrote is
// deleted instead of rewritten.
Error Manager::RestoreBlobCfg(const Context& ctx, const Loaded& cur, const blob::PutOptions& opts) {
  if (!cur.blobcfg_bytes) return storage_->DeleteBlob(ctx, kBlobCfgBlobID);
  return storage_->PutBlob(ctx, kBlobCfgBlobID,
                           velmora::gather::Bytes::FromView(*cur.blobcfg_bytes), opts);
}

Error Manager::ChangePassword(const Context& ctx, std::string_view new_password) {
  // Refreshing first, when expired, makes cur below as recent as the validity allows. It also
  // stops the change when a refresh fails, for example after another client changed the password.
  RETURN_IF_ERROR(Current(ctx));
  std::shared_ptr<const Loaded> cur;
  {
    // No refresh may read the blobs while they change, nor install a
    // format read before the change afterwards.
    std::unique_lock lock(mu_);
    // Waits, bounded by the caller's context, for a running refresh, then claims refreshing_ so
    // none starts until both blobs are rewritten. Meanwhile Current callers get current_.
    RETURN_IF_ERROR(ctx.Wait(refresh_done_, lock, [&] { return !refreshing_; }));
    refreshing_ = true;
    cur = current_;
  }
  // Rekey writes to storage without holding mu_.
  auto new_key = Rekey(ctx, *cur, new_password);
  std::unique_lock lock(mu_);
  // Cleared on failure too, so refreshes can resume.
  refreshing_ = false;
  refresh_done_.notify_all();
  if (new_key.failed()) return new_key.error();
  // Keep working under the new key; the next access reloads what was written.
  format_key_ = std::move(*new_key);
  // A default Time expires the snapshot, so the next accessor reloads both blobs with the new key
  // instead of serving the old-key snapshot.
  valid_until_ = Time();
  return Error();
}

Result<std::string> Manager::Rekey(const Context& ctx, const Loaded& cur,
                                   std::string_view new_password) {
  if (!cur.config.content_format.enable_password_change) {
    return Error::New(
        "password changes are not supported for repositories created using Tavro v0.8 or older");
  }
  auto new_key = DeriveFormatEncryptionKey(cur.blob.key_algo, new_password, cur.blob.unique_id);
  if (new_key.failed()) return new_key.error().Wrap("unable to derive master key");

  // The configuration plaintext is re-encrypted exactly as it was decrypted. Its content, secrets
  // included, does not change, nor do the unique ID and key algorithm.
  FormatBlob blob = cur.blob;
  RETURN_IF_ERROR(EncryptRepositoryConfigBytes(blob, cur.config_plaintext, *new_key));

  // When retention is enabled, both writes carry the blob configuration's retention mode and
  // period.
  blob::PutOptions opts;
  if (cur.blobcfg.IsRetentionEnabled()) {
    opts.retention_mode = cur.blobcfg.retention_mode;
    opts.retention_period = cur.blobcfg.retention_period;
  }
  auto cfg_bytes = EncodeBlobCfgBlob(cur.blobcfg, blob.encryption, *new_key, blob.unique_id);
  if (cfg_bytes.failed()) return cfg_bytes.error().Wrap("unable to write blobcfg blob");
  // The blob configuration is written first; if that write fails, the format blob is still under
  // the old key.
  RETURN_IF_ERROR_WRAP(
      storage_->PutBlob(ctx, kBlobCfgBlobID,
                        velmora::gather::Bytes::FromString(std::move(*cfg_bytes)), opts),
      "unable to write blobcfg blob");
  const std::string format_bytes = SerializeFormatBlob(blob);
  Error err =
      storage_->PutBlob(ctx, kFormatBlobID, velmora::gather::Bytes::FromView(format_bytes), opts);
  // A reported failure is checked by reading back: if the new format bytes landed anyway, the
  // change counts as done.
  if (err.failed()) {
    if (!WriteTookEffect(ctx, kFormatBlobID, format_bytes)) {
      // The blob configuration is already under the new key and the format
      // blob still under the old one: neither password would open both.
      // Putting the old configuration back keeps the old password working.
      Error restore = RestoreBlobCfg(ctx, cur, opts);
      if (restore.failed()) {
        return err.Wrap(
            StrCat("unable to write format blob, and the previous blob configuration "
                   "could not be restored (",
                   restore.text(), ")"));
      }
      return err.Wrap("unable to write format blob (the password is unchanged)");
    }
  }
  // Both cached copies hold old-key bytes; removing them keeps the next load from reading them
  // back.
  if (cache_) {
    cache_->Remove(kFormatBlobID);
    cache_->Remove(kBlobCfgBlobID);
  }
  return std::move(*new_key);
}

}  // namespace tavro::format
