#include "platform/memory.h"

#include <malloc.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

namespace velmora::platform {
namespace {

// Bytes in blocks the allocator took from the system on their own.
size_t OwnBlockBytes() { return mallinfo2().hblkhd; }

TEST(Memory, LargeBlocksStayOwnAfterALargerOneWasFreed) {
  ReturnLargeBlocksToSystem(256 << 10);
  // Left to itself, the allocator would serve the second block from its
  // heap after the first, larger one was freed.
  void* first = std::malloc(8 << 20);
  ASSERT_NE(first, nullptr);
  std::memset(first, 1, 8 << 20);
  std::free(first);
  const size_t before = OwnBlockBytes();
  void* second = std::malloc(1 << 20);
  ASSERT_NE(second, nullptr);
  EXPECT_GE(OwnBlockBytes(), before + (1 << 20));
  std::free(second);
  EXPECT_EQ(OwnBlockBytes(), before);
}

}  // namespace
}  // namespace velmora::platform
