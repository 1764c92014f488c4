#include "platform/memory.h"

#include <malloc.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace velmora::platform {
namespace {

// Bytes in blocks the allocator took from the system on their own.
size_t OwnBlockBytes() { return mallinfo2().hblkhd; }

TEST(Memory, LargeBlocksStayOwnAfterALargerOneWasFreed) {
  // In a fresh process: blocks that earlier tests freed before the threshold
  // was set stay in the heap and would serve the small block below.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ReturnLargeBlocksToSystem(256 << 10);
        // Left to itself, the allocator would serve the second block from
        // its heap after the first, larger one was freed.
        void* first = std::malloc(8 << 20);
        if (first == nullptr) std::_Exit(2);
        std::memset(first, 1, 8 << 20);
        std::free(first);
        const size_t before = OwnBlockBytes();
        void* second = std::malloc(1 << 20);
        if (second == nullptr) std::_Exit(2);
        const size_t during = OwnBlockBytes();
        std::free(second);
        const size_t after = OwnBlockBytes();
        if (during < before + (1 << 20) || after != before) {
          std::fprintf(stderr, "own block bytes: %zu before, %zu with the block, %zu after\n",
                       before, during, after);
          std::_Exit(1);
        }
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(Memory, FreedHeapTopIsKept) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ReturnLargeBlocksToSystem(256 << 10);
        KeepFreeHeapTop(8 << 20);
        // 4 MiB of blocks below the limit above, at the heap's top, then all
        // freed: with the allocator's own 128 KiB the heap would shrink back.
        constexpr int kCount = 32;
        static void* blocks[kCount];
        for (void*& b : blocks) {
          b = std::malloc(128 << 10);
          if (b == nullptr) std::_Exit(2);
        }
        const size_t during = mallinfo2().arena;
        for (int i = kCount - 1; i >= 0; --i) std::free(blocks[i]);
        const size_t after = mallinfo2().arena;
        if (after < during) {
          std::fprintf(stderr, "heap %zu bytes with the blocks, %zu after\n", during, after);
          std::_Exit(1);
        }
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace velmora::platform
