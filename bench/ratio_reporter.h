// A console reporter that remembers each benchmark's throughput so a
// benchmark program can print "ours / raw library" ratios at the end.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      auto it = r.counters.find("bytes_per_second");
      if (it != r.counters.end()) speed_[r.benchmark_name()] = it->second.value;
    }
  }
  // Prints throughput(a) / throughput(b) when both ran.
  void Ratio(const std::string& label, const std::string& a, const std::string& b) {
    if (!speed_.count(a) || !speed_.count(b) || speed_[b] == 0) return;
    std::printf("%-52s %6.3f\n", label.c_str(), speed_[a] / speed_[b]);
  }

 private:
  std::map<std::string, double> speed_;
};
