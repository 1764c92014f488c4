#include "common/block.h"

#include <gtest/gtest.h>

#include <algorithm>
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

// A full cache makes room for a new release by dropping what was released
// longest ago, so a size in steady demand is not shut out by old odd ones.
TEST_F(BlockTest, FullCacheDropsTheOldestRelease) {
  std::vector<const char*> odd;
  {
    std::vector<Block> blocks;
    for (size_t held = 0; held + (3 << 20) <= kMaxCachedBytes; held += 3 << 20) {
      blocks.push_back(NewBlock(3 << 20));
      odd.push_back(blocks.back().get());
    }
  }  // released in order: odd[0] is the oldest
  const char* large;
  {
    Block b = NewBlock(8 << 20);
    large = b.get();
  }
  EXPECT_LE(CachedBlockBytes(), kMaxCachedBytes);
  Block again = NewBlock(8 << 20);
  EXPECT_EQ(again.get(), large) << "the newest release is kept";
  // The oldest 3 MiB blocks made room, just enough of them; the newer ones
  // are still there.
  size_t evicted = 0;
  while ((odd.size() - evicted) * (3 << 20) + (8 << 20) > kMaxCachedBytes) ++evicted;
  ASSERT_GT(evicted, 0u);
  std::vector<Block> left;
  while (CachedBlockBytes() > 0) left.push_back(NewBlock(3 << 20));
  EXPECT_EQ(left.size(), odd.size() - evicted);
  for (const Block& b : left) {
    EXPECT_EQ(std::count(odd.begin(), odd.begin() + evicted, b.get()), 0)
        << "an old block survived";
  }
}

// Cached blocks too small for what is asked now are freed rather than kept
// beside new ones once the blocks in use and cached reach the budget.
TEST_F(BlockTest, NewBlocksPastTheBudgetFreeCachedOnes) {
  const size_t base = LargeBlockBytes();  // blocks other code holds
  std::vector<Block> in_use;
  for (int i = 0; i < 2; ++i) in_use.push_back(NewBlock(8 << 20));
  // Small blocks fill the cache; none fits the large requests below.
  {
    std::vector<Block> small;
    for (size_t held = 0; held + (3 << 20) <= kMaxCachedBytes; held += 3 << 20) {
      small.push_back(NewBlock(3 << 20));
    }
  }
  const size_t cached_small = CachedBlockBytes();
  ASSERT_GT(cached_small, 0u);
  for (int i = 0; i < 8; ++i) {
    in_use.push_back(NewBlock(8 << 20));
    const size_t held = in_use.size() * (8 << 20);
    EXPECT_LE(LargeBlockBytes(), base + std::max(kBlockBudget, held))
        << "after " << i + 1 << " large blocks";
  }
  EXPECT_LT(CachedBlockBytes(), cached_small);
  // Under the budget nothing is freed for a miss.
  in_use.clear();
  ReleaseCachedBlocks();
  { Block small = NewBlock(3 << 20); }
  Block large = NewBlock(8 << 20);
  EXPECT_EQ(CachedBlockBytes(), size_t{3} << 20);
}

}  // namespace
}  // namespace velmora::gather
