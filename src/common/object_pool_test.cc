/*
 * Tests ObjectPool with a counting factory: reuse of idle objects, counted resets, dropping
 * objects whose reset fails, discards, the idle cap, a failing factory and move assignment of
 * leases.
 */
#include "common/object_pool.h"

#include <gtest/gtest.h>

#include <memory>

namespace velmora {
namespace {

struct Item {
  int id = 0;
  bool broken = false;
  int resets = 0;
};

TEST(ObjectPoolTest, ReusesResetObjectsAndDropsBrokenOnes) {
  int made = 0;
  // The reset bumps resets and fails for a broken item, so ids show which object was reused.
  ObjectPool<Item> pool([&] { return std::make_unique<Item>(Item{++made}); },
                        [](Item& i) { return ++i.resets, !i.broken; });
  {
    auto a = pool.Take();
    EXPECT_EQ(a->id, 1);
    EXPECT_EQ(a->resets, 0);  // a new object is not reset
  }
  EXPECT_EQ(pool.IdleForTesting(), 1u);
  {
    auto again = pool.Take();
    EXPECT_EQ(again->id, 1);
    EXPECT_EQ(again->resets, 1);
    again->broken = true;
  }
  // The broken one fails its reset and is destroyed; a new one is made.
  auto fresh = pool.Take();
  EXPECT_EQ(fresh->id, 2);
  EXPECT_EQ(pool.IdleForTesting(), 0u);
}

TEST(ObjectPoolTest, DiscardedAndSurplusObjectsAreNotKept) {
  int made = 0;
  ObjectPool<Item> pool([&] { return std::make_unique<Item>(Item{++made}); }, nullptr, 1);
  {
    auto a = pool.Take();
    auto b = pool.Take();
    auto c = pool.Take();
    c.Discard();
    EXPECT_FALSE(c);
  }
  // With max_idle 1, only one of a and b is kept when they return at scope end; c was discarded
  // and never returned.
  EXPECT_EQ(made, 3);
  EXPECT_EQ(pool.IdleForTesting(), 1u);
  ObjectPool<Item> failing([] { return std::unique_ptr<Item>(); });
  EXPECT_FALSE(failing.Take());
}

TEST(ObjectPoolTest, MoveAssignedLeaseGivesBackWhatItHeld) {
  int made = 0;
  ObjectPool<Item> pool([&] { return std::make_unique<Item>(Item{++made}); });
  auto a = pool.Take();
  auto b = pool.Take();
  // Assigning b over a gives a's object back before taking b's, so one is idle and a holds id 2.
  a = std::move(b);
  EXPECT_EQ(pool.IdleForTesting(), 1u);
  EXPECT_EQ(a->id, 2);
}

}  // namespace
}  // namespace velmora
