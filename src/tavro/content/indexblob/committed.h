// The committed content set: every active index blob opened and merged into
// one view, as the content manager searches it.
//
// Deleted entries older than the deletion watermark are dropped after
// merging, by the winner of each identifier: dropping them entry by entry
// would let an older live entry win again and point at a pack that
// maintenance has since deleted.
//
// Tiny indexes are combined into one in memory before merging, so a lookup
// searches few parts however many small flushes the set holds.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tavro/blob/clock.h"
#include "tavro/content/index/index.h"
#include "tavro/content/index/merged.h"
#include "tavro/content/indexblob/index_cache.h"
#include "tavro/content/indexblob/manager.h"

namespace tavro::content::indexblob {

// A merged view without the identifiers whose winner is a deletion at or
// before `watermark_seconds`.
class WatermarkView final : public index::Index {
 public:
  WatermarkView(std::shared_ptr<const index::Index> inner, int64_t watermark_seconds)
      : inner_(std::move(inner)), watermark_seconds_(watermark_seconds) {}

  uint64_t ApproximateCount() const override { return inner_->ApproximateCount(); }
  Result<bool> Find(const ID& id, index::InfoRef* out) const override;
  std::unique_ptr<index::Cursor> Scan(const index::IDRange& range) const override;
  // Every entry, those behind the watermark included.
  const std::shared_ptr<const index::Index>& Unfiltered() const { return inner_; }

 private:
  bool Hidden(const index::InfoRef& e) const {
    return e.deleted && e.timestamp_seconds <= watermark_seconds_;
  }
  std::shared_ptr<const index::Index> inner_;
  int64_t watermark_seconds_;
};

// How long a loaded set is used before lookups reload it.
inline constexpr std::chrono::minutes kCommittedRefreshInterval{15};
// Indexes with fewer entries than this are combined into one in memory, so
// that many tiny flushes do not each cost a search per lookup.
inline constexpr uint64_t kSmallIndexEntries = 100;
// More active index blobs than this are logged as an error: maintenance is
// not running.
inline constexpr size_t kTooManyIndexBlobs = 1000;

struct CommittedSetOptions {
  int max_attempts = 10;
  std::chrono::nanoseconds first_retry_delay = std::chrono::milliseconds(100);
  // Sleeps between attempts and measures when a refresh is due. Null: the
  // real clock.
  blob::Clock* clock = nullptr;
  // Null: every blob is downloaded and held in memory.
  IndexCache* index_cache = nullptr;
  // Receives error lines; may be empty.
  std::function<void(std::string_view)> log;
};

// Loads and holds the committed content set. Thread-safe; a view handed
// out stays usable after a later load replaced it.
class CommittedSet {
 public:
  CommittedSet(Manager* manager, Codec codec, CommittedSetOptions options = {})
      : manager_(manager), codec_(std::move(codec)), options_(std::move(options)) {}

  // Lists the active index blobs and opens those not opened before: from
  // the index cache when it holds a sound copy, otherwise downloaded,
  // decrypted and stored there. A blob that vanished meanwhile (a
  // concurrent compaction replaced it) starts a new attempt after flushing
  // the storage's list caches and sleeping, the delay doubling from the
  // first; after the last attempt the load fails with "unable to load pack
  // indexes despite <N> retries" (kLoadRetriesExhausted). Any other
  // failure ends the load at once. After a load the index cache is swept.
  Error Load(const Context& ctx);

  // The current view (empty before the first load).
  std::shared_ptr<const index::Index> View() const;
  // The blobs behind the current view.
  std::vector<std::string> BlobIDs() const;
  // Whether kCommittedRefreshInterval has passed since the last successful
  // load (true before the first).
  bool RefreshDue() const;

 private:
  Error TryLoad(const Context& ctx);
  Result<std::shared_ptr<const index::Index>> OpenBlob(const Context& ctx,
                                                       std::string_view blob_id) const;
  blob::Clock* clock() const { return options_.clock ? options_.clock : blob::RealClock(); }

  Manager* manager_;
  Codec codec_;
  CommittedSetOptions options_;

  // An opened index and, once it is searched as a part of its own, its
  // key filter (null when it could not be made).
  struct Part {
    std::shared_ptr<const index::Index> index;
    std::shared_ptr<const index::KeyFilter> filter;
    bool filtered = false;
  };
  using Parts = std::map<std::string, Part, std::less<>>;

  mutable std::mutex mu_;
  Parts opened_;
  // The small indexes combined into one, and the blobs they came from.
  std::vector<std::string> combined_ids_;
  Part combined_;
  std::shared_ptr<const index::Index> view_;
  std::optional<blob::Clock::TimePoint> last_load_;
};

}  // namespace tavro::content::indexblob
