#include "tavro/content/indexblob/committed.h"

#include "tavro/blob/errors.h"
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
  return found && !Hidden(*out);
}

std::unique_ptr<index::Cursor> WatermarkView::Scan(const index::IDRange& range) const {
  return std::make_unique<FilteredCursor>(inner_->Scan(range),
                                          [this](const index::InfoRef& e) { return Hidden(e); });
}

Error CommittedSet::Load(const Context& ctx) {
  blob::Clock* clock = options_.clock ? options_.clock : blob::RealClock();
  std::chrono::nanoseconds delay = options_.first_retry_delay;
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

Error CommittedSet::TryLoad(const Context& ctx) {
  ASSIGN_OR_RETURN_WRAP(ActiveIndexBlobs active, manager_->ListActiveIndexBlobs(ctx),
                        "error listing index blobs");
  std::map<std::string, std::shared_ptr<const index::Index>, std::less<>> now;
  {
    std::lock_guard lock(mu_);
    for (const blob::Metadata& m : active.blobs) {
      if (auto it = opened_.find(m.blob_id); it != opened_.end()) now.insert(*it);
    }
  }
  for (const blob::Metadata& m : active.blobs) {
    if (now.contains(m.blob_id)) continue;
    ASSIGN_OR_RETURN(auto opened, codec_.OpenIndex(ctx, m.blob_id));
    now.emplace(m.blob_id, std::move(opened));
  }
  std::vector<std::shared_ptr<const index::Index>> parts;
  for (auto& [id, idx] : now) parts.push_back(idx);
  int64_t watermark =
      active.deletion_watermark.IsZero() ? INT64_MIN : active.deletion_watermark.UnixSeconds();
  auto view =
      std::make_shared<WatermarkView>(std::make_shared<index::Merged>(std::move(parts)), watermark);
  std::lock_guard lock(mu_);
  opened_ = std::move(now);
  view_ = std::move(view);
  return Error();
}

std::shared_ptr<const index::Index> CommittedSet::View() const {
  std::lock_guard lock(mu_);
  return view_;
}

std::vector<std::string> CommittedSet::BlobIDs() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> ids;
  for (auto& [id, idx] : opened_) ids.push_back(id);
  return ids;
}

}  // namespace tavro::content::indexblob
