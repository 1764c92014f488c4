// Policy computation at scale: the policy tree of a source with 10,000 path
// policies below it (built, then every policy node looked up), and retention
// reasons for 100,000 snapshots of one source under the default counts.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "tavro/policy/merge.h"
#include "tavro/policy/retention.h"
#include "tavro/policy/tree.h"

namespace {

using tavro::policy::Policy;

// 100 folders of 100 subfolders, each with a small policy of its own.
std::map<std::string, Policy> NestedPolicies() {
  std::map<std::string, Policy> out;
  for (int i = 0; i < 10000; ++i) {
    Policy p;
    p.labels = {{"type", "policy"},
                {"policyType", "path"},
                {"hostname", "pc"},
                {"username", "u"},
                {"path", "/src/d" + std::to_string(i)}};
    if (i % 3 == 0) p.compression.never_compress = {".jpg", ".zip"};
    if (i % 5 == 0) p.files.ignore = {"*.tmp"};
    p.retention.keep_daily = i % 30;
    out.emplace("./d" + std::to_string(i / 100) + "/s" + std::to_string(i % 100), std::move(p));
  }
  return out;
}

void TreeOf10000PathPolicies(benchmark::State& state) {
  const auto nested = NestedPolicies();
  const Policy root = tavro::policy::MergePolicies({}, {"pc", "u", "/src"});
  for (auto _ : state) {
    auto tree = tavro::policy::Tree::Build(root, nested);
    int64_t daily = 0;
    for (const auto& [path, p] : nested) {
      daily += tree->Child(path)->EffectivePolicy().retention.keep_daily.value_or(0);
    }
    benchmark::DoNotOptimize(daily);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(nested.size()));
}

void RetentionOf100000Snapshots(benchmark::State& state) {
  std::vector<tavro::policy::RetentionSnapshot> snaps;
  const auto first = velmora::Time::FromUnixSeconds(1'600'000'000);
  for (int i = 0; i < 100000; ++i) {
    // One every 15 minutes, every 50th incomplete.
    auto start = first + std::chrono::minutes(15) * i;
    snaps.push_back({"s" + std::to_string(i),
                     start,
                     start + std::chrono::minutes(3),
                     i % 50 == 49 ? "checkpoint" : "",
                     {}});
  }
  const auto now = snaps.back().start_time + std::chrono::hours(1);
  const auto& retention = tavro::policy::DefaultPolicy().retention;
  size_t kept = 0;
  for (auto _ : state) {
    auto reasons = tavro::policy::ComputeRetentionReasons(snaps, retention, now);
    kept = snaps.size() - tavro::policy::ExpiredSnapshots(snaps, reasons).size();
    benchmark::DoNotOptimize(reasons);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(snaps.size()));
  state.counters["kept"] = static_cast<double>(kept);
}

}  // namespace

BENCHMARK(TreeOf10000PathPolicies)->Unit(benchmark::kMillisecond);
BENCHMARK(RetentionOf100000Snapshots)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  // Buckets are in the local zone; fix it so runs compare.
  setenv("TZ", "UTC", 1);
  tzset();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
