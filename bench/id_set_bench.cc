// The in-use set of snapshot garbage collection (maintenance::IDSet) with
// 10 million content IDs (an optional prefix letter, 'k' or 'x' for one in
// eight, and a uniform 32-byte digest), one thread:
// - bytes per ID as the growth of the process's peak resident set while
//   inserting;
// - inserts, lookups of present and of absent IDs, per wall and per CPU
//   second, with the cost of making the IDs measured apart.
// Goals: under 40 bytes per content ID, and 10 million IDs in under 1 GiB.
//
// VELMORA_BENCH_IDS sets the number of IDs (default 10,000,000).
#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>

#include "process_measure.h"
#include "tavro/content/id.h"
#include "tavro/maintenance/id_set.h"

namespace {

using bench::CpuSeconds;

using bench::Clock;
using tavro::content::ID;
using tavro::maintenance::IDSet;

constexpr double kGoalBytesPerID = 40;
constexpr double kGiB = 1024.0 * 1024 * 1024;

uint64_t SplitMix(uint64_t x) {
  x += 0x9e3779b97f4a7c15ull;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
  return x ^ (x >> 31);
}

// The i-th ID: a uniform 32-byte digest (digests are keyed hashes), with a
// directory or indirect prefix for one in eight as a file tree has them.
ID MakeID(uint64_t i) {
  char digest[32];
  for (int w = 0; w < 4; ++w) {
    uint64_t v = SplitMix(i * 4 + w);
    std::memcpy(digest + 8 * w, &v, 8);
  }
  std::string_view prefix;
  if (i % 16 == 0) prefix = "k";
  if (i % 16 == 1) prefix = "x";
  return *ID::FromHash(prefix, std::string_view(digest, sizeof digest));
}

// A field of /proc/self/status, in bytes.
int64_t StatusBytes(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const size_t n = std::strlen(field);
  while (std::getline(in, line)) {
    if (line.compare(0, n, field) == 0 && line.size() > n && line[n] == ':') {
      return std::atoll(line.c_str() + n + 1) * 1024;
    }
  }
  return -1;
}

// Resets the peak resident set to the current one; false where the kernel
// cannot.
bool ResetPeak() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
  out.flush();
  return bool(out);
}

struct Rate {
  double wall, cpu;
};

template <typename Fn>
Rate Time(Fn&& fn) {
  const auto t = Clock::now();
  const double c = CpuSeconds();
  fn();
  return {std::chrono::duration<double>(Clock::now() - t).count(), CpuSeconds() - c};
}

void PrintRate(const char* what, uint64_t n, Rate r, const Rate* keys) {
  std::printf("  %-20s %6.2f M/s wall %6.2f M/CPU s   (%.0f ns/ID", what, n / r.wall / 1e6,
              n / r.cpu / 1e6, r.wall / n * 1e9);
  if (keys) std::printf(", %.0f ns without making the ID", (r.wall - keys->wall) / n * 1e9);
  std::printf(")\n");
}

void Run(uint64_t n) {
  std::printf("%llu content IDs\n", static_cast<unsigned long long>(n));
  // Making the IDs alone, so the set's own cost can be read off.
  size_t made = 0;
  const Rate keys = Time([&] {
    for (uint64_t i = 0; i < n; ++i) made += MakeID(i).HasPrefix();
  });

  const bool reset = ResetPeak();
  const int64_t rss_before = StatusBytes("VmRSS");
  auto set = std::make_unique<IDSet>();
  uint64_t added = 0;
  const Rate insert = Time([&] {
    for (uint64_t i = 0; i < n; ++i) added += set->Put(MakeID(i));
  });
  const int64_t peak = StatusBytes("VmHWM");
  const int64_t rss_after = StatusBytes("VmRSS");
  if (added != n || set->size() != n) {
    std::fprintf(stderr, "inserted %llu of %llu, size %zu\n", (unsigned long long)added,
                 (unsigned long long)n, set->size());
    std::exit(1);
  }

  uint64_t found = 0;
  const Rate present = Time([&] {
    for (uint64_t i = 0; i < n; ++i) found += set->Contains(MakeID(i));
  });
  const Rate absent = Time([&] {
    for (uint64_t i = n; i < 2 * n; ++i) found += set->Contains(MakeID(i));
  });
  if (found != n) {
    std::fprintf(stderr, "lookups found %llu, want %llu\n", (unsigned long long)found,
                 (unsigned long long)n);
    std::exit(1);
  }

  const double growth = double((reset ? peak : rss_after) - rss_before);
  const double per_id = growth / n;
  std::printf("  memory: %.1f B/ID peak growth%s (%.0f MiB), %.1f B/ID resident at the end\n",
              per_id, reset ? "" : " (resident; the peak could not be reset)", growth / (1 << 20),
              double(rss_after - rss_before) / n);
  PrintRate("make the IDs only", n, keys, nullptr);
  std::printf("  (%zu of them with a prefix)\n", made);
  PrintRate("insert", n, insert, &keys);
  PrintRate("lookup, present", n, present, &keys);
  PrintRate("lookup, absent", n, absent, &keys);
  const double at_10m = per_id * 1e7;  // the set grows linearly at this size
  std::printf("  goal %.0f B/ID: %s (%.2fx)\n", kGoalBytesPerID,
              per_id < kGoalBytesPerID ? "ok" : "MISS", per_id / kGoalBytesPerID);
  std::printf("  goal 10 M IDs under 1 GiB: %.2f GiB, %s\n\n", at_10m / kGiB,
              at_10m < kGiB ? "ok" : "MISS");
  std::fflush(stdout);
}

}  // namespace

int main() {
  uint64_t n = 10'000'000;
  if (const char* v = std::getenv("VELMORA_BENCH_IDS")) n = std::strtoull(v, nullptr, 10);
  Run(n);
  return 0;
}
