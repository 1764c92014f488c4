// Memory blocks for gathered buffers. Blocks of 256 KiB and more are kept
// in a process-wide cache when released and handed out again: a fresh
// block costs the kernel a page fault per 4 KiB on first touch, and the
// allocator returns large blocks to the kernel at once, so a stream of
// megabyte chunks otherwise pays more in faults than in copying. The
// cache holds at most kMaxCachedBytes; a release that does not fit frees
// the blocks released longest ago. A new block that would take the large
// blocks in use and cached past kBlockBudget first frees cached ones, so
// that blocks of sizes not in demand just now do not stay resident beside
// new ones.
#pragma once

#include <cstddef>
#include <memory>

namespace velmora::gather {

struct BlockRelease {
  size_t capacity = 0;
  void operator()(char* p) const noexcept;
};

// A block of at least the asked size; its capacity is the deleter's.
using Block = std::unique_ptr<char[], BlockRelease>;

inline constexpr size_t kMinCachedBlock = 256 << 10;
inline constexpr size_t kMaxCachedBytes = 32 << 20;
inline constexpr size_t kBlockBudget = 64 << 20;

// Contents are uninitialised.
Block NewBlock(size_t at_least);
inline size_t Capacity(const Block& b) { return b ? b.get_deleter().capacity : 0; }

// Bytes the cache holds now (for tests and diagnostics).
size_t CachedBlockBytes();
// Bytes of large blocks in use or cached now (for tests and diagnostics).
size_t LargeBlockBytes();
// Frees every cached block, e.g. when a long-running process goes idle.
void ReleaseCachedBlocks();

}  // namespace velmora::gather
