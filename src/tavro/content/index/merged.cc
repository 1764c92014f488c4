#include "tavro/content/index/merged.h"

#include <algorithm>

#include "common/strings.h"

namespace tavro::content::index {

namespace {

class MergedCursor final : public Cursor {
 public:
  explicit MergedCursor(std::vector<std::unique_ptr<Cursor>> parts) : parts_(std::move(parts)) {}

  Result<bool> Next(InfoRef* out) override {
    if (!started_) {
      started_ = true;
      for (size_t i = 0; i < parts_.size(); ++i) RETURN_IF_ERROR(Pull(i));
    }
    if (heap_.empty()) return false;
    Head top = heap_.front();
    RETURN_IF_ERROR(PopAndAdvance(top.src));
    InfoRef best = top.ref;
    // Equal identifiers come out of the heap one after another; keep the
    // winner.
    while (!heap_.empty() && heap_.front().ref.content_id == best.content_id) {
      Head next = heap_.front();
      RETURN_IF_ERROR(PopAndAdvance(next.src));
      if (EntryGreaterThan(next.ref, best)) best = next.ref;
    }
    *out = best;
    return true;
  }

 private:
  struct Head {
    InfoRef ref;
    size_t src;
  };
  // Min-heap on the identifier.
  static bool Later(const Head& a, const Head& b) { return b.ref.content_id < a.ref.content_id; }

  // Reads the next entry of part `i` into the heap.
  Error Pull(size_t i) {
    Head h{{}, i};
    ASSIGN_OR_RETURN(bool more, parts_[i]->Next(&h.ref));
    if (more) {
      heap_.push_back(h);
      std::push_heap(heap_.begin(), heap_.end(), Later);
    }
    return Error();
  }

  Error PopAndAdvance(size_t src) {
    std::pop_heap(heap_.begin(), heap_.end(), Later);
    heap_.pop_back();
    return Pull(src);
  }

  std::vector<std::unique_ptr<Cursor>> parts_;
  std::vector<Head> heap_;
  bool started_ = false;
};

}  // namespace

uint64_t Merged::ApproximateCount() const {
  uint64_t n = 0;
  for (const auto& p : parts_) n += p->ApproximateCount();
  return n;
}

Result<bool> Merged::Find(const ID& id, InfoRef* out) const {
  bool found = false;
  InfoRef candidate;
  for (const auto& part : parts_) {
    auto hit = part->Find(id, found ? &candidate : out);
    if (hit.failed()) {
      return hit.error().Wrap(
          velmora::StrCat("error getting id ", id.String(), " from index shard"));
    }
    if (!*hit) continue;
    if (found && EntryGreaterThan(candidate, *out)) *out = candidate;
    found = true;
  }
  return found;
}

std::unique_ptr<Cursor> Merged::Scan(const IDRange& range) const {
  std::vector<std::unique_ptr<Cursor>> cursors;
  cursors.reserve(parts_.size());
  for (const auto& p : parts_) cursors.push_back(p->Scan(range));
  return std::make_unique<MergedCursor>(std::move(cursors));
}

}  // namespace tavro::content::index
