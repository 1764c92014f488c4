// The restore's work queue: jobs taken from the front by a few tasks, with
// progress reports at most once a second.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

#include "common/error.h"

namespace tavro::restore {

class Queue {
 public:
  using Job = std::function<velmora::Error()>;
  using Clock = std::chrono::steady_clock;

  // `progress` (may be empty) runs when a job is added, taken or completed,
  // at most once per second by `now` (empty: the steady clock).
  explicit Queue(std::function<void()> progress, std::function<Clock::time_point()> now = {});

  // Directories go to the front, so the tree opens depth first while files
  // fill the back. Safe from running jobs.
  void PushFront(Job job);
  void PushBack(Job job);

  // Runs jobs on `parallel` tasks (the caller's among them) until the
  // queue is empty and no job runs. The first failing job stops the others
  // from taking more, and its error is returned once running jobs end.
  velmora::Error Run(int parallel);

  struct Counts {
    int64_t enqueued = 0, active = 0, completed = 0;
  };
  Counts counts() const;

 private:
  void Push(Job job, bool front);
  void MaybeReport(std::unique_lock<std::mutex>& lock);
  void Work();

  const std::function<void()> progress_;
  const std::function<Clock::time_point()> now_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Job> jobs_;
  Counts counts_;
  velmora::Error failed_;
  Clock::time_point next_report_{};
};

}  // namespace tavro::restore
