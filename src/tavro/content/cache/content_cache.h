// Local caches between the content manager and the pack blobs it reads.
//
// The content cache keeps single contents of "p" packs under their cache
// key; the metadata cache keeps whole "q" pack blobs and serves byte ranges
// out of them. Both live in sharded local file stores, each item followed
// by an HMAC-SHA256 under the cache integrity key, and are swept back to
// their target size, never removing items younger than the minimum sweep
// age. A cache without a directory or with a size of 0 passes every request
// through to the storage.
//
// Thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/context.h"
#include "common/gather.h"
#include "common/result.h"
#include "common/time.h"
#include "tavro/blob/storage.h"

namespace tavro::content::cache {

using velmora::Context;
using velmora::Error;
using velmora::Result;

struct CacheOptions {
  std::string directory;  // the cache's own folder; "": no caching
  int64_t target_size_bytes = 0;
  int64_t hard_limit_bytes = 0;  // 0: none
  std::chrono::seconds min_sweep_age{600};
  std::string hmac_key;                  // the cache integrity key
  std::function<velmora::Time()> clock;  // empty: the wall clock
};

class ContentCache {
 public:
  virtual ~ContentCache() = default;

  // Delivers the bytes [offset, offset+length) of pack `blob_id` into
  // `output` (reset first), from the cache when present; `cache_key` names
  // the single content. A missing pack stays kBlobNotFound.
  virtual Error GetContent(const Context& ctx, std::string_view cache_key, std::string_view blob_id,
                           int64_t offset, int64_t length,
                           velmora::gather::WriteBuffer* output) = 0;

  // Fetches the whole of `blob_id` into the cache (nothing without one).
  virtual Error PrefetchBlob(const Context& ctx, std::string_view blob_id) = 0;

  // Forgets what is cached for `cache_key` and for `blob_id`: a reader whose
  // bytes failed authentication evicts them and reads once more.
  virtual void Evict(std::string_view cache_key, std::string_view blob_id) = 0;

  // Removes items beyond the target size, oldest use first, sparing those
  // used within the minimum sweep age.
  virtual Error Sweep(const Context& ctx) = 0;
};

// Caches single contents (the repository cache's "contents" folder).
Result<std::unique_ptr<ContentCache>> NewContentCache(const Context& ctx, blob::StoragePtr storage,
                                                      const CacheOptions& options);

// Caches whole pack blobs (the "metadata" folder).
Result<std::unique_ptr<ContentCache>> NewMetadataCache(const Context& ctx, blob::StoragePtr storage,
                                                       const CacheOptions& options);

}  // namespace tavro::content::cache
