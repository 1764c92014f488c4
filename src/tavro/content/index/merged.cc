/*
 * Combines several indexes into one. Find asks each part and keeps the entry EntryGreaterThan
 * ranks highest. Scan merges the parts' sorted cursors through a min-heap, so each identifier
 * comes out once. An optional per-part blocked filter, built by walking a whole index, lets Find
 * skip parts that cannot hold an identifier; the filters are probed in groups of 64 before any
 * part is searched.
 */
#include "tavro/content/index/merged.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "common/strings.h"
#include "tavro/content/index/layout.h"

namespace tavro::content::index {

namespace {

class MergedCursor final : public Cursor {
 public:
  explicit MergedCursor(std::vector<std::unique_ptr<Cursor>> parts) : parts_(std::move(parts)) {}

  // The heap is filled on the first call, one head per part, so building the cursor reads nothing.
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
    // A finished part adds nothing, so the heap holds at most one head per part, and each pop
    // refills from that same part.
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

std::shared_ptr<const KeyFilter> KeyFilter::Of(const Index& idx) {
  // Two bytes per entry: 16 bits per key in 512-bit blocks.
  uint64_t n = idx.ApproximateCount();
  auto f = std::shared_ptr<KeyFilter>(new KeyFilter());
  // The block count is ceil(n/32), at least one; for example, n = 100 gives 4 blocks of 512 bits,
  // about 20 bits per key.
  f->blocks_.resize(std::max<uint64_t>(1, (n + 31) / 32));
  uint64_t seen = 0;
  Error err = idx.Iterate(IDRange::All(), [&](const InfoRef& e) {
    f->Add(Hash(e.content_id));
    ++seen;
    return Error();
  });
  // A walk that stopped early (a damaged entry or key) may have left out
  // keys a search would still find.
  if (err.failed() || seen != n) return nullptr;
  return f;
}

uint64_t KeyFilter::Hash(const ID& id) {
  // The key is zero-padded to a multiple of 8 so the loop reads whole words; a 17-byte key reads
  // three words, the last holding one key byte and seven zeros.
  char key[internal::kMaxKeyLength + 7] = {};
  size_t n = internal::MakeKey(id, key);
  uint64_t h = n * 0x9E3779B97F4A7C15ull;
  for (size_t i = 0; i < n; i += 8) {
    uint64_t w;
    std::memcpy(&w, key + i, 8);
    h = (h ^ w) * 0xbf58476d1ce4e5b9ull;
    h ^= h >> 31;
  }
  h *= 0x94d049bb133111ebull;
  return h ^ (h >> 29);
}

void KeyFilter::Add(uint64_t hash) {
  // The top 32 bits pick the block by multiply-and-shift, spreading them evenly over [0, size);
  // the low 32 bits choose one of 64 bits in each of the 8 words.
  Block& b = blocks_[((hash >> 32) * blocks_.size()) >> 32];
  for (int i = 0; i < 8; ++i) b.words[i] |= uint64_t(1) << Bit(hash, i);
}

Merged::Merged(std::vector<std::shared_ptr<const Index>> parts,
               std::vector<std::shared_ptr<const KeyFilter>> filters)
    : parts_(std::move(parts)), filters_(std::move(filters)) {
  // A filter list of the wrong length is dropped, leaving probes_ empty so Find searches every
  // part; a null filter gets an empty Probe, which admits everything.
  if (filters_.size() != parts_.size()) filters_.clear();
  for (const auto& f : filters_) probes_.push_back(f ? f->probe() : KeyFilter::Probe{});
}

Result<bool> Merged::FindIn(size_t part, const ID& id, bool found, InfoRef* candidate,
                            InfoRef* out) const {
  // The first hit is written straight to out; later hits go to candidate and replace out only when
  // they rank higher, so a hit at time 10 followed by one at time 11 leaves the time 11 entry.
  auto hit = parts_[part]->Find(id, found ? candidate : out);
  if (hit.failed()) {
    return hit.error().Wrap(velmora::StrCat("error getting id ", id.String(), " from index shard"));
  }
  if (*hit && found && EntryGreaterThan(*candidate, *out)) *out = *candidate;
  return *hit;
}

Result<bool> Merged::Find(const ID& id, InfoRef* out) const {
  bool found = false;
  InfoRef candidate;
  if (probes_.empty()) {
    for (size_t i = 0; i < parts_.size(); ++i) {
      ASSIGN_OR_RETURN(bool hit, FindIn(i, id, found, &candidate, out));
      found |= hit;
    }
    return found;
  }
  // The filters of up to 64 parts first, their cache lines fetched side by
  // side, then the searches of the few parts they admit.
  const uint64_t hash = KeyFilter::Hash(id);
  for (size_t base = 0; base < parts_.size(); base += 64) {
    const size_t end = std::min(parts_.size(), base + 64);
    uint64_t admitted = 0;
    // Bit i - base records part i's answer; countr_zero then visits the admitted parts in
    // ascending order, clearing the lowest set bit each time.
    for (size_t i = base; i < end; ++i) admitted |= uint64_t(probes_[i](hash)) << (i - base);
    while (admitted) {
      size_t i = base + size_t(std::countr_zero(admitted));
      admitted &= admitted - 1;
      ASSIGN_OR_RETURN(bool hit, FindIn(i, id, found, &candidate, out));
      found |= hit;
    }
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
