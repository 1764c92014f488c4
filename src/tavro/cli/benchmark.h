// Shared pieces of "tavro benchmark": options, timing, and the ranked table
// each subcommand prints.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "common/result.h"

namespace tavro::cli {

struct BenchmarkOptions {
  size_t size = 1 << 20;  // bytes per operation (--size)
  int threads = 1;        // concurrent callers (--threads)
};

struct BenchmarkRow {
  std::string name;
  double megabytes_per_second = 0;  // 0 with `note` for unsupported names
  std::string extra;                // further columns, e.g. the compression ratio
  std::string note;                 // replaces the speed, e.g. "not supported"
};

// Runs `op(thread)` on `options.threads` threads for a fixed short time,
// each call processing `options.size` bytes, and returns MB/s (10^6 bytes)
// across all threads. The first failure stops the run and is returned.
velmora::Result<double> MeasureThroughput(const BenchmarkOptions& options,
                                          const std::function<velmora::Error(int thread)>& op);

// Prints the rows fastest first, unsupported ones last.
void PrintBenchmarkRows(std::vector<BenchmarkRow> rows);

}  // namespace tavro::cli
