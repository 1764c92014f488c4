// A set of short byte strings (content and object identifiers in their
// text or binary form) that holds millions of keys without one heap
// allocation per key: keys are stored length-prefixed in large segments
// and found through open-addressing tables of offsets.
//
// Thread-safe: keys are spread over shards, each with its own lock, so
// parallel walkers rarely wait for each other.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

namespace tavro::maintenance {

class IDSet {
 public:
  // Keys longer than this are refused by Put (returns false).
  static constexpr size_t kMaxKeyLength = 255;

  IDSet();
  ~IDSet();
  IDSet(const IDSet&) = delete;
  IDSet& operator=(const IDSet&) = delete;

  // Adds `key`; true when it was not there yet. Test and insertion are one
  // step, so of two racing callers exactly one sees true.
  bool Put(std::string_view key);
  bool Contains(std::string_view key) const;
  size_t size() const;

 private:
  static constexpr size_t kShards = 64;
  static constexpr size_t kSegmentSize = 1 << 20;

  struct Shard {
    mutable std::mutex mu;
    // Slot: 0 = empty, else (segment offset + 1). A parallel array keeps
    // 32 bits of each key's hash so most probes skip the key comparison.
    std::vector<uint64_t> slots;
    std::vector<uint32_t> tags;
    std::vector<std::unique_ptr<char[]>> segments;
    size_t used_in_last = kSegmentSize;
    size_t count = 0;

    std::string_view KeyAt(uint64_t ref) const;
    // The slot holding `key`, or the empty slot where it belongs.
    size_t Find(std::string_view key, uint64_t hash) const;
    uint64_t Store(std::string_view key);
    void Grow();
  };

  static uint64_t Hash(std::string_view key);
  Shard& ShardOf(uint64_t hash) { return shards_[hash % kShards]; }
  const Shard& ShardOf(uint64_t hash) const { return shards_[hash % kShards]; }

  std::array<Shard, kShards> shards_;
};

}  // namespace tavro::maintenance
