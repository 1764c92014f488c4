#include "tavro/content/index/layout.h"

#include "common/strings.h"
#include "tavro/content/index/errors.h"

namespace tavro::content::index::internal {

using velmora::StrCat;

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
  size_t k = 1 + sorted[0]->ContentID.Hash().size();
  for (const Info* e : sorted) {
    size_t len = 1 + e->ContentID.Hash().size();
    if (len != k)
      return Error::New(kCannotEncode, StrCat("inconsistent key length: ", len, " vs ", k));
    if (len < 2) {
      return Error::New(kCannotEncode,
                        StrCat("invalid key length: ", len, " for ", e->ContentID.String()));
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
      stride_(key_length + value_size) {}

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
  uint64_t i = LowerBound(key, 0, count_);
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
