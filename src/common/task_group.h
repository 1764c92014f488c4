// Background tasks owned by one object: each runs on a thread of its
// own, and the destructor waits for those still running, so a task never
// outlives what it works on. Thread-safe.
#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

namespace velmora {

class TaskGroup {
 public:
  TaskGroup() = default;
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  ~TaskGroup() { Wait(); }

  // Runs `fn` on a new thread. Threads of finished tasks are reaped here.
  void Start(std::function<void()> fn) {
    std::lock_guard lock(mu_);
    for (auto it = tasks_.begin(); it != tasks_.end();) {
      if (it->done->load()) {
        it->thread.join();
        it = tasks_.erase(it);
      } else {
        ++it;
      }
    }
    auto done = std::make_shared<std::atomic<bool>>(false);
    tasks_.push_back(Task{done, std::thread([fn = std::move(fn), done] {
                            fn();
                            done->store(true);
                          })});
  }

  // Waits for every task started so far.
  void Wait() {
    std::list<Task> running;
    {
      std::lock_guard lock(mu_);
      running.swap(tasks_);
    }
    for (Task& t : running) t.thread.join();
  }

 private:
  struct Task {
    std::shared_ptr<std::atomic<bool>> done;
    std::thread thread;
  };
  std::mutex mu_;
  std::list<Task> tasks_;
};

}  // namespace velmora
