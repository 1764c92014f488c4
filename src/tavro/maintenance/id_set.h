// A set of content or object identifiers that holds millions of them
// without one heap allocation per entry: each identifier is kept as 16
// bytes in open-addressing tables.
//
// The 16 bytes are the prefix, the digest length, the object's
// indirection and compression, and the first 13 digest bytes. Digests are
// keyed hashes, so two identifiers share those 104 bits with a chance of
// about n^2 / 2^105 (1e-17 for 10 million): safe to rely on, the way
// content addressing relies on its digests.
//
// Thread-safe: identifiers are spread over shards, each with its own lock,
// so parallel walkers rarely wait for each other.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>

#include "tavro/content/id.h"
#include "tavro/object/id.h"

namespace tavro::maintenance {

class IDSet {
 public:
  IDSet();
  ~IDSet();
  IDSet(const IDSet&) = delete;
  IDSet& operator=(const IDSet&) = delete;

  // Adds the identifier; true when it was not there yet. Test and insertion
  // are one step, so of two racing callers exactly one sees true. A content
  // ID and the direct, uncompressed object ID naming it are the same entry.
  bool Put(const content::ID& id) { return Put(KeyOf(id, 0, false)); }
  bool Put(const object::ID& id);
  bool Contains(const content::ID& id) const { return Contains(KeyOf(id, 0, false)); }
  bool Contains(const object::ID& id) const;
  size_t size() const;

 private:
  // Never all zero (a marker bit is always set), so zero marks a free slot.
  struct Key {
    uint64_t lo = 0, hi = 0;
    bool operator==(const Key&) const = default;
  };

  static constexpr int kShardBits = 6;
  static constexpr size_t kShards = size_t{1} << kShardBits;

  struct Shard {
    mutable std::mutex mu;
    std::unique_ptr<Key[]> slots;
    size_t capacity = 0;
    size_t count = 0;

    // The slot holding `key`, or the free slot where it belongs.
    size_t Find(const Key& key, uint64_t hash) const;
    void Grow();
  };

  static Key KeyOf(const content::ID& id, uint8_t indirection, bool compressed);
  static uint64_t Hash(const Key& key);
  bool Put(const Key& key);
  bool Contains(const Key& key) const;

  std::array<Shard, kShards> shards_;
};

}  // namespace tavro::maintenance
