// Ignore-rule matching: 1,000,000 paths from a synthetic tree (depth 1 to 7,
// names from a small vocabulary with common extensions) decided against 100
// rules of the kinds people write (extensions, names at any depth, anchored
// paths, "**" spans, character sequences, directory-only rules and
// re-includes), rule by rule in order as the ignoring view does.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "tavro/ignore/wildcard.h"

namespace {

using tavro::ignore::WildcardMatcher;

// The number of paths decided per pass; each pass runs every one of them against the whole rule
// list.
constexpr size_t kPaths = 1000000;

// Returns exactly 100 rules in the order they are tried: 20 extension rules, 20 names, 40 anchored
// or nested paths and 20 mixed ones. The re-includes ("!keep.log", "!important.bak",
// "!build/keep/") come after the rules they undo, so order changes the outcome.
std::vector<std::string> RuleTexts() {
  std::vector<std::string> rules;
  for (const char* ext :
       {"tmp",  "log",        "bak", "swp", "o",   "obj",  "pyc", "class", "cache", "lock",
        "part", "crdownload", "dmp", "etl", "old", "orig", "rej", "temp",  "~",     "idb"}) {
    rules.push_back(std::string("*.") + ext);
  }
  for (const char* name : {"Thumbs.db", "desktop.ini", ".DS_Store",    "~$*",      "node_modules/",
                           ".git/",     ".svn/",       "__pycache__/", "build/",   "dist/",
                           "target/",   ".venv/",      ".idea/",       ".gradle/", "bin/",
                           "obj/",      "out/",        "coverage/",    ".tox/",    ".cache/"}) {
    rules.emplace_back(name);
  }
  for (int i = 0; i < 20; ++i) {
    rules.push_back("/projects/p" + std::to_string(i) + "/generated");
    rules.push_back("docs/draft" + std::to_string(i) + "/*.md");
  }
  for (const char* r : {"**/logs/**",
                        "a/**/b",
                        "**/tmp/*.dat",
                        "[Tt]emp*/",
                        "*.[oa]",
                        "report-[0-9][0-9][0-9][0-9].pdf",
                        "!keep.log",
                        "!important.bak",
                        "**/vendor/",
                        "cache-*/",
                        "*.tar.gz",
                        "*.iso",
                        "/scratch",
                        "*.vmdk",
                        "*~",
                        "#*#",
                        "!build/keep/",
                        "photos/**/*.raw",
                        "*.[Mm][Oo][Vv]",
                        "/media/**/.thumbnails"}) {
    rules.emplace_back(r);
  }
  return rules;
}

const std::vector<std::string>& Paths() {
  // The paths are built once, on the first call, with a fixed seed. They are shared by every run
  // of the benchmark, and building them is never timed.
  static const std::vector<std::string> paths = [] {
    const char* dirs[] = {"projects", "docs", "src", "photos", "music", "build",  "logs", "a", "b",
                          "vendor",   "lib",  "tmp", "2024",   "2025",  "backup", "work"};
    const char* stems[] = {"report",    "notes",  "main",  "index", "image", "data", "keep",
                           "important", "readme", "draft", "Temp1", "video", "song", "setup"};
    const char* exts[] = {".txt", ".md",   ".cc",   ".h",   ".jpg", ".png", ".log", ".tmp",
                          ".pdf", ".docx", ".xlsx", ".raw", ".MOV", ".bak", ".o",   ""};
    std::mt19937_64 rng(42);
    std::vector<std::string> out;
    out.reserve(kPaths);
    for (size_t i = 0; i < kPaths; ++i) {
      std::string p;
      // rng() % 7 gives 0 to 6, so depth is 1 to 7 and a path has depth - 1 directories. Depth 3
      // gives a path such as "/src/logs/report42.log".
      int depth = 1 + static_cast<int>(rng() % 7);
      for (int d = 1; d < depth; ++d) p += std::string("/") + dirs[rng() % std::size(dirs)];
      // The last entry of exts is empty, so some file names have no extension.
      p += std::string("/") + stems[rng() % std::size(stems)] + std::to_string(rng() % 100) +
           exts[rng() % std::size(exts)];
      out.push_back(std::move(p));
    }
    return out;
  }();
  return paths;
}

void MatchPaths(benchmark::State& state) {
  std::vector<WildcardMatcher> rules;
  for (const std::string& text : RuleTexts()) {
    auto m = WildcardMatcher::New(text);
    // Rules are compiled outside the timed loop. The first rule that fails to compile ends the
    // benchmark with that rule's error text.
    if (m.failed()) return state.SkipWithError(m.error().text().c_str());
    rules.push_back(std::move(m).value());
  }
  const std::vector<std::string>& paths = Paths();
  size_t excluded = 0;
  for (auto _ : state) {
    // Reset on each pass, so the "excluded" counter reports a single pass rather than a total over
    // iterations.
    excluded = 0;
    for (size_t i = 0; i < paths.size(); ++i) {
      // One path in eight (indices 0, 8, 16, …) is decided as a directory, so directory-only rules
      // such as "build/" get a chance to match.
      bool is_dir = i % 8 == 0;
      bool out = false;
      for (const WildcardMatcher& m : rules) {
        // out is the path's current verdict. A plain rule is consulted only while the path is not
        // excluded, and a negated rule only while it is. The consulted rule's result becomes the
        // new verdict, so the last rule able to change it decides.
        if (out == m.negated()) out = m.Match(paths[i], is_dir);
      }
      excluded += out;
    }
    benchmark::DoNotOptimize(excluded);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * paths.size()));
  state.counters["rules"] = static_cast<double>(rules.size());
  state.counters["excluded"] = static_cast<double>(excluded);
  // Counts every rule and path pair, including pairs the verdict test skipped. kIsRate divides
  // that count by the time and kInvert flips the result into seconds per pair. For example,
  // 1,000,000 × 100 pairs in 2 s gives 20 ns.
  state.counters["ns_per_rule"] =
      benchmark::Counter(static_cast<double>(state.iterations() * paths.size() * rules.size()),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
// Real time is the reported time; MeasureProcessCPUTime adds the CPU time of the whole process.
BENCHMARK(MatchPaths)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
