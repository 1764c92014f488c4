#include "tavro/upload/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <thread>

namespace tavro::upload {
namespace {

TEST(WorkerPoolTest, WaitingThreadRunsWorkHandedOutMeanwhile) {
  // One thread (the worker or the waiter, whichever takes it first) runs a
  // long task and stays busy in it; the work that task hands out must go to
  // the other one.
  WorkerPool pool(1);
  std::thread::id busy;
  std::promise<std::thread::id> ran_on;
  std::atomic<bool> ran{false};
  std::atomic<bool> handed{false};
  WorkGroup outer(pool);
  outer.Add();
  ASSERT_TRUE(pool.TryRun([&] {
    busy = std::this_thread::get_id();
    auto job = [&] {
      ran_on.set_value(std::this_thread::get_id());
      ran = true;
    };
    // Bounded, so that a pool that never runs it fails instead of hanging.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!(handed = pool.TryRun(job)) && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::yield();
    }
    if (!handed) job();
    while (!ran && std::chrono::steady_clock::now() < give_up) std::this_thread::yield();
    outer.Done();
  }));
  outer.Wait();
  EXPECT_TRUE(handed);
  EXPECT_NE(ran_on.get_future().get(), busy);
}

TEST(WorkerPoolTest, QueuesBeyondTheFreeWorkersOnlyAFewItems) {
  // With the only worker busy, a few items queue for it; then the caller
  // must do the work itself rather than pile it up.
  WorkerPool pool(1);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  WorkGroup group(pool);
  std::atomic<int> runs{0};
  int queued = 0;
  for (int i = 0; i < 10; ++i) {
    group.Add();
    auto job = [&, released, first = i == 0] {
      if (first) released.wait();
      runs++;
      group.Done();
    };
    if (pool.TryRun(job)) {
      queued++;
    } else {
      job();
    }
  }
  EXPECT_GE(queued, 2);  // the busy worker's item and at least one more
  EXPECT_LE(queued, 3);
  release.set_value();
  group.Wait();
  EXPECT_EQ(runs, 10);
}

TEST(WorkerPoolTest, NestedGroupsOverATreeRunEveryTaskOnce) {
  // Directories within directories, as an upload hands them out: every
  // node runs exactly once and no wait is left hanging.
  for (int workers : {0, 1, 3}) {
    WorkerPool pool(workers);
    std::atomic<int> runs{0};
    std::function<void(int)> node = [&](int depth) {
      runs++;
      if (depth == 0) return;
      WorkGroup group(pool);
      for (int i = 0; i < 4; i++) {
        group.Add();
        auto job = [&, depth] {
          node(depth - 1);
          group.Done();
        };
        if (!pool.TryRun(job)) job();
      }
      group.Wait();
    };
    node(6);
    EXPECT_EQ(runs, (16384 - 1) / 3) << workers;  // 1 + 4 + ... + 4^6
  }
}

}  // namespace
}  // namespace tavro::upload
