#include "common/block.h"

#include <list>
#include <map>
#include <mutex>
#include <vector>

namespace velmora::gather {

namespace {

// Cached blocks, newest release first, and an index by capacity. A release
// that overfills the cache evicts the oldest: the sizes in steady demand are
// taken again soon after their release, while odd sizes (the last chunk of
// a file) age out instead of filling the cache for good. Never destroyed:
// blocks may be released from static destructors of other files.
struct Cache {
  struct Entry;
  using Age = std::list<Entry>;
  using ByCapacity = std::multimap<size_t, Age::iterator>;
  struct Entry {
    char* data;
    ByCapacity::iterator index;  // this block's place in by_capacity
  };
  std::mutex mu;
  Age by_age;  // front: released last
  ByCapacity by_capacity;
  size_t bytes = 0;  // cached
  size_t large = 0;  // of blocks of kMinCachedBlock or more, cached or in use

  // REQUIRES: mu held.
  char* TakeLocked(ByCapacity::iterator it) {
    char* data = it->second->data;
    bytes -= it->first;
    by_age.erase(it->second);
    by_capacity.erase(it);
    return data;
  }

  // Takes the blocks released longest ago until `enough` bytes are taken
  // or none are left; the caller frees them outside the lock.
  // REQUIRES: mu held.
  void EvictLocked(size_t enough, std::vector<char*>& evicted) {
    size_t taken = 0;
    while (taken < enough && !by_age.empty()) {
      auto oldest = by_age.back().index;
      taken += oldest->first;
      large -= oldest->first;
      evicted.push_back(TakeLocked(oldest));
    }
  }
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
  if (capacity < kMinCachedBlock) {
    delete[] p;
    return;
  }
  Cache& c = TheCache();
  std::vector<char*> evicted;
  {
    std::lock_guard lock(c.mu);
    if (capacity > kMaxCachedBytes) {
      c.large -= capacity;
      evicted.push_back(p);
    } else {
      if (c.bytes + capacity > kMaxCachedBytes) {
        c.EvictLocked(c.bytes + capacity - kMaxCachedBytes, evicted);
      }
      c.by_age.push_front({p, {}});
      c.by_age.front().index = c.by_capacity.emplace(capacity, c.by_age.begin());
      c.bytes += capacity;
    }
  }
  // Returned to the system outside the lock: unmapping megabytes takes a while.
  for (char* old : evicted) delete[] old;
}

Block NewBlock(size_t at_least) {
  const size_t want = RoundedCapacity(at_least);
  if (want < kMinCachedBlock) return Block(new char[want], BlockRelease{want});
  Cache& c = TheCache();
  std::vector<char*> evicted;
  {
    std::lock_guard lock(c.mu);
    // The smallest block that fits, unless it would waste more than half.
    auto it = c.by_capacity.lower_bound(want);
    if (it != c.by_capacity.end() && it->first <= 2 * want) {
      const size_t capacity = it->first;
      return Block(c.TakeLocked(it), BlockRelease{capacity});
    }
    if (c.large + want > kBlockBudget) c.EvictLocked(c.large + want - kBlockBudget, evicted);
    c.large += want;
  }
  for (char* old : evicted) delete[] old;
  return Block(new char[want], BlockRelease{want});
}

size_t CachedBlockBytes() {
  Cache& c = TheCache();
  std::lock_guard lock(c.mu);
  return c.bytes;
}

size_t LargeBlockBytes() {
  Cache& c = TheCache();
  std::lock_guard lock(c.mu);
  return c.large;
}

void ReleaseCachedBlocks() {
  Cache& c = TheCache();
  std::vector<char*> all;
  {
    std::lock_guard lock(c.mu);
    c.EvictLocked(c.bytes, all);
  }
  for (char* p : all) delete[] p;
}

}  // namespace velmora::gather
