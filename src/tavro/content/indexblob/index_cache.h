// The local index cache: decrypted index blobs kept on disk as
// "<blob id>.sndx" in the repository cache's "indexes" folder and opened
// memory-mapped, so that opening a repository again downloads only the
// index blobs it has not seen.
//
// A wrong entry in a cached index could make maintenance delete a pack that
// is still in use, and a power loss can leave a zero-filled file behind or
// a bit can flip on disk. So each file is written as a temporary and
// renamed into place, and carries a digest of its index bytes:
//
//   <index bytes> <SHA-256 of the index bytes, 64 hex digits> "SNDXSUM1"
//
// The trailer is local to this cache and never leaves the machine. A file
// that fails the check, or whose bytes do not open as an index, is deleted
// and reported absent, so the caller downloads the blob again.
//
// Files not used by the current committed set and not used for the minimum
// index sweep age are removed by Sweep. Thread-safe; several processes may
// share the folder.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "common/time.h"
#include "tavro/content/index/index.h"

namespace tavro::content::indexblob {

using velmora::Error;
using velmora::Result;

inline constexpr std::string_view kIndexFileSuffix = ".sndx";
inline constexpr std::chrono::seconds kDefaultMinIndexSweepAge = std::chrono::hours(1);

struct IndexCacheOptions {
  std::string directory;  // the repository cache's "indexes" folder
  std::chrono::seconds min_sweep_age = kDefaultMinIndexSweepAge;
  std::function<velmora::Time()> clock;  // empty: the wall clock
  // Receives a line for every cached file found damaged; may be empty.
  std::function<void(std::string_view)> log;
};

class IndexCache {
 public:
  // Opens an index over `data`, kept alive by `owner` (the blob's reader
  // decides the per-content overhead of version 1 indexes).
  using Opener = std::function<Result<std::shared_ptr<const index::Index>>(
      std::string_view data, std::shared_ptr<const void> owner)>;

  // Creates the folder (owner-only) when missing.
  static Result<std::unique_ptr<IndexCache>> Open(IndexCacheOptions options);

  // The cached index of `blob_id`, or null when there is none or the file
  // was damaged (it is then deleted). Marks the file used.
  Result<std::shared_ptr<const index::Index>> Get(std::string_view blob_id,
                                                  const Opener& open) const;

  // Stores `plaintext`, the decrypted index blob `blob_id`, and opens the
  // stored file. When the file cannot be written the index is opened from
  // memory instead, so a full disk costs speed, not the load.
  Result<std::shared_ptr<const index::Index>> Put(std::string_view blob_id, std::string plaintext,
                                                  const Opener& open) const;

  // Removes every cached file (and leftover temporary) that is not one of
  // `in_use` and was not used within the minimum sweep age; marks the
  // files of `in_use` used.
  Error Sweep(const std::vector<std::string>& in_use) const;

  // The file that holds `blob_id`.
  std::string PathOf(std::string_view blob_id) const;

 private:
  explicit IndexCache(IndexCacheOptions options) : options_(std::move(options)) {}
  velmora::Time Now() const;
  // Sets the use time of `path` to now when it is older than a fraction of
  // the sweep age (`mtime_nanos` < 0: unknown, always set).
  void MarkUsed(const std::string& path, int64_t mtime_nanos) const;
  void Discard(const std::string& path, std::string_view why) const;

  IndexCacheOptions options_;
};

}  // namespace tavro::content::indexblob
