/*
 * Tests Queue's job order, the completion of jobs added while others run, the stop on the first
 * failure, and how often progress is reported, using a clock the test controls.
 */
#include "tavro/restore/queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

namespace tavro::restore {
namespace {

using velmora::Error;

TEST(Queue, FrontJobsRunBeforeBackJobs) {
  Queue q({});
  std::vector<std::string> order;
  q.PushBack([&] {
    order.push_back("root");
    // With one task the order is fixed. The front push made last by the root job still runs ahead
    // of the two back pushes made before it.
    q.PushBack([&] { return order.push_back("file1"), Error(); });
    q.PushBack([&] { return order.push_back("file2"), Error(); });
    q.PushFront([&] { return order.push_back("dir"), Error(); });
    return Error();
  });
  ASSERT_TRUE(q.Run(1).ok());
  EXPECT_EQ(order, (std::vector<std::string>{"root", "dir", "file1", "file2"}));
  EXPECT_EQ(q.counts().completed, 4);
}

TEST(Queue, JobsAddedByRunningJobsAllRunOnSeveralTasks) {
  Queue q({});
  std::atomic<int> ran{0};
  // A tree: every job below depth 4 adds three more.
  std::function<Error(int)> job = [&](int depth) {
    ran++;
    if (depth < 4) {
      // depth is captured by value because the loop's jobs run after this call has returned.
      for (int i = 0; i < 3; ++i) q.PushBack([&, depth] { return job(depth + 1); });
    }
    return Error();
  };
  q.PushBack([&] { return job(0); });
  ASSERT_TRUE(q.Run(4).ok());
  // Five levels of a ternary tree make 121 jobs in all.
  EXPECT_EQ(ran.load(), 1 + 3 + 9 + 27 + 81);
}

TEST(Queue, FirstFailureStopsTakingJobsAndIsReturned) {
  Queue q({});
  bool later_ran = false;
  q.PushBack([] { return Error::New("first"); });
  q.PushBack([] { return Error::New("second"); });
  q.PushBack([&] { return later_ran = true, Error(); });
  // With one task the first error is recorded before another job is taken, so the second and third
  // jobs never run.
  Error err = q.Run(1);
  EXPECT_EQ(err.text(), "first");
  EXPECT_FALSE(later_ran);
}

TEST(Queue, ReportsProgressAtMostOncePerSecond) {
  Queue::Clock::time_point now{};
  int reports = 0;
  Queue q([&] { reports++; }, [&] { return now; });
  // next_report_ starts at the clock's epoch, so the first push at time zero reports and moves the
  // next allowed report to the 1 s mark.
  q.PushBack([] { return Error(); });  // reported
  q.PushBack([] { return Error(); });  // within the second: not
  EXPECT_EQ(reports, 1);
  now += std::chrono::milliseconds(999);
  q.PushBack([] { return Error(); });
  EXPECT_EQ(reports, 1);
  now += std::chrono::milliseconds(1);
  // At exactly 1000 ms the time is no longer before the next allowed report, so progress is
  // reported again.
  q.PushBack([] { return Error(); });
  EXPECT_EQ(reports, 2);
}

}  // namespace
}  // namespace tavro::restore
