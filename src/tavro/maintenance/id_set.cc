#include "tavro/maintenance/id_set.h"

#include <algorithm>
#include <cstring>

namespace tavro::maintenance {

namespace {

constexpr size_t kInitialSlots = 1024;  // per shard
constexpr uint8_t kMarker = 0x80;
constexpr uint8_t kCompressed = 0x40;

}  // namespace

IDSet::IDSet() {
  for (Shard& s : shards_) {
    s.slots = std::make_unique<Key[]>(kInitialSlots);
    s.capacity = kInitialSlots;
  }
}

IDSet::~IDSet() = default;

IDSet::Key IDSet::KeyOf(const content::ID& id, uint8_t indirection, bool compressed) {
  uint8_t bytes[16] = {};
  const std::string_view digest = id.Hash();
  bytes[0] = static_cast<uint8_t>(id.PrefixByte());
  // Digests are at most 32 bytes, so the length leaves two bits free.
  bytes[1] = static_cast<uint8_t>(kMarker | (compressed ? kCompressed : 0) | digest.size());
  bytes[2] = indirection;
  std::memcpy(bytes + 3, digest.data(), std::min<size_t>(digest.size(), 13));
  Key key;
  std::memcpy(&key.lo, bytes, 8);
  std::memcpy(&key.hi, bytes + 8, 8);
  return key;
}

uint64_t IDSet::Hash(const Key& key) {
  // Digests are uniform, but tests and damaged repositories may not be:
  // mix both halves so that the shard and slot bits are.
  uint64_t h = key.lo ^ (key.hi * 0x9e3779b97f4a7c15ull);
  h ^= h >> 31;
  h *= 0xbf58476d1ce4e5b9ull;
  h ^= h >> 29;
  h *= 0x94d049bb133111ebull;
  h ^= h >> 32;
  return h;
}

size_t IDSet::Shard::Find(const Key& key, uint64_t hash) const {
  // The top bits chose the shard; the rest, scaled to the table, the slot.
  const uint64_t spread = hash << kShardBits;
  size_t i = static_cast<size_t>((static_cast<unsigned __int128>(spread) * capacity) >> 64);
  while (!(slots[i] == Key{})) {
    if (slots[i] == key) return i;
    if (++i == capacity) i = 0;
  }
  return i;
}

void IDSet::Shard::Grow() {
  // Growing by half keeps the load between 53 % and 80 %: at most 30 bytes
  // per identifier, where doubling would allow 43.
  auto old = std::move(slots);
  const size_t old_capacity = capacity;
  capacity = capacity + capacity / 2;
  slots = std::make_unique<Key[]>(capacity);
  for (size_t i = 0; i < old_capacity; i++) {
    if (old[i] == Key{}) continue;
    slots[Find(old[i], Hash(old[i]))] = old[i];
  }
}

bool IDSet::Put(const object::ID& id) {
  return Put(KeyOf(id.content_id(), id.indirection(), id.compressed()));
}

bool IDSet::Contains(const object::ID& id) const {
  return Contains(KeyOf(id.content_id(), id.indirection(), id.compressed()));
}

bool IDSet::Put(const Key& key) {
  const uint64_t hash = Hash(key);
  Shard& s = shards_[hash >> (64 - kShardBits)];
  std::lock_guard lock(s.mu);
  const size_t i = s.Find(key, hash);
  if (!(s.slots[i] == Key{})) return false;
  s.slots[i] = key;
  if (++s.count * 5 > s.capacity * 4) s.Grow();
  return true;
}

bool IDSet::Contains(const Key& key) const {
  const uint64_t hash = Hash(key);
  const Shard& s = shards_[hash >> (64 - kShardBits)];
  std::lock_guard lock(s.mu);
  return s.slots[s.Find(key, hash)] == key;
}

size_t IDSet::size() const {
  size_t n = 0;
  for (const Shard& s : shards_) {
    std::lock_guard lock(s.mu);
    n += s.count;
  }
  return n;
}

}  // namespace tavro::maintenance
