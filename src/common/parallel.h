// Runs a known number of work items on a few threads.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <functional>
#include <thread>
#include <vector>

namespace velmora {

// Runs work(i) for i in [0, n) on at most `parallelism` threads (the
// caller's thread is one of them) and returns when all have ended; stops
// handing out items once `stop` is set.
inline void RunParallel(int parallelism, size_t n, const std::atomic<bool>& stop,
                        const std::function<void(size_t)>& work) {
  std::atomic<size_t> next{0};
  auto worker = [&] {
    for (size_t i = next++; i < n && !stop; i = next++) work(i);
  };
  size_t threads = std::min<size_t>(static_cast<size_t>(std::max(parallelism, 1)), n);
  std::vector<std::thread> pool;
  for (size_t t = 1; t < threads; ++t) pool.emplace_back(worker);
  worker();
  for (auto& t : pool) t.join();
}

}  // namespace velmora
