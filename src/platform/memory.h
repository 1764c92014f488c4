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

}  // namespace velmora::platform
