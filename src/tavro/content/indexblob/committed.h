// The committed content set: every active index blob opened and merged into
// one view, as the content manager searches it.
//
// Deleted entries older than the deletion watermark are dropped after
// merging, by the winner of each identifier: dropping them entry by entry
// would let an older live entry win again and point at a pack that
// maintenance has since deleted.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tavro/blob/clock.h"
#include "tavro/content/index/index.h"
#include "tavro/content/index/merged.h"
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

 private:
  bool Hidden(const index::InfoRef& e) const {
    return e.deleted && e.timestamp_seconds <= watermark_seconds_;
  }
  std::shared_ptr<const index::Index> inner_;
  int64_t watermark_seconds_;
};

struct CommittedSetOptions {
  int max_attempts = 10;
  std::chrono::nanoseconds first_retry_delay = std::chrono::milliseconds(100);
  blob::Clock* clock = nullptr;  // null: the real clock
};

// Loads and holds the committed content set. Thread-safe; a view handed
// out stays usable after a later load replaced it.
class CommittedSet {
 public:
  CommittedSet(Manager* manager, Codec codec, CommittedSetOptions options = {})
      : manager_(manager), codec_(std::move(codec)), options_(options) {}

  // Lists the active index blobs and opens those not opened before. A blob
  // that vanished meanwhile (a concurrent compaction replaced it) starts a
  // new attempt after flushing the storage's list caches and sleeping, the
  // delay doubling from the first; after the last attempt the load fails
  // with "unable to load pack indexes despite <N> retries"
  // (kLoadRetriesExhausted). Any other failure ends the load at once.
  Error Load(const Context& ctx);

  // The current view (empty before the first load).
  std::shared_ptr<const index::Index> View() const;
  // The blobs behind the current view.
  std::vector<std::string> BlobIDs() const;

 private:
  Error TryLoad(const Context& ctx);

  Manager* manager_;
  Codec codec_;
  CommittedSetOptions options_;

  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<const index::Index>, std::less<>> opened_;
  std::shared_ptr<const index::Index> view_;
};

}  // namespace tavro::content::indexblob
