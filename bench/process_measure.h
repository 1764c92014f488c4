// What the benchmark programs measure about their own process: wall and
// CPU time, the resident set and its peak growth, and stopping on an error.
#pragma once

#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <thread>

#include "common/error.h"

namespace bench {

using Clock = std::chrono::steady_clock;

// Ends the program with `what` and the error's text when `err` failed.
inline void Die(const velmora::Error& err, const char* what) {
  if (err.ok()) return;
  std::fprintf(stderr, "%s: %s\n", what, err.text().c_str());
  std::exit(1);
}

inline double Seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

// CPU time of every thread of the process: what the work costs, whatever
// else the machine runs.
inline double CpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

inline int64_t ResidentBytes() {
  std::ifstream in("/proc/self/statm");
  int64_t pages = 0, resident = 0;
  in >> pages >> resident;
  return resident * 4096;
}

// The largest growth of the resident set while `fn` runs, sampled every
// few milliseconds.
inline double PeakGrowthMiB(const std::function<void()>& fn) {
  const int64_t base = ResidentBytes();
  std::atomic<bool> done{false};
  std::atomic<int64_t> peak{base};
  std::thread sampler([&] {
    while (!done) {
      peak = std::max<int64_t>(peak, ResidentBytes());
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  fn();
  done = true;
  sampler.join();
  return double(peak - base) / (1 << 20);
}

}  // namespace bench
