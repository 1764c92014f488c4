#include "tavro/maintenance/id_set.h"

#include <cstring>

namespace tavro::maintenance {

namespace {
constexpr size_t kInitialSlots = 1024;  // per shard; a power of two
}

IDSet::IDSet() {
  for (Shard& s : shards_) {
    s.slots.assign(kInitialSlots, 0);
    s.tags.assign(kInitialSlots, 0);
  }
}

IDSet::~IDSet() = default;

uint64_t IDSet::Hash(std::string_view key) {
  // FNV-1a, then a final mix: identifiers in text form share their first
  // characters (prefix letters), so the low bits need the mixing.
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : key) {
    h ^= c;
    h *= 1099511628211ull;
  }
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdull;
  h ^= h >> 33;
  return h;
}

std::string_view IDSet::Shard::KeyAt(uint64_t ref) const {
  uint64_t offset = ref - 1;
  const char* p = segments[offset / kSegmentSize].get() + offset % kSegmentSize;
  return {p + 1, static_cast<unsigned char>(p[0])};
}

size_t IDSet::Shard::Find(std::string_view key, uint64_t hash) const {
  const size_t mask = slots.size() - 1;
  const uint32_t tag = static_cast<uint32_t>(hash >> 32);
  size_t i = (hash / kShards) & mask;
  while (slots[i] != 0) {
    if (tags[i] == tag && KeyAt(slots[i]) == key) return i;
    i = (i + 1) & mask;
  }
  return i;
}

uint64_t IDSet::Shard::Store(std::string_view key) {
  const size_t need = key.size() + 1;
  if (used_in_last + need > kSegmentSize) {
    segments.push_back(std::make_unique<char[]>(kSegmentSize));
    used_in_last = 0;
  }
  char* p = segments.back().get() + used_in_last;
  p[0] = static_cast<char>(key.size());
  std::memcpy(p + 1, key.data(), key.size());
  uint64_t offset = (segments.size() - 1) * kSegmentSize + used_in_last;
  used_in_last += need;
  return offset + 1;
}

void IDSet::Shard::Grow() {
  std::vector<uint64_t> old_slots(slots.size() * 2, 0);
  std::vector<uint32_t> old_tags(tags.size() * 2, 0);
  old_slots.swap(slots);
  old_tags.swap(tags);
  for (size_t i = 0; i < old_slots.size(); i++) {
    if (old_slots[i] == 0) continue;
    size_t j = Find(KeyAt(old_slots[i]), Hash(KeyAt(old_slots[i])));
    slots[j] = old_slots[i];
    tags[j] = old_tags[i];
  }
}

bool IDSet::Put(std::string_view key) {
  if (key.size() > kMaxKeyLength) return false;
  const uint64_t hash = Hash(key);
  Shard& s = ShardOf(hash);
  std::lock_guard lock(s.mu);
  size_t i = s.Find(key, hash);
  if (s.slots[i] != 0) return false;
  s.slots[i] = s.Store(key);
  s.tags[i] = static_cast<uint32_t>(hash >> 32);
  // Kept at most half full so probe runs stay short.
  if (++s.count * 2 > s.slots.size()) s.Grow();
  return true;
}

bool IDSet::Contains(std::string_view key) const {
  if (key.size() > kMaxKeyLength) return false;
  const uint64_t hash = Hash(key);
  const Shard& s = ShardOf(hash);
  std::lock_guard lock(s.mu);
  return s.slots[s.Find(key, hash)] != 0;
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
