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
  // The only worker takes a long task; the work that task hands out must
  // go to the thread waiting for the group, not run inline on the worker.
  WorkerPool pool(1);
  const std::thread::id waiter = std::this_thread::get_id();
  std::promise<std::thread::id> ran_on;
  std::atomic<bool> handed{false};
  WorkGroup outer(pool);
  outer.Add();
  ASSERT_TRUE(pool.TryRun([&] {
    // Until the waiter is waiting, the pool has no free thread.
    WorkGroup inner(pool);
    inner.Add();
    auto job = [&] {
      ran_on.set_value(std::this_thread::get_id());
      inner.Done();
    };
    // Bounded, so that a pool without the waiter fails instead of hanging.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!(handed = pool.TryRun(job)) && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::yield();
    }
    if (!handed) job();
    inner.Wait();
    outer.Done();
  }));
  outer.Wait();
  EXPECT_TRUE(handed);
  EXPECT_EQ(ran_on.get_future().get(), waiter);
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
