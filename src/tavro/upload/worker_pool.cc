#include "tavro/upload/worker_pool.h"

namespace tavro::upload {

WorkerPool::WorkerPool(int workers) : idle_(workers > 0 ? workers : 0), backlog_(idle_) {
  for (int i = 0; i < idle_; ++i) threads_.emplace_back([this] { Loop(); });
}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  for (auto& t : threads_) t.join();
}

bool WorkerPool::TryRun(std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    if (idle_ + backlog_ <= 0) return false;
    --idle_;
    queue_.push_back(std::move(fn));
  }
  // All: a waiting thread and a worker wait on the same condition.
  cv_.notify_all();
  return true;
}

void WorkerPool::Loop() {
  std::unique_lock lock(mu_);
  while (true) {
    cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) return;  // stopping, nothing left
    RunQueued(lock);
  }
}

void WorkerPool::RunQueued(std::unique_lock<std::mutex>& lock) {
  auto fn = std::move(queue_.front());
  queue_.pop_front();
  lock.unlock();
  fn();
  lock.lock();
  ++idle_;  // free again
}

void WorkerPool::WaitFor(const WorkGroup& group) {
  std::unique_lock lock(mu_);
  ++idle_;
  while (true) {
    // Its own group first, so a waiter returns as soon as it can.
    if (group.pending_ == 0) break;
    if (!queue_.empty()) {
      RunQueued(lock);
      continue;
    }
    cv_.wait(lock);
  }
  // Work queued beyond the free threads that remain is run here rather
  // than left to threads that may all be busy for long.
  while (idle_ <= 0 && !queue_.empty()) RunQueued(lock);
  --idle_;
}

}  // namespace tavro::upload
