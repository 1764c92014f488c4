// Blob listings kept on the local disk for a short while, so that clients
// that list the same index prefixes again and again do not ask the store
// each time. Each listing is one file named after its prefix in a file
// store without shard folders, followed by HMAC-SHA256(integrity key,
// bytes); a file that does not verify is ignored and removed.
//
// A listing is served while it is younger than the maximum duration; one
// dated in the future (the clock went back) is stale too.
//
// Thread-safe.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.h"
#include "common/result.h"
#include "common/time.h"
#include "tavro/blob/clock.h"
#include "tavro/blob/filesystem/filesystem_storage.h"

namespace tavro::content::cache {

struct ListCacheOptions {
  std::string directory;  // created (0700) when missing
  std::string hmac_key;
  std::chrono::seconds max_duration{0};
  std::function<velmora::Time()> clock;  // empty: the wall clock
  blob::DebugLog log;
};

class ListCache {
 public:
  static velmora::Result<std::unique_ptr<ListCache>> Open(const velmora::Context& ctx,
                                                          ListCacheOptions options);

  // The listing stored for `prefix` while it is fresh.
  std::optional<std::vector<blob::Metadata>> Get(const velmora::Context& ctx,
                                                 std::string_view prefix);

  // Stores `blobs` as the listing of `prefix` taken now. A failure only
  // means the next listing goes to the store, so it is logged, not returned.
  void Put(const velmora::Context& ctx, std::string_view prefix,
           const std::vector<blob::Metadata>& blobs);

  // Forgets the listing of `prefix`.
  void Drop(const velmora::Context& ctx, std::string_view prefix);

 private:
  ListCache(ListCacheOptions options, std::shared_ptr<blob::filesystem::FilesystemStorage> files)
      : options_(std::move(options)), files_(std::move(files)) {}
  velmora::Time Now() const;
  void Log(std::string_view line) const;

  const ListCacheOptions options_;
  const std::shared_ptr<blob::filesystem::FilesystemStorage> files_;
};

}  // namespace tavro::content::cache
