// The process's memory allocator.
#pragma once

#include <cstddef>

namespace velmora::platform {

// Makes the allocator take every block of `bytes` or more from the system
// on its own and give it back as soon as it is freed. Left to itself, the
// Linux allocator raises that limit after each large free, so that a
// backup's stream of megabyte buffers soon comes from its heaps, where
// freed ones stay resident and scattered over threads; the buffers that
// are worth reusing are kept by the block cache instead. Call once at
// start, before other threads run.
void ReturnLargeBlocksToSystem(size_t bytes);

// Lets each heap keep up to `bytes` of free memory at its top instead of
// handing it back at once. With the limit above fixed, the Linux allocator
// keeps only 128 KiB, so a backup's churn of small buffers shrank and grew
// the heaps thousands of times, each growth faulting its pages in afresh.
// Call once at start, before other threads run.
void KeepFreeHeapTop(size_t bytes);

// Gives the free memory the allocator still holds back to the system, as
// far as it can; for a long-running process going idle after a large job.
void ReleaseFreeMemory();

// What the programs keep: the small buffers a backup has in flight at once.
inline constexpr size_t kKeptFreeHeapTop = 8 << 20;

}  // namespace velmora::platform
