// A fixed set of worker threads fed from a short queue: work is queued while
// the queue holds no more than a few items beyond the free threads, and a
// caller that finds it full does the work itself, so no task waits long for
// a worker and nested work cannot deadlock. The few items beyond the free
// threads keep a worker that finishes from idling until its caller, busy with
// work of its own, hands it the next. A thread waiting for its work group
// runs queued work meanwhile, so that a long subtree handed out last does not
// leave the waiting thread's core idle until it ends.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace tavro::upload {

class WorkGroup;

class WorkerPool {
 public:
  explicit WorkerPool(int workers);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues `fn` for a worker (or waiting thread) and returns true, or
  // returns false at once when the queue is full.
  bool TryRun(std::function<void()> fn);

 private:
  friend class WorkGroup;
  void Loop();
  // Runs the first queued work without the lock, as a free thread.
  void RunQueued(std::unique_lock<std::mutex>& lock);
  // Runs handed-out work until `group` has none pending.
  void WaitFor(const WorkGroup& group);

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  // Free threads less the work queued; work is queued while it is above
  // -backlog_.
  int idle_ = 0;
  const int backlog_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

// Counts work handed out through one pool and waits for all of it.
class WorkGroup {
 public:
  explicit WorkGroup(WorkerPool& pool) : pool_(pool) {}
  void Add() {
    std::lock_guard lock(pool_.mu_);
    ++pending_;
  }
  void Done() {
    std::lock_guard lock(pool_.mu_);
    if (--pending_ == 0) pool_.cv_.notify_all();
  }
  void Wait() { pool_.WaitFor(*this); }

 private:
  friend class WorkerPool;
  WorkerPool& pool_;
  int pending_ = 0;  // guarded by pool_.mu_
};

}  // namespace tavro::upload
