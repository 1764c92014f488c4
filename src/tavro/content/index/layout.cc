#include "tavro/content/index/layout.h"

#include <algorithm>

#include "common/strings.h"
#include "tavro/content/index/errors.h"

namespace tavro::content::index::internal {

using velmora::StrCat;

namespace {
// Indexes this small are searched whole.
constexpr uint64_t kSampleFrom = 1024;
constexpr uint64_t kSampleEvery = 16;

// The first position in [low, high) of `v` whose value is not below `head`
// (above it, when `upper`). Damaged bytes may leave `v` unsorted: the
// result is then some position in [low, high], never outside.
uint64_t Bound(const std::vector<uint64_t>& v, uint64_t low, uint64_t high, uint64_t head,
               bool upper) {
  while (low < high) {
    uint64_t mid = low + (high - low) / 2;
    if (upper ? v[mid] > head : v[mid] >= head) {
      high = mid;
    } else {
      low = mid + 1;
    }
  }
  return low;
}
}  // namespace

Result<ID> KeyToID(std::string_view key) {
  if (key.empty()) return Error::New(kInvalidIndex, "invalid key length: 0");
  std::string_view prefix = key[0] ? key.substr(0, 1) : std::string_view();
  auto id = ID::FromHash(prefix, key.substr(1));
  if (id.failed()) return Error::WithCause(kInvalidIndex, id.error());
  return id;
}

int CompareKeyText(std::string_view key, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  size_t t = 0;
  auto step = [&](char c) -> int {
    if (t == text.size()) return 1;  // text is a proper prefix of the key's
    auto a = static_cast<unsigned char>(c), b = static_cast<unsigned char>(text[t++]);
    return a == b ? 0 : (a < b ? -1 : 1);
  };
  if (!key.empty() && key[0] != 0) {
    if (int c = step(key[0])) return c;
  }
  for (size_t i = 1; i < key.size(); ++i) {
    auto u = static_cast<unsigned char>(key[i]);
    if (int c = step(kHex[u >> 4])) return c;
    if (int c = step(kHex[u & 15])) return c;
  }
  return t == text.size() ? 0 : -1;
}

Result<size_t> CommonKeyLength(const std::vector<const Info*>& sorted) {
  if (sorted.empty()) return size_t(17);
  size_t k = 1 + sorted[0]->content_id.Hash().size();
  for (const Info* e : sorted) {
    size_t len = 1 + e->content_id.Hash().size();
    if (len != k)
      return Error::New(kCannotEncode, StrCat("inconsistent key length: ", len, " vs ", k));
    if (len < 2) {
      return Error::New(kCannotEncode,
                        StrCat("invalid key length: ", len, " for ", e->content_id.String()));
    }
  }
  return k;
}

Table::Table(std::string_view data, std::shared_ptr<const void> owner, size_t entries_offset,
             uint64_t count, size_t key_length, size_t value_size)
    : data_(data),
      owner_(std::move(owner)),
      entries_(data.data() + entries_offset),
      count_(count),
      key_length_(key_length),
      stride_(key_length + value_size) {
  if (count_ >= kSampleFrom) {
    samples_.reserve((count_ + kSampleEvery - 1) / kSampleEvery);
    for (uint64_t i = 0; i < count_; i += kSampleEvery) {
      samples_.push_back(KeyHead(Entry(i), key_length_));
    }
    for (size_t i = 0; i < samples_.size(); i += kSampleEvery) coarse_.push_back(samples_[i]);
  }
}

// Samples with a head below the wanted one are below it, so the first key
// not below it comes after them; the first sample with a greater head is
// above it, so that key is at or before it. The binary search then runs
// over what is left and finds the same entry it would over all of them.
// The samples are narrowed the same way by every kSampleEvery-th of them,
// a table small enough to stay in the fastest cache.
void Table::Narrow(uint64_t head, uint64_t* low, uint64_t* high) const {
  if (samples_.empty()) return;
  uint64_t cbelow = Bound(coarse_, 0, coarse_.size(), head, false);
  uint64_t cabove = Bound(coarse_, cbelow, coarse_.size(), head, true);
  uint64_t from = cbelow > 0 ? (cbelow - 1) * kSampleEvery + 1 : 0;
  uint64_t to = std::min<uint64_t>(cabove * kSampleEvery + 1, samples_.size());
  uint64_t below = Bound(samples_, from, to, head, false);
  uint64_t above = Bound(samples_, below, to, head, true);
  if (below > 0) *low = (below - 1) * kSampleEvery + 1;
  if (above < samples_.size()) *high = above * kSampleEvery;
}

// Binary search as the format prescribes: low = 0, high = N; the middle key
// not below the wanted one sends the search left.
uint64_t Table::LowerBound(const char* key, uint64_t low, uint64_t high) const {
  while (low < high) {
    uint64_t mid = low + (high - low) / 2;
    if (std::memcmp(Entry(mid), key, key_length_) >= 0) {
      high = mid;
    } else {
      low = mid + 1;
    }
  }
  return low;
}

uint64_t Table::LowerBoundText(std::string_view text) const {
  uint64_t low = 0, high = count_;
  while (low < high) {
    uint64_t mid = low + (high - low) / 2;
    if (CompareKeyText({Entry(mid), key_length_}, text) >= 0) {
      high = mid;
    } else {
      low = mid + 1;
    }
  }
  return low;
}

Result<bool> Table::Find(const ID& id, InfoRef* out) const {
  char key[kMaxKeyLength];
  size_t n = MakeKey(id, key);
  // An index of other key lengths cannot hold the identifier.
  if (n != key_length_) return false;
  uint64_t low = 0, high = count_;
  Narrow(KeyHead(key, n), &low, &high);
  if (!samples_.empty() && high - low <= kSampleEvery) {
    // A handful of cache lines: ask for all of them at once rather than
    // waiting for each step of the search in turn.
    const char* first = Entry(low);
    const char* last = Entry(high - 1) + key_length_;
#if defined(__GNUC__) || defined(__clang__)
    for (const char* p = first; p < last; p += 64) __builtin_prefetch(p);
#else
    (void)first, (void)last;
#endif
  }
  uint64_t i = LowerBound(key, low, high);
  if (i >= count_ || std::memcmp(Entry(i), key, key_length_) != 0) return false;
  RETURN_IF_ERROR(Decode(i, id, out));
  return true;
}

class Table::TableCursor : public Cursor {
 public:
  TableCursor(const Table* t, uint64_t pos, std::string end)
      : t_(t), pos_(pos), end_(std::move(end)) {}

  Result<bool> Next(InfoRef* out) override {
    if (pos_ >= t_->count_) return false;
    std::string_view key(t_->Entry(pos_), t_->key_length_);
    if (CompareKeyText(key, end_) >= 0) {
      pos_ = t_->count_;
      return false;
    }
    ASSIGN_OR_RETURN(ID id, KeyToID(key));
    RETURN_IF_ERROR(t_->Decode(pos_, id, out));
    ++pos_;
    return true;
  }

 private:
  const Table* t_;
  uint64_t pos_;
  std::string end_;
};

std::unique_ptr<Cursor> Table::Scan(const IDRange& range) const {
  return std::make_unique<TableCursor>(this, LowerBoundText(range.start), range.end);
}

}  // namespace tavro::content::index::internal
