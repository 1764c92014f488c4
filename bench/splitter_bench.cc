// Splitter throughput on one core (CPU time, as other work may share the
// machine) over a buffer of mixed data (random
// runs, text, zeros and repeated patterns; 1 GiB, or VELMORA_BENCH_MIB):
// the default content-defined splitter, the Rabin-Karp family and a fixed
// splitter against a plain memchr pass over the same bytes. Ends with the
// ratios.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ratio_reporter.h"
#include "tavro/splitter/splitter.h"
#include "tavro/splitter/test_data.h"

namespace {

const std::string& Buffer() {
  static const std::string b = [] {
    const char* mib_text = std::getenv("VELMORA_BENCH_MIB");
    const size_t mib = mib_text ? std::strtoull(mib_text, nullptr, 10) : 1024;
    std::fprintf(stderr, "generating %zu MiB of mixed data...\n", mib);
    return tavro::splitter::testing::MixedData(mib << 20, 42);
  }();
  return b;
}

// The stream fed in 1 MiB buffers, as the object writer receives them.
void Split(benchmark::State& state, const char* name) {
  auto factory = tavro::splitter::GetFactory(name);
  if (factory.failed()) return state.SkipWithError(factory.error().text().c_str());
  const std::string_view data = Buffer();
  constexpr size_t kPiece = 1 << 20;
  int64_t chunks = 0;
  for (auto _ : state) {
    auto s = (*factory)();
    for (size_t at = 0; at < data.size(); at += kPiece) {
      std::string_view piece = data.substr(at, kPiece);
      for (int64_t cut; (cut = s->NextSplitPoint(piece)) >= 0;) {
        ++chunks;
        piece.remove_prefix(static_cast<size_t>(cut));
      }
    }
    s->Close();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
  state.counters["chunks"] = static_cast<double>(chunks) / static_cast<double>(state.iterations());
}

// Every occurrence of one byte value, found with memchr.
void Memchr(benchmark::State& state) {
  const std::string_view data = Buffer();
  for (auto _ : state) {
    size_t found = 0;
    const char* p = data.data();
    const char* end = p + data.size();
    while ((p = static_cast<const char*>(std::memchr(p, 0xFF, static_cast<size_t>(end - p))))) {
      ++found;
      ++p;
    }
    benchmark::DoNotOptimize(found);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}

}  // namespace

int main(int argc, char** argv) {
  Buffer();
  for (const char* name : {"DYNAMIC-4M-BUZHASH", "DYNAMIC-4M-RABINKARP", "DYNAMIC-1M-BUZHASH",
                           "DYNAMIC-1M-RABINKARP", "FIXED-4M"}) {
    benchmark::RegisterBenchmark((std::string("split/") + name).c_str(), Split, name)
        ->Unit(benchmark::kMillisecond);
  }
  benchmark::RegisterBenchmark("raw/memchr", Memchr)->Unit(benchmark::kMillisecond);

  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf(
      "\nthroughput ratios (1.0 = as fast as memchr; goal for the default splitter:\n"
      "1.5 GB/s, or at least 1/3 of memchr when that is lower)\n");
  for (const char* name : {"DYNAMIC-4M-BUZHASH", "DYNAMIC-4M-RABINKARP", "DYNAMIC-1M-BUZHASH",
                           "DYNAMIC-1M-RABINKARP", "FIXED-4M"}) {
    reporter.Ratio(std::string(name) + " / memchr", std::string("split/") + name, "raw/memchr");
  }
  benchmark::Shutdown();
  return 0;
}
