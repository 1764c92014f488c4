#include "platform/memory.h"

#include <malloc.h>

#include <climits>

namespace velmora::platform {

void ReturnLargeBlocksToSystem(size_t bytes) {
  // A fixed threshold also turns off glibc's dynamic adjustment of it.
  mallopt(M_MMAP_THRESHOLD, bytes > INT_MAX ? INT_MAX : static_cast<int>(bytes));
}

void KeepFreeHeapTop(size_t bytes) {
  mallopt(M_TRIM_THRESHOLD, bytes > INT_MAX ? INT_MAX : static_cast<int>(bytes));
}

void ReleaseFreeMemory() { malloc_trim(0); }

}  // namespace velmora::platform
