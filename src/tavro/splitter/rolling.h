// The content-defined splitter shared by both rolling hashes. Internal to
// the splitter layer.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "tavro/splitter/splitter.h"

namespace tavro::splitter::internal {

// `Hash` provides:
//   using Value = ...;                       the hash value type
//   Value Roll(Value h, uint8_t out, uint8_t in) const;
//   void Reset();                            re-fetch tables if any
// The hash of a window of 64 zero bytes is 0 for both kinds, so the
// initial state is a zero value with a zero window.
template <typename Hash>
class RollingSplitter final : public Splitter {
 public:
  using Value = typename Hash::Value;

  RollingSplitter(Hash hash, Value mask, int64_t min_size, int64_t max_size)
      : hash_(std::move(hash)), mask_(mask), min_size_(min_size), max_size_(max_size) {
    Clear();
  }

  int64_t NextSplitPoint(std::string_view data) override {
    const auto* b = reinterpret_cast<const uint8_t*>(data.data());
    int64_t len = static_cast<int64_t>(data.size());
    int64_t k = min_size_ - count_ - 1;
    if (k > 0) {
      // No position before byte minSize of a chunk is tested, and bytes more
      // than a window before the first tested one have left the window by
      // then: only the last 64 of the skipped bytes are hashed.
      k = std::min(k, len);
      int64_t from = std::max<int64_t>(0, k - kWindowSize);
      Scan<false>(b + from, k - from);
      count_ += k;
    } else {
      k = 0;
    }
    int64_t room = max_size_ - count_;
    if (room > 0) {
      int64_t n = std::min(len - k, room);
      int64_t used = Scan<true>(b + k, n);
      count_ += used;
      if (matched_) {
        count_ = 0;
        return k + used;
      }
      k += n;
    }
    if (count_ < max_size_) return -1;
    count_ = 0;
    return k;
  }

  int64_t MaxSegmentSize() const override { return max_size_; }

  void Reset() override {
    hash_.Reset();
    Clear();
  }

 private:
  void Clear() {
    std::memset(window_, 0, sizeof(window_));
    value_ = 0;
    count_ = 0;
    matched_ = false;
  }

  // Rolls p[0..n) into the hash. With kTest, stops after the first byte
  // that leaves (value & mask) == 0 (setting matched_); returns the number
  // of bytes rolled. The window holds the 64 bytes before p, oldest first;
  // past the first 64 bytes the leaving byte is read from p itself.
  template <bool kTest>
  int64_t Scan(const uint8_t* p, int64_t n) {
    Value h = value_;
    const Value mask = mask_;
    matched_ = false;
    int64_t i = 0;
    int64_t used = n;
    const int64_t head = std::min<int64_t>(n, kWindowSize);
    for (; i < head; ++i) {
      h = hash_.Roll(h, window_[i], p[i]);
      if (kTest && (h & mask) == 0) {
        used = i + 1;
        matched_ = true;
        goto done;
      }
    }
    for (; i < n; ++i) {
      h = hash_.Roll(h, p[i - kWindowSize], p[i]);
      if (kTest && (h & mask) == 0) {
        used = i + 1;
        matched_ = true;
        goto done;
      }
    }
  done:
    value_ = h;
    if (used >= kWindowSize) {
      std::memcpy(window_, p + used - kWindowSize, kWindowSize);
    } else if (used > 0) {
      std::memmove(window_, window_ + used, kWindowSize - used);
      std::memcpy(window_ + kWindowSize - used, p, used);
    }
    return used;
  }

  Hash hash_;
  const Value mask_;
  const int64_t min_size_;
  const int64_t max_size_;
  uint8_t window_[kWindowSize];
  Value value_ = 0;
  int64_t count_ = 0;  // bytes of the current chunk consumed
  bool matched_ = false;
};

}  // namespace tavro::splitter::internal
