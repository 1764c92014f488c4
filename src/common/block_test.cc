#include "common/block.h"

#include <gtest/gtest.h>

#include <vector>

namespace velmora::gather {
namespace {

class BlockTest : public ::testing::Test {
 protected:
  void SetUp() override { ReleaseCachedBlocks(); }
  void TearDown() override { ReleaseCachedBlocks(); }
};

TEST_F(BlockTest, ReleasedLargeBlocksAreHandedOutAgain) {
  const char* first;
  {
    Block b = NewBlock(4 << 20);
    ASSERT_GE(Capacity(b), size_t{4} << 20);
    first = b.get();
  }
  EXPECT_EQ(CachedBlockBytes(), size_t{4} << 20);
  // A slightly smaller request fits in the cached block.
  Block again = NewBlock((4 << 20) - 1000);
  EXPECT_EQ(again.get(), first);
  EXPECT_EQ(Capacity(again), size_t{4} << 20);
  EXPECT_EQ(CachedBlockBytes(), 0u);
}

TEST_F(BlockTest, SmallBlocksAndTooLargeOnesAreNotCached) {
  { Block small = NewBlock(kMinCachedBlock - 1); }
  EXPECT_EQ(CachedBlockBytes(), 0u);
  {
    // A cached block more than twice the request is not used for it.
    Block big = NewBlock(8 << 20);
  }
  Block half = NewBlock(1 << 20);
  EXPECT_EQ(CachedBlockBytes(), size_t{8} << 20);
  EXPECT_EQ(Capacity(half), size_t{1} << 20);
}

TEST_F(BlockTest, CacheStaysWithinItsLimit) {
  {
    std::vector<Block> blocks;
    for (size_t held = 0; held <= 2 * kMaxCachedBytes; held += 4 << 20) {
      blocks.push_back(NewBlock(4 << 20));
    }
  }
  EXPECT_EQ(CachedBlockBytes(), kMaxCachedBytes);
  ReleaseCachedBlocks();
  EXPECT_EQ(CachedBlockBytes(), 0u);
}

}  // namespace
}  // namespace velmora::gather
