/*
 * Keeps cache items as files in a sharded file store, each file being the item's bytes followed by
 * an HMAC-SHA256 tag of those bytes. Get verifies the tag and deletes items that fail it, while
 * GetRange checks only the size and the range. An index under `mu_` maps each key to its size,
 * last use and file time, with `by_use_` ordering keys by last use and `total_` summing sizes. Put
 * reserves its size in `pending_`, sweeps items in order of last use until the target and hard
 * limits hold, writes the file, then records it. Open seeds the index from the files' timestamps,
 * which Touch refreshes.
 */
#include "tavro/content/cache/protected_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "common/sha256.h"
#include "common/strings.h"
#include "platform/files.h"
#include "tavro/blob/errors.h"

namespace tavro::content::cache {

namespace {

using velmora::StrCat;

// The stores of every cache use one level of two-character shard folders.
const std::vector<int> kCacheShards = {2};

// Compares in time independent of where the texts differ.
bool SameTag(std::string_view a, std::string_view b) {
  // Only the length can end the comparison early. The contents are always compared over every
  // byte.
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  // The XORs of all byte pairs are ORed together, so `diff` is nonzero exactly when some pair
  // differs.
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// An open read-only file, closed on destruction.
class ReadFile {
 public:
  // `fd_` is -1 when the open fails, which makes Size return -1.
  explicit ReadFile(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
  ~ReadFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  ReadFile(const ReadFile&) = delete;
  ReadFile& operator=(const ReadFile&) = delete;

  // The size of a regular file, or -1.
  int64_t Size() const {
    struct stat st {};
    // A directory or other non-regular file counts as absent, just like a missing file.
    if (fd_ < 0 || ::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) return -1;
    return static_cast<int64_t>(st.st_size);
  }

  // Reads exactly `n` bytes at `offset` into `dst`.
  bool ReadAt(char* dst, int64_t n, int64_t offset) const {
    while (n > 0) {
      ssize_t got = ::pread(fd_, dst, static_cast<size_t>(n), offset);
      // A read interrupted by a signal is retried at the same offset.
      if (got < 0 && errno == EINTR) continue;
      // A read of 0 bytes means the file ended before `n` bytes, for example because it shrank
      // after Size.
      if (got <= 0) return false;
      dst += got;
      n -= got;
      offset += got;
    }
    return true;
  }

 private:
  int fd_;
};

// The shard parameters the file store persisted in its root, or the cache
// default when it could not persist them (it then uses the default too).
Result<blob::filesystem::ShardParameters> PersistedShards(const std::string& root) {
  auto text = velmora::platform::ReadFile(
      (std::filesystem::path(root) / blob::filesystem::kShardsFileName).string());
  if (text.failed()) {
    blob::filesystem::ShardParameters defaults;
    defaults.default_shards = kCacheShards;
    return defaults;
  }
  // A shards file that exists but cannot be parsed fails the call.
  return blob::filesystem::ShardParameters::FromJson(*text);
}

}  // namespace

std::string ProtectionTag(std::string_view hmac_key, std::string_view data) {
  return velmora::HmacSha256(hmac_key, data);
}

Result<std::string_view> VerifyProtected(std::string_view hmac_key, std::string_view item) {
  // An item shorter than the tag cannot hold one and is rejected before any hashing.
  if (static_cast<int64_t>(item.size()) < kProtectionOverhead) {
    return Error::New(kInvalidDataTooShort);
  }
  // The returned view points into `item`, so `item` must outlive it.
  std::string_view data = item.substr(0, item.size() - kProtectionOverhead);
  if (!SameTag(ProtectionTag(hmac_key, data), item.substr(data.size()))) {
    return Error::New(kInvalidDataCorrupted);
  }
  return data;
}

Error CheckRange(std::string_view name, int64_t offset, int64_t length, int64_t size) {
  // The check uses `length <= size - offset` instead of `offset + length <= size`, so huge values
  // cannot overflow. With size 10 and offset 8, a length of 2 passes and 3 fails; offset 10 with
  // length 0 passes.
  if (offset >= 0 && length >= 0 && offset <= size && length <= size - offset) return Error();
  return Error::New(blob::kInvalidRange,
                    StrCat("invalid (offset=", offset, ",length=", length, ") for blob ",
                           velmora::Quote(name), " of size ", size));
}

ProtectedStore::ProtectedStore(ProtectedStoreOptions options,
                               std::shared_ptr<blob::filesystem::FilesystemStorage> files,
                               blob::filesystem::ShardParameters shards)
    : options_(std::move(options)), files_(std::move(files)), shards_(std::move(shards)) {}

Result<std::unique_ptr<ProtectedStore>> ProtectedStore::Open(const Context& ctx,
                                                             ProtectedStoreOptions options) {
  blob::filesystem::Options fs_options;
  fs_options.path = options.directory;
  fs_options.shards = kCacheShards;
  fs_options.flush_to_disk = false;  // damage is detected; the item is fetched again
  ASSIGN_OR_RETURN_WRAP(auto files, blob::filesystem::FilesystemStorage::New(ctx, fs_options, true),
                        StrCat("unable to open ", options.directory));
  // The listing settles the shard parameters (writing them when new); the
  // reads below find files through the same parameters.
  std::vector<blob::Metadata> found;
  // The whole store is listed before the shard parameters are read, because the listing is what
  // settles them.
  Error err = files->ListBlobs(ctx, "", [&](const blob::Metadata& m) {
    found.push_back(m);
    return Error();
  });
  const std::string scan_failed = StrCat("error during initial scan of ", options.directory);
  RETURN_IF_ERROR_WRAP(err, scan_failed);
  ASSIGN_OR_RETURN_WRAP(auto shards, PersistedShards(options.directory), scan_failed);
  std::unique_ptr<ProtectedStore> store(
      new ProtectedStore(std::move(options), std::move(files), std::move(shards)));
  // The store is not shared yet, but Record and Forget change the index fields that `mu_` guards.
  std::lock_guard<std::mutex> lock(store->mu_);
  for (const blob::Metadata& m : found)
    store->Record(m.blob_id, m.length, m.timestamp, m.timestamp);
  return store;
}

Time ProtectedStore::Now() const { return options_.clock ? options_.clock() : Time::Now(); }

Result<std::string> ProtectedStore::PathOf(std::string_view key) const {
  ASSIGN_OR_RETURN(std::string rel, shards_.RelativePath(key));
  return StrCat(options_.directory, "/", rel);
}

void ProtectedStore::Record(std::string_view key, int64_t size, Time last_use, Time file_time) {
  // The key is forgotten first, so recording a key again replaces its size in `total_` and its
  // place in `by_use_` instead of adding to them.
  Forget(key);
  auto [it, inserted] = entries_.emplace(std::string(key), Entry{size, last_use, file_time});
  // `by_use_` holds a pointer to the key stored in `entries_`, so its pair must be erased before
  // the entry is, as Forget does.
  by_use_.emplace(last_use, &it->first);
  total_ += size;
}

void ProtectedStore::Forget(std::string_view key) {
  auto it = entries_.find(std::string(key));
  if (it == entries_.end()) return;
  by_use_.erase({it->second.last_use, &it->first});
  total_ -= it->second.size;
  entries_.erase(it);
}

bool ProtectedStore::Delete(const Context& ctx, std::string_view key) {
  // The callers in this file hold `mu_` around this call. On failure the index is left as it was.
  Error err = files_->DeleteBlob(ctx, key);
  if (err.failed()) {
    err.Ignore("unable to remove cache item: it stays counted and is tried again later");
    return false;
  }
  Forget(key);
  return true;
}

void ProtectedStore::Touch(std::string_view key, const std::string& path, int64_t size) {
  const Time now = Now();
  bool refresh_file = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = entries_.find(std::string(key));
    // A key that is missing or has a different size is recorded with a zero file time, so the
    // file's time is refreshed below.
    if (it == entries_.end() || it->second.size != size) {
      // Written by another store over the same folder, or replaced there.
      Record(key, size, now, Time());
      it = entries_.find(std::string(key));
    } else {
      by_use_.erase({it->second.last_use, &it->first});
      // `max` keeps the last use from moving back when the clock is turned back.
      it->second.last_use = std::max(it->second.last_use, now);
      by_use_.emplace(it->second.last_use, &it->first);
    }
    // The file's time is rewritten only when the item is new to the index or at least
    // `touch_threshold` has passed, which spares a filesystem call on most reads.
    if (it->second.file_time.IsZero() || now - it->second.file_time >= options_.touch_threshold) {
      it->second.file_time = now;
      refresh_file = true;
    }
  }
  if (!refresh_file) return;
  const int64_t ns = now.UnixNanos();
  struct timespec times[2];
  // The nanosecond time is split into seconds and remainder, and both the access and modification
  // times are set.
  times[0].tv_sec = times[1].tv_sec = ns / 1'000'000'000;
  times[0].tv_nsec = times[1].tv_nsec = ns % 1'000'000'000;
  // A failed refresh only makes the item look older after a restart.
  ::utimensat(AT_FDCWD, path.c_str(), times, 0);
}

bool ProtectedStore::Get(std::string_view key, velmora::gather::WriteBuffer* output) {
  output->Reset();
  auto path = PathOf(key);
  if (path.failed()) return false;
  ReadFile file(*path);
  const int64_t size = file.Size();
  // A negative size gives an empty buffer; the failed check on the next line returns before it is
  // used.
  std::string item(static_cast<size_t>(std::max<int64_t>(size, 0)), '\0');
  if (size < 0 || !file.ReadAt(item.data(), size, 0)) {
    std::lock_guard<std::mutex> lock(mu_);
    // The file is gone or cannot be read, so only the index entry is dropped. There is nothing to
    // delete.
    Forget(key);
    return false;
  }
  auto data = VerifyProtected(options_.hmac_key, item);
  if (data.failed()) {
    data.error().Ignore("a damaged item is absent: the caller fetches it again");
    std::lock_guard<std::mutex> lock(mu_);
    // An item whose tag does not match is removed from both the disk and the index.
    Delete(Context::Background(), key);
    return false;
  }
  output->Write(*data);
  // The full file size, tag included, is used, which matches the size Put records, so Touch does
  // not mistake the item for a replaced one.
  Touch(key, *path, size);
  return true;
}

Result<bool> ProtectedStore::GetRange(std::string_view key, std::string_view name, int64_t offset,
                                      int64_t length, velmora::gather::WriteBuffer* output) {
  output->Reset();
  auto path = PathOf(key);
  if (path.failed()) return false;
  ReadFile file(*path);
  const int64_t size = file.Size();
  if (size < 0) {
    std::lock_guard<std::mutex> lock(mu_);
    Forget(key);
    return false;
  }
  // A file shorter than the tag cannot be a valid item, so it is deleted.
  if (size < kProtectionOverhead) {
    std::lock_guard<std::mutex> lock(mu_);
    Delete(Context::Background(), key);
    return false;
  }
  const int64_t data_size = size - kProtectionOverhead;
  // The range is checked against the data part only, so the tag bytes at the end are never
  // returned.
  RETURN_IF_ERROR(CheckRange(name, offset, length, data_size));
  std::string bytes(static_cast<size_t>(length), '\0');
  // A failed read here leaves the index unchanged.
  if (!file.ReadAt(bytes.data(), length, offset)) return false;
  output->Write(bytes);
  Touch(key, *path, size);
  return true;
}

bool ProtectedStore::Contains(std::string_view key) {
  auto path = PathOf(key);
  // Only the presence of a regular file is checked; the index is neither read nor updated.
  return path.ok() && ReadFile(*path).Size() >= 0;
}

Error ProtectedStore::Put(const Context& ctx, std::string_view key,
                          const velmora::gather::Bytes& data) {
  // Sizes count the tag too, so `total_` measures bytes on disk. Example: 1000 data bytes count as
  // 1000 + kProtectionOverhead.
  const int64_t size = data.Length() + kProtectionOverhead;
  if (options_.hard_limit_bytes > 0 && size > options_.hard_limit_bytes) {
    return Error::New(
        StrCat("item of ", size, " bytes exceeds the hard limit of ", options_.hard_limit_bytes));
  }
  std::string joined;
  std::string_view contiguous;
  // With a single chunk the item is hashed and written without being joined into a copy.
  if (data.Chunks().size() == 1) {
    contiguous = data.Chunks().front();
  } else {
    joined = data.ToString();
    contiguous = joined;
  }
  const std::string tag = ProtectionTag(options_.hmac_key, contiguous);
  {
    std::lock_guard<std::mutex> lock(mu_);
    // `pending_` reserves room for this item, so the sweep evicts enough for it before it is
    // written. For example, with a target of 100, a total of 90 and an item of 20, the sweep runs
    // until the sum is at most 100.
    pending_ += size;
    SweepLocked(ctx);
  }
  blob::PutOptions put;
  put.set_mod_time = Now();
  // The file is written without holding `mu_`, so other calls proceed during the write.
  Error err = files_->PutBlob(ctx, key, velmora::gather::Bytes::FromViews({contiguous, tag}), put);
  std::lock_guard<std::mutex> lock(mu_);
  // The reservation is released whether the write succeeded or failed. Only a successful write is
  // recorded.
  pending_ -= size;
  if (err.failed()) return err;
  Record(key, size, put.set_mod_time, put.set_mod_time);
  return Error();
}

void ProtectedStore::Remove(const Context& ctx, std::string_view key) {
  std::lock_guard<std::mutex> lock(mu_);
  Delete(ctx, key);
}

Error ProtectedStore::Sweep(const Context& ctx) {
  std::lock_guard<std::mutex> lock(mu_);
  SweepLocked(ctx);
  // The result reports a cancelled or expired context, which may have stopped the sweep early.
  return ctx.Err();
}

void ProtectedStore::SweepLocked(const Context& ctx) {
  const Time now = Now();
  const int64_t hard = options_.hard_limit_bytes;
  auto over_hard = [&] { return hard > 0 && total_ + pending_ > hard; };
  // The loop stops once both limits hold or nothing is left to evict.
  while ((total_ + pending_ > options_.target_size_bytes || over_hard()) && !by_use_.empty()) {
    if (ctx.Done()) return;
    // `by_use_` is ordered by last use, so its first element is the least recently used item.
    auto [last_use, key] = *by_use_.begin();
    // Under the hard limit, an item used within `min_sweep_age` stops the sweep. Every later item
    // was used even more recently.
    if (now - last_use < options_.min_sweep_age && !over_hard()) return;
    // A file that cannot be deleted stays counted; the next sweep tries again.
    if (!Delete(ctx, *key)) return;
  }
}

int64_t ProtectedStore::TotalBytes() const {
  std::lock_guard<std::mutex> lock(mu_);
  return total_;
}

size_t ProtectedStore::ItemCount() const {
  std::lock_guard<std::mutex> lock(mu_);
  return entries_.size();
}

}  // namespace tavro::content::cache
