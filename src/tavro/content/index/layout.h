// Pieces shared by the two index layouts: big-endian fields, entry keys,
// and the sorted fixed-stride entry table both versions search.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

#include "common/gather.h"
#include "tavro/content/index/index.h"

namespace tavro::content::index::internal {

inline uint32_t Load16(const char* p) {
  auto u = reinterpret_cast<const uint8_t*>(p);
  return uint32_t(u[0]) << 8 | u[1];
}
inline uint32_t Load24(const char* p) {
  auto u = reinterpret_cast<const uint8_t*>(p);
  return uint32_t(u[0]) << 16 | uint32_t(u[1]) << 8 | u[2];
}
inline uint32_t Load32(const char* p) {
  auto u = reinterpret_cast<const uint8_t*>(p);
  return uint32_t(u[0]) << 24 | uint32_t(u[1]) << 16 | uint32_t(u[2]) << 8 | u[3];
}
inline uint64_t Load64(const char* p) { return uint64_t(Load32(p)) << 32 | Load32(p + 4); }

inline void Put16(char* p, uint32_t v) {
  p[0] = char(v >> 8);
  p[1] = char(v);
}
inline void Put24(char* p, uint32_t v) {
  p[0] = char(v >> 16);
  Put16(p + 1, v);
}
inline void Put32(char* p, uint32_t v) {
  Put16(p, v >> 16);
  Put16(p + 2, v);
}
inline void Put64(char* p, uint64_t v) {
  Put32(p, uint32_t(v >> 32));
  Put32(p + 4, uint32_t(v));
}

// The deleted flag is the top bit of the pack offset word.
inline constexpr uint32_t kDeletedBit = 0x80000000u;

// Longest key: the prefix byte and a 32-byte digest.
inline constexpr size_t kMaxKeyLength = 1 + ID::kMaxHashLength;

// The key of `id` in both layouts: the prefix byte (0 when none), then the
// digest. Writes into `buf` (kMaxKeyLength bytes) and returns its length.
inline size_t MakeKey(const ID& id, char* buf) {
  buf[0] = id.PrefixByte();
  std::string_view h = id.Hash();
  std::memcpy(buf + 1, h.data(), h.size());
  return 1 + h.size();
}

// The first 8 bytes of a key as a big-endian number, zero-padded: keys of
// one length compare as their heads do, except where the heads are equal.
inline uint64_t KeyHead(const char* key, size_t length) {
  if (length >= 8) return Load64(key);
  char padded[8] = {};
  std::memcpy(padded, key, length);
  return Load64(padded);
}
inline uint64_t KeyHead(const ID& id) {
  char key[kMaxKeyLength];
  return KeyHead(key, MakeKey(id, key));
}

// The identifier stored under `key`; a kInvalidIndex error when the key
// cannot be one (bad prefix byte or digest length).
Result<ID> KeyToID(std::string_view key);

// Compares the text form of the identifier under `key` with `text`,
// bytewise, without building the text: <0, 0 or >0.
int CompareKeyText(std::string_view key, std::string_view text);

// The entries of either layout: `count` records of `key_length` + value
// bytes starting at `entries`, sorted by key. Subclasses decode one value.
class Table : public Index {
 public:
  Table(std::string_view data, std::shared_ptr<const void> owner, size_t entries_offset,
        uint64_t count, size_t key_length, size_t value_size);

  uint64_t ApproximateCount() const override { return count_; }
  Result<bool> Find(const ID& id, InfoRef* out) const override;
  std::unique_ptr<Cursor> Scan(const IDRange& range) const override;

  // Decodes entry `i` (< count) whose key is `key`, with `id` its identifier.
  virtual Error Decode(uint64_t i, const ID& id, InfoRef* out) const = 0;

 protected:
  const char* Entry(uint64_t i) const { return entries_ + i * stride_; }
  const char* Value(uint64_t i) const { return Entry(i) + key_length_; }

  std::string_view data_;

 private:
  class TableCursor;
  // Narrows the search for `key` to [*low, *high) with the sampled heads.
  void Narrow(uint64_t head, uint64_t* low, uint64_t* high) const;
  // The first entry whose key is not below `key` in [low, high).
  uint64_t LowerBound(const char* key, uint64_t low, uint64_t high) const;
  // The first entry whose text form is not below `text`.
  uint64_t LowerBoundText(std::string_view text) const;

  std::shared_ptr<const void> owner_;
  const char* entries_;
  uint64_t count_;
  size_t key_length_;
  size_t stride_;
  // KeyHead of every kSampleEvery-th entry: a small sorted table that stays
  // in cache and leaves the search of the entries a few steps only.
  std::vector<uint64_t> samples_;
  std::vector<uint64_t> coarse_;  // every kSampleEvery-th sample
};

// Opens the version's layout; the caller checked the first byte.
Result<std::shared_ptr<const Index>> OpenV1(std::string_view data,
                                            std::shared_ptr<const void> owner,
                                            uint32_t per_content_overhead);
Result<std::shared_ptr<const Index>> OpenV2(std::string_view data,
                                            std::shared_ptr<const void> owner);

// Writes `sorted` (ascending identifiers, no duplicates) in the version's
// layout, without a random suffix.
Error WriteV1(const std::vector<const Info*>& sorted, velmora::gather::WriteBuffer* out);
Error WriteV2(const std::vector<const Info*>& sorted, velmora::gather::WriteBuffer* out);

// The key length of `sorted`: all keys must have the same length, of at
// least 2 bytes. An empty list gives the default (16-byte digests).
Result<size_t> CommonKeyLength(const std::vector<const Info*>& sorted);

// Collects whole entries and hands them to a WriteBuffer in large pieces.
class BlockWriter {
 public:
  explicit BlockWriter(velmora::gather::WriteBuffer* out, int64_t total) : out_(out) {
    out_->Reserve(size_t(total));
  }
  ~BlockWriter() { Flush(); }
  // Room for `n` (<= kBlock) more bytes, to be filled by the caller.
  char* Append(size_t n) {
    if (used_ + n > kBlock) Flush();
    char* p = buf_.get() + used_;
    used_ += n;
    return p;
  }
  void Write(std::string_view s) {
    Flush();
    out_->Write(s);
  }
  void Flush() {
    if (used_) out_->Write(buf_.get(), used_);
    used_ = 0;
  }

 private:
  static constexpr size_t kBlock = 64 << 10;
  velmora::gather::WriteBuffer* out_;
  size_t used_ = 0;
  std::unique_ptr<char[]> buf_ = std::make_unique<char[]>(kBlock);
};

}  // namespace tavro::content::index::internal
