/*
 * Keeps a view of every committed index blob as one index. TryLoad lists the active blobs, reuses
 * indexes opened by the previous load, opens the rest through an optional cache, folds small
 * indexes into one combined index, and merges all parts with their filters behind a deletion
 * watermark. Load retries TryLoad when a listed blob has vanished. State shared with View, BlobIDs
 * and RefreshDue is read and swapped under mu_, while blob reads happen outside the lock.
 */
#include "tavro/content/indexblob/committed.h"

#include "common/strings.h"
#include "tavro/blob/errors.h"
#include "tavro/content/index/builder.h"
#include "tavro/content/indexblob/errors.h"

namespace tavro::content::indexblob {

namespace {

class FilteredCursor final : public index::Cursor {
 public:
  FilteredCursor(std::unique_ptr<index::Cursor> inner,
                 std::function<bool(const index::InfoRef&)> hide)
      : inner_(std::move(inner)), hide_(std::move(hide)) {}
  Result<bool> Next(index::InfoRef* out) override {
    while (true) {
      // Hidden entries are skipped in a loop, so one call returns the next visible entry or the
      // end.
      ASSIGN_OR_RETURN(bool more, inner_->Next(out));
      if (!more || !hide_(*out)) return more;
    }
  }

 private:
  std::unique_ptr<index::Cursor> inner_;
  std::function<bool(const index::InfoRef&)> hide_;
};

}  // namespace

Result<bool> WatermarkView::Find(const ID& id, index::InfoRef* out) const {
  ASSIGN_OR_RETURN(bool found, inner_->Find(id, out));
  // An entry the watermark hides is reported as not found.
  return found && !Hidden(*out);
}

std::unique_ptr<index::Cursor> WatermarkView::Scan(const index::IDRange& range) const {
  return std::make_unique<FilteredCursor>(inner_->Scan(range),
                                          [this](const index::InfoRef& e) { return Hidden(e); });
}

Error CommittedSet::Load(const Context& ctx) {
  blob::Clock* clock = this->clock();
  std::chrono::nanoseconds delay = options_.first_retry_delay;
  // Only a missing blob is retried: with a first_retry_delay of 100ms, attempts 2 to 4 wait 100,
  // 200 and 400ms. A max_attempts of zero or less skips the loop and returns the exhausted error
  // directly.
  for (int attempt = 0; attempt < options_.max_attempts; ++attempt) {
    if (attempt > 0) {
      // What another client compacted away may still be listed from a cache.
      RETURN_IF_ERROR(codec_.storage().FlushCaches(ctx));
      RETURN_IF_ERROR(clock->SleepFor(ctx, delay));
      delay *= 2;
    }
    Error err = TryLoad(ctx);
    if (err.ok() || !err.Is(blob::kBlobNotFound)) return err;
  }
  return Error::New(kLoadRetriesExhausted, "unable to load pack indexes despite " +
                                               std::to_string(options_.max_attempts) + " retries");
}

namespace {

// The small indexes as one in-memory index: winners by the tie-break,
// deletions kept, so merging it gives what merging them would.
Result<std::shared_ptr<const index::Index>> Combine(
    const std::vector<std::shared_ptr<const index::Index>>& small) {
  // The builder keeps the winning copy of each identifier; a part that fails to walk, or a failing
  // WriteIndex, makes the whole combination fail.
  index::Builder builder;
  for (const auto& idx : small) {
    RETURN_IF_ERROR(idx->Iterate(index::IDRange::All(), [&](const index::InfoRef& e) {
      builder.Add(e.ToInfo());
      return Error();
    }));
  }
  velmora::gather::WriteBuffer buf;
  RETURN_IF_ERROR(index::WriteIndex(builder.Sorted(), index::kVersion2, &buf));
  return index::OpenBytes(buf.ToString(), 0);
}

}  // namespace

Result<std::shared_ptr<const index::Index>> CommittedSet::OpenBlob(const Context& ctx,
                                                                   std::string_view blob_id) const {
  IndexCache* cache = options_.index_cache;
  if (!cache) return codec_.OpenIndex(ctx, blob_id);
  // Get and Put decode through this same callback, so a cached blob and a freshly read one are
  // opened the same way.
  auto open = [&](std::string_view plain, std::shared_ptr<const void> owner) {
    return codec_.OpenPlain(ctx, blob_id, plain, std::move(owner));
  };
  ASSIGN_OR_RETURN(auto cached, cache->Get(blob_id, open));
  if (cached) return cached;
  ASSIGN_OR_RETURN(std::string plain, codec_.Read(ctx, blob_id));
  return cache->Put(blob_id, std::move(plain), open);
}

Error CommittedSet::TryLoad(const Context& ctx) {
  ASSIGN_OR_RETURN_WRAP(ActiveIndexBlobs active, manager_->ListActiveIndexBlobs(ctx),
                        "error listing index blobs");
  Parts now;
  std::vector<std::string> combined_ids;
  Part combined;
  {
    // Only the map lookups and copies happen under mu_; the blob reads below run unlocked, and
    // their results are published together at the end.
    std::lock_guard lock(mu_);
    for (const blob::Metadata& m : active.blobs) {
      if (auto it = opened_.find(m.blob_id); it != opened_.end()) now.insert(*it);
    }
    combined_ids = combined_ids_;
    combined = combined_;
  }
  for (const blob::Metadata& m : active.blobs) {
    if (now.contains(m.blob_id)) continue;
    ASSIGN_OR_RETURN(auto opened, OpenBlob(ctx, m.blob_id));
    now.emplace(m.blob_id, Part{std::move(opened)});
  }

  std::vector<Part*> parts;
  std::vector<std::shared_ptr<const index::Index>> small;
  std::vector<std::string> small_ids;
  for (auto& [id, part] : now) {
    if (part.index->ApproximateCount() < kSmallIndexEntries) {
      small.push_back(part.index);
      small_ids.push_back(id);
    }
  }
  // The combined index is rebuilt only when the list of small blobs changed; if Combine fails,
  // combined stays empty and the small indexes are merged as separate parts.
  if (small.size() >= 2 && small_ids != combined_ids) {
    combined_ids.clear();
    combined = {};
    // Indexes that cannot share one layout (other key lengths, values only
    // version 1 holds) or whose entries do not read stay separate parts.
    if (auto c = Combine(small); c.ok()) {
      combined_ids = small_ids;
      combined.index = std::move(*c);
    }
  }
  const bool use_combined = small.size() >= 2 && combined.index;
  for (auto& [id, part] : now) {
    if (!use_combined || part.index->ApproximateCount() >= kSmallIndexEntries) {
      parts.push_back(&part);
    }
  }
  if (use_combined) parts.push_back(&combined);
  std::vector<std::shared_ptr<const index::Index>> indexes;
  std::vector<std::shared_ptr<const index::KeyFilter>> filters;
  for (Part* part : parts) {
    // Made once per index: a reload that finds nothing new only merges.
    if (!part->filtered && parts.size() > 1) {
      part->filter = index::KeyFilter::Of(*part->index);
      part->filtered = true;
    }
    indexes.push_back(part->index);
    filters.push_back(part->filter);
  }

  // A listing with no watermark maps to INT64_MIN, the lowest cutoff.
  int64_t watermark =
      active.deletion_watermark.IsZero() ? INT64_MIN : active.deletion_watermark.UnixSeconds();
  auto view = std::make_shared<WatermarkView>(
      std::make_shared<index::Merged>(std::move(indexes), std::move(filters)), watermark);
  {
    // The parts, combined state, view and load time change in one locked step, so View and BlobIDs
    // never mix the parts of one load with the view of another.
    std::lock_guard lock(mu_);
    opened_ = std::move(now);
    combined_ids_ = std::move(combined_ids);
    combined_ = std::move(combined);
    view_ = std::move(view);
    last_load_ = clock()->Now();
  }

  if (active.blobs.size() > kTooManyIndexBlobs && options_.log) {
    options_.log(velmora::StrCat(
        "Found too many index blobs (", active.blobs.size(),
        "), this may result in degraded performance.\n\nPlease ensure periodic repository "
        "maintenance is enabled or run 'tavro maintenance'."));
  }
  if (options_.index_cache) {
    std::vector<std::string> in_use;
    in_use.reserve(active.blobs.size());
    for (const blob::Metadata& m : active.blobs) in_use.push_back(m.blob_id);
    // The load itself succeeded; a sweep that failed is retried after the next.
    if (Error err = options_.index_cache->Sweep(in_use); err.failed() && options_.log) {
      options_.log(velmora::StrCat("unable to sweep the index cache: ", err.text()));
    }
  }
  return Error();
}

// Returns a copy of the shared pointer, so a caller keeps its view alive even after a reload
// replaces view_.
std::shared_ptr<const index::Index> CommittedSet::View() const {
  std::lock_guard lock(mu_);
  return view_;
}

std::vector<std::string> CommittedSet::BlobIDs() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> ids;
  for (const auto& [id, part] : opened_) ids.push_back(id);
  return ids;
}

bool CommittedSet::RefreshDue() const {
  std::lock_guard lock(mu_);
  // A refresh is due when no load has succeeded yet, or when kCommittedRefreshInterval has passed
  // since the last one.
  return !last_load_ || clock()->Now() - *last_load_ >= kCommittedRefreshInterval;
}

}  // namespace tavro::content::indexblob
