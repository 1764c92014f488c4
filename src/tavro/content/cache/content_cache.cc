/*
 * Puts a local cache in front of blob storage and picks one of two kinds through NewCache. When
 * caching is off, a pass-through wrapper sends every call straight to storage. Otherwise a
 * PersistentCache works over a ProtectedStore. A PersistentCache always looks first for the whole
 * blob, stored under its rotated blob ID. On a miss it either fetches and keeps the whole blob
 * (metadata mode) or fetches and keeps only the requested range under the content's cache key.
 * Each PersistentCache owns a KeyLocks that lets only one caller fetch a given item name at a
 * time, so concurrent misses reach storage once.
 */
#include "tavro/content/cache/content_cache.h"

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <unordered_map>

#include "common/strings.h"
#include "tavro/content/cache/protected_store.h"

namespace tavro::content::cache {

namespace {

using velmora::StrCat;
using velmora::gather::WriteBuffer;

// Keeps the error's kind, so callers can still test for kBlobNotFound. For example, a missing
// "pffff-s1" yields a text starting "failed to get blob with ID pffff-s1: ".
Error FetchError(const Error& err, std::string_view blob_id) {
  return err.Wrap(StrCat("failed to get blob with ID ", blob_id));
}

// One fetch per key at a time: a reader that finds another fetching the
// same item waits, then finds it cached.
class KeyLocks {
 public:
  // Holds one key of a KeyLocks until it is destroyed. Moving a guard nulls the source's owner, so
  // only the last holder releases the key, and it does so once.
  class Guard {
   public:
    Guard(KeyLocks* locks, std::string key) : locks_(locks), key_(std::move(key)) {}
    Guard(Guard&& other) noexcept
        : locks_(std::exchange(other.locks_, nullptr)), key_(std::move(other.key_)) {}
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      // Passing held=true clears the key's busy flag and wakes the callers waiting on that key.
      if (locks_ != nullptr) locks_->Release(key_, true);
    }

   private:
    KeyLocks* locks_;
    std::string key_;
  };

  // Waits until no one else holds `key`, or the context ends.
  Result<Guard> Lock(const Context& ctx, std::string_view key) {
    std::unique_lock<std::mutex> lock(mu_);
    // operator[] creates the slot on first use. The nodes of an unordered_map do not move on
    // rehash, so this reference stays valid while other keys are added during the wait.
    Slot& slot = slots_[std::string(key)];
    // This caller is counted before it waits, so a holder that releases the key cannot erase the
    // slot while this caller still waits on its cv.
    ++slot.users;
    Error err = ctx.Wait(slot.cv, lock, [&] { return !slot.busy; });
    if (err.failed()) {
      // A waiter whose context ended never held the key. It only drops its own count and leaves
      // busy and the other waiters untouched.
      ReleaseLocked(std::string(key), false);
      return err;
    }
    slot.busy = true;
    return Guard(this, std::string(key));
  }

 private:
  // busy is set while a guard holds the key. users counts the holder plus every waiter, and the
  // slot is erased as soon as users reaches zero.
  struct Slot {
    std::condition_variable_any cv;
    bool busy = false;
    int users = 0;
  };

  void Release(const std::string& key, bool held) {
    std::lock_guard<std::mutex> lock(mu_);
    ReleaseLocked(key, held);
  }
  // Callers hold mu_, and the key is always present because each caller counted itself in Lock.
  // Waiters are woken only when a holder leaves and others remain.
  void ReleaseLocked(const std::string& key, bool held) {
    auto it = slots_.find(key);
    if (held) it->second.busy = false;
    if (--it->second.users == 0) {
      slots_.erase(it);
    } else if (held) {
      it->second.cv.notify_all();
    }
  }

  std::mutex mu_;
  std::unordered_map<std::string, Slot> slots_;
};

// Items that would all start with the same letter are spread over the
// shard folders by moving that letter to the end.
std::string RotateFirst(std::string_view name) {
  if (name.empty()) return std::string();
  // For example, "p0123…" becomes "0123…p". The item then lands in the "01" shard instead of
  // beside every other "p" pack.
  return StrCat(name.substr(1), name.front());
}

std::string WholeBlobItem(std::string_view blob_id) { return RotateFirst(blob_id); }

std::string ContentItem(std::string_view cache_key) {
  // Only keys starting with g–z are rotated. A key starting with a hex digit such as "9f86…" stays
  // as it is, while "k9f86…" becomes "9f86…k".
  if (!cache_key.empty() && cache_key.front() >= 'g' && cache_key.front() <= 'z') {
    return RotateFirst(cache_key);
  }
  return std::string(cache_key);
}

// Used when caching is off. Reads go straight to storage, and prefetch, evict and sweep do nothing
// and succeed.
class PassThroughCache : public ContentCache {
 public:
  explicit PassThroughCache(blob::StoragePtr storage) : storage_(std::move(storage)) {}

  Error GetContent(const Context& ctx, std::string_view, std::string_view blob_id, int64_t offset,
                   int64_t length, WriteBuffer* output) override {
    Error err = storage_->GetBlob(ctx, blob_id, offset, length, output);
    return err.failed() ? FetchError(err, blob_id) : err;
  }
  Error PrefetchBlob(const Context&, std::string_view) override { return Error(); }
  void Evict(std::string_view, std::string_view) override {}
  Error Sweep(const Context&) override { return Error(); }

 private:
  blob::StoragePtr storage_;
};

// Both caches keep whole blobs (prefetched or, in the metadata cache,
// fetched on every miss) and serve ranges out of them; the content cache
// also keeps single contents under their cache keys.
class PersistentCache : public ContentCache {
 public:
  PersistentCache(blob::StoragePtr storage, std::unique_ptr<ProtectedStore> store, bool whole_blobs)
      : storage_(std::move(storage)), store_(std::move(store)), whole_blobs_(whole_blobs) {}

  Error GetContent(const Context& ctx, std::string_view cache_key, std::string_view blob_id,
                   int64_t offset, int64_t length, WriteBuffer* output) override {
    // A whole blob cached by PrefetchBlob serves ranges in both modes, so this lookup comes before
    // the mode is considered.
    const std::string whole = WholeBlobItem(blob_id);
    ASSIGN_OR_RETURN(bool hit, store_->GetRange(whole, blob_id, offset, length, output));
    if (hit) return Error();
    if (whole_blobs_) {
      ASSIGN_OR_RETURN(auto guard, locks_.Lock(ctx, whole));
      // Someone else may have fetched it while this reader waited.
      ASSIGN_OR_RETURN(hit, store_->GetRange(whole, blob_id, offset, length, output));
      if (hit) return Error();
      WriteBuffer blob;
      RETURN_IF_ERROR(FetchWhole(ctx, blob_id, whole, &blob));
      // The range is checked only after FetchWhole has stored the blob, so a request past the end
      // fails but still leaves the pack cached.
      RETURN_IF_ERROR(CheckRange(blob_id, offset, length, blob.Length()));
      output->Append(blob.View().Slice(offset, length));
      return Error();
    }
    // Content mode: the lock and the item use the content's own name, so only the requested range
    // is fetched from storage.
    const std::string item = ContentItem(cache_key);
    ASSIGN_OR_RETURN(auto guard, locks_.Lock(ctx, item));
    // An item of another length is not this content's: fetch it anew.
    if (store_->Get(item, output) && output->Length() == length) return Error();
    Error err = storage_->GetBlob(ctx, blob_id, offset, length, output);
    if (err.failed()) return FetchError(err, blob_id);
    // Put runs while the guard is held, so waiters on this item find it stored when they get the
    // lock.
    store_->Put(ctx, item, output->View())
        .Ignore("unable to add the content to the cache: the read itself succeeded");
    return Error();
  }

  Error PrefetchBlob(const Context& ctx, std::string_view blob_id) override {
    const std::string whole = WholeBlobItem(blob_id);
    ASSIGN_OR_RETURN(auto guard, locks_.Lock(ctx, whole));
    // A second prefetch of a cached blob returns without any storage read.
    if (store_->Contains(whole)) return Error();
    WriteBuffer blob;
    return FetchWhole(ctx, blob_id, whole, &blob);
  }

  void Evict(std::string_view cache_key, std::string_view blob_id) override {
    // Evict takes no context, so the removals run under the background context rather than any
    // caller's.
    const Context ctx = Context::Background();
    // An empty key or blob ID skips that item, so a caller can evict just one of the two.
    if (!cache_key.empty()) store_->Remove(ctx, ContentItem(cache_key));
    if (!blob_id.empty()) store_->Remove(ctx, WholeBlobItem(blob_id));
  }

  Error Sweep(const Context& ctx) override { return store_->Sweep(ctx); }

 private:
  // Reads the whole of `blob_id` into `blob` and caches it as `item`.
  Error FetchWhole(const Context& ctx, std::string_view blob_id, const std::string& item,
                   WriteBuffer* blob) {
    // Offset 0 with length -1 asks storage for the whole blob.
    Error err = storage_->GetBlob(ctx, blob_id, 0, -1, blob);
    if (err.failed()) return FetchError(err, blob_id);
    store_->Put(ctx, item, blob->View())
        .Ignore("unable to add the blob to the cache: the read itself succeeded");
    return Error();
  }

  blob::StoragePtr storage_;
  std::unique_ptr<ProtectedStore> store_;
  const bool whole_blobs_;
  KeyLocks locks_;
};

Result<std::unique_ptr<ContentCache>> NewCache(const Context& ctx, blob::StoragePtr storage,
                                               const CacheOptions& options, bool whole_blobs) {
  // A missing directory or a target of zero or below (for example -1) gives the pass-through
  // cache, and no folder is ever created.
  if (options.directory.empty() || options.target_size_bytes <= 0) {
    return std::unique_ptr<ContentCache>(new PassThroughCache(std::move(storage)));
  }
  // A relative directory is refused before any store is opened.
  if (!std::filesystem::path(options.directory).is_absolute()) {
    return Error::New(StrCat("cache dir ", velmora::Quote(options.directory), " was not absolute"));
  }
  ProtectedStoreOptions store_options;
  store_options.directory = options.directory;
  store_options.hmac_key = options.hmac_key;
  store_options.target_size_bytes = options.target_size_bytes;
  store_options.hard_limit_bytes = options.hard_limit_bytes;
  store_options.min_sweep_age = options.min_sweep_age;
  store_options.clock = options.clock;
  ASSIGN_OR_RETURN(auto store, ProtectedStore::Open(ctx, std::move(store_options)));
  return std::unique_ptr<ContentCache>(
      new PersistentCache(std::move(storage), std::move(store), whole_blobs));
}

}  // namespace

Result<std::unique_ptr<ContentCache>> NewContentCache(const Context& ctx, blob::StoragePtr storage,
                                                      const CacheOptions& options) {
  // false selects content mode, which keeps single ranges under their cache keys.
  return NewCache(ctx, std::move(storage), options, false);
}

Result<std::unique_ptr<ContentCache>> NewMetadataCache(const Context& ctx, blob::StoragePtr storage,
                                                       const CacheOptions& options) {
  // true selects metadata mode, which keeps whole blobs and serves ranges from them.
  return NewCache(ctx, std::move(storage), options, true);
}

}  // namespace tavro::content::cache
