// Caches of the two format blobs, so that opening a repository and refreshing
// its format does not always go to the storage. Each cached copy carries the
// time it was stored; the manager decides whether it is still valid.
// Implementations are safe from many threads.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "common/time.h"

namespace tavro::format {

using velmora::Error;
using velmora::Result;
using velmora::Time;

struct CachedBlob {
  std::string bytes;
  Time stored;  // when the copy was stored (the file's modification time)
};

class FormatBlobCache {
 public:
  virtual ~FormatBlobCache() = default;
  // The cached copy of `id`, if any.
  virtual std::optional<CachedBlob> Get(std::string_view id) = 0;
  // Stores `bytes` as the copy of `id`, stamped `now`.
  virtual Error Put(std::string_view id, std::string_view bytes, Time now) = 0;
  // Forgets `id`; a missing copy is not an error.
  virtual void Remove(std::string_view id) = 0;
};

// Files named after the blob identifiers in `directory`, replaced atomically.
// A failed write creates the directory (0700) with its cache-directory tag
// and is retried once ("unable to write to cache: " and the cause).
std::unique_ptr<FormatBlobCache> NewDiskFormatBlobCache(std::string directory);

// Copies held in memory for the life of the cache.
std::unique_ptr<FormatBlobCache> NewMemoryFormatBlobCache();

// Writes the cache-directory tag "CACHEDIR.TAG" into `directory` when it is
// missing or not larger than 290 bytes.
Error WriteCacheDirMarker(const std::string& directory);

}  // namespace tavro::format
