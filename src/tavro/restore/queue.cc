#include "tavro/restore/queue.h"

#include <algorithm>
#include <thread>
#include <vector>

namespace tavro::restore {

Queue::Queue(std::function<void()> progress, std::function<Clock::time_point()> now)
    : progress_(std::move(progress)), now_(now ? std::move(now) : [] { return Clock::now(); }) {}

void Queue::PushFront(Job job) { Push(std::move(job), true); }
void Queue::PushBack(Job job) { Push(std::move(job), false); }

void Queue::Push(Job job, bool front) {
  std::unique_lock lock(mu_);
  if (front) {
    jobs_.push_front(std::move(job));
  } else {
    jobs_.push_back(std::move(job));
  }
  counts_.enqueued++;
  cv_.notify_one();
  MaybeReport(lock);
}

Queue::Counts Queue::counts() const {
  std::lock_guard lock(mu_);
  return counts_;
}

// Called with the lock held; reports without it so that the callback may
// read the counts or take its own locks.
void Queue::MaybeReport(std::unique_lock<std::mutex>& lock) {
  if (!progress_) return;
  Clock::time_point now = now_();
  if (now < next_report_) return;
  next_report_ = now + std::chrono::seconds(1);
  lock.unlock();
  progress_();
  lock.lock();
}

void Queue::Work() {
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [&] { return failed_.failed() || !jobs_.empty() || counts_.active == 0; });
    if (failed_.failed() || jobs_.empty()) break;  // failed, or nothing left and nobody busy
    Job job = std::move(jobs_.front());
    jobs_.pop_front();
    counts_.active++;
    MaybeReport(lock);
    lock.unlock();
    velmora::Error err = job();
    job = nullptr;  // what the job holds is released outside the lock
    lock.lock();
    counts_.active--;
    counts_.completed++;
    if (err.failed() && failed_.ok()) failed_ = err;
    cv_.notify_all();
    MaybeReport(lock);
  }
  cv_.notify_all();
}

velmora::Error Queue::Run(int parallel) {
  std::vector<std::thread> tasks;
  for (int i = 1; i < std::max(parallel, 1); ++i) tasks.emplace_back([this] { Work(); });
  Work();
  for (auto& t : tasks) t.join();
  std::lock_guard lock(mu_);
  return failed_;
}

}  // namespace tavro::restore
