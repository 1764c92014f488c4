#include "common/block.h"

#include <map>
#include <mutex>

namespace velmora::gather {

namespace {

// Cached blocks by capacity. Never destroyed: blocks may be released from
// static destructors of other files.
struct Cache {
  std::mutex mu;
  std::multimap<size_t, char*> free;
  size_t bytes = 0;
};

Cache& TheCache() {
  static Cache* cache = new Cache;
  return *cache;
}

// Large sizes are rounded up so that blocks of nearby sizes (sealed
// contents of varying length) can stand in for each other.
size_t RoundedCapacity(size_t n) {
  if (n < kMinCachedBlock) return n;
  constexpr size_t kGrain = 64 << 10;
  return (n + kGrain - 1) / kGrain * kGrain;
}

}  // namespace

void BlockRelease::operator()(char* p) const noexcept {
  if (!p) return;
  if (capacity >= kMinCachedBlock) {
    Cache& c = TheCache();
    std::lock_guard lock(c.mu);
    if (c.bytes + capacity <= kMaxCachedBytes) {
      c.free.emplace(capacity, p);
      c.bytes += capacity;
      return;
    }
  }
  delete[] p;
}

Block NewBlock(size_t at_least) {
  const size_t want = RoundedCapacity(at_least);
  if (want >= kMinCachedBlock) {
    Cache& c = TheCache();
    std::lock_guard lock(c.mu);
    // The smallest block that fits, unless it would waste more than half.
    auto it = c.free.lower_bound(want);
    if (it != c.free.end() && it->first <= 2 * want) {
      Block b(it->second, BlockRelease{it->first});
      c.bytes -= it->first;
      c.free.erase(it);
      return b;
    }
  }
  return Block(new char[want], BlockRelease{want});
}

size_t CachedBlockBytes() {
  Cache& c = TheCache();
  std::lock_guard lock(c.mu);
  return c.bytes;
}

void ReleaseCachedBlocks() {
  Cache& c = TheCache();
  std::multimap<size_t, char*> free;
  {
    std::lock_guard lock(c.mu);
    free.swap(c.free);
    c.bytes = 0;
  }
  for (auto& [capacity, p] : free) delete[] p;
}

}  // namespace velmora::gather
