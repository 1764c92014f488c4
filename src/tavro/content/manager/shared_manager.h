// The shared content manager of one open repository: the storage, the
// format's transforms, the committed content set and the caches that every
// writer of the repository reads through.
//
// Thread-safe.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "common/context.h"
#include "common/gather.h"
#include "common/result.h"
#include "common/time.h"
#include "tavro/blob/storage.h"
#include "tavro/content/cache/content_cache.h"
#include "tavro/content/index/index.h"
#include "tavro/content/indexblob/committed.h"
#include "tavro/content/indexblob/manager.h"
#include "tavro/content/info.h"
#include "tavro/transforms/manager.h"

namespace tavro::content::manager {

using velmora::Context;
using velmora::Error;
using velmora::Result;
using velmora::Time;

struct SharedOptions {
  blob::StoragePtr storage;
  transforms::Manager* transforms = nullptr;
  indexblob::Manager* index_blobs = nullptr;
  // Null: contents are read from the storage directly.
  std::unique_ptr<cache::ContentCache> content_cache;
  std::unique_ptr<cache::ContentCache> metadata_cache;
  std::function<Time()> clock;  // empty: the wall clock
  // Waits between attempts of a committed-set load (tests shorten them).
  indexblob::CommittedSetOptions committed;
};

class SharedManager {
 public:
  // Loads the committed content set ("unable to load pack indexes ...").
  static Result<std::unique_ptr<SharedManager>> Open(const Context& ctx, SharedOptions options);

  blob::Storage& storage() const { return *options_.storage; }
  const blob::StoragePtr& storage_ptr() const { return options_.storage; }
  transforms::Manager& transforms() const { return *options_.transforms; }
  indexblob::Manager& index_blobs() const { return *options_.index_blobs; }
  Time Now() const { return options_.clock ? options_.clock() : Time::Now(); }

  // Reloads the committed content set.
  Error Refresh(const Context& ctx);
  // Whether the last load is older than the committed set's refresh
  // interval (on this manager's clock).
  bool RefreshDue() const;

  // Makes index blobs this client just wrote visible at once, from their
  // plaintext, without waiting for a listing to show them.
  Error AddOwnIndexBlobs(const std::vector<blob::Metadata>& blobs,
                         const std::vector<velmora::gather::Bytes>& shards);

  // The committed contents: the loaded set plus this client's own recent
  // index blobs. Stays usable after a later refresh.
  std::shared_ptr<const index::Index> Committed() const;

  // Whether any loaded index blob holds an entry for `id`, deletions behind
  // the deletion watermark included: an identifier no index blob names was
  // never indexed, or its index blob is lost.
  Result<bool> IndexNames(const ID& id) const;

  // Increases whenever the set of index blobs in use changes.
  uint64_t Revision() const { return revision_.load(); }

  // Whether a read goes through the caches. Reads that happen once (a
  // rewrite moving a content to a new pack, a verification that must see
  // the pack itself) bypass them: caching them costs a file each and, for
  // verification, could hide a damaged pack behind a good cached copy.
  enum class CacheUse { kUse, kBypass };

  // Reads, authenticates and decodes the stored bytes of `info` from its
  // pack blob, through the caches unless bypassed. A cached copy that fails
  // authentication is evicted and read once more from the storage. `out` is
  // reset first.
  Error ReadContent(const Context& ctx, const Info& info, velmora::gather::WriteBuffer* out,
                    CacheUse cache_use = CacheUse::kUse);

  // Decrypts and decompresses `stored`, the packed bytes of `info`,
  // appending the plaintext to `out`.
  Error DecodeContent(const Context& ctx, const Info& info, std::string_view stored,
                      velmora::gather::WriteBuffer* out) const;

  // Packs that a read found gone from the storage. A content whose entry
  // lies in one is stored again when written, instead of being taken for a
  // duplicate: a new snapshot must not name bytes that are lost.
  void NoteMissingPack(std::string_view pack_blob_id);
  bool PackMissing(std::string_view pack_blob_id) const;

  // Fetches a whole pack blob into the cache of its kind.
  Error PrefetchPack(const Context& ctx, std::string_view pack_blob_id);

 private:
  explicit SharedManager(SharedOptions options);
  void RebuildView();  // REQUIRES: mu_ held exclusively
  cache::ContentCache* CacheFor(const Info& info) const;

  SharedOptions options_;
  indexblob::CommittedSet committed_;
  std::atomic<uint64_t> revision_{0};

  mutable std::shared_mutex mu_;
  Time last_load_;
  // Index blobs written by this client that the last load did not list.
  std::map<std::string, std::shared_ptr<const index::Index>, std::less<>> own_;
  std::shared_ptr<const index::Index> view_;
  std::set<std::string, std::less<>> missing_packs_;
};

// The key of a content in the caches: identifier, compression header,
// format version and encryption key, the last three in lower-case hex.
std::string CacheKey(const Info& info);

}  // namespace tavro::content::manager
