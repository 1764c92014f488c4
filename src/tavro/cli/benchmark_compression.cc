// tavro benchmark compression: every registered compressor on a built-in
// mixed sample, with its compression speed and the size it reaches.
#include <cstdio>
#include <string>
#include <vector>

#include "common/gather.h"
#include "common/strings.h"
#include "tavro/cli/benchmark.h"
#include "tavro/compression/errors.h"
#include "tavro/compression/registry.h"

namespace tavro::cli {

using velmora::Error;

namespace {

// What a backup holds, roughly: half prose-like text, a quarter of bytes
// that do not compress (media, archives), a quarter of long runs (sparse
// and zero-filled files). Deterministic, so runs can be compared.
std::string MixedSample(size_t size) {
  static const char* const kWords[] = {"backup", "the",   "of",     "snapshot", "file",
                                       "and",    "yedek", "dosya",  "klasör",   "index",
                                       "pack",   "to",    "policy", "2026",     "content"};
  std::string s;
  s.reserve(size);
  uint64_t x = 0x9E3779B97F4A7C15ull;
  auto next = [&x] {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    return x;
  };
  while (s.size() < size / 2) {
    uint64_t r = next();
    s += kWords[(r % 15) * ((r >> 20) % 15) / 15];
    s += (r >> 60) == 0 ? ".\n" : " ";
  }
  while (s.size() < size / 2 + size / 4) s += static_cast<char>(next());
  s.resize(size, '\0');
  return s;
}

}  // namespace

std::vector<BenchmarkRow> BenchmarkCompression(const BenchmarkOptions& options, Error* err) {
  const std::string data = MixedSample(options.size);
  const velmora::gather::Bytes input = velmora::gather::Bytes::FromView(data);
  std::vector<BenchmarkRow> rows;
  for (const compression::Compressor* c : compression::Compressors().All()) {
    velmora::gather::WriteBuffer probe;
    Error first = c->Compress(probe, input);
    if (first.Is(compression::kLZ4NotSupported)) {
      rows.push_back({c->name(), 0, "", "not supported"});
      continue;
    }
    if (first.failed()) {
      *err = first.Wrap(c->name());
      return rows;
    }
    std::vector<velmora::gather::WriteBuffer> out(options.threads);
    auto speed = MeasureThroughput(options, [&](int thread) {
      out[thread].Reset();
      return c->Compress(out[thread], input);
    });
    if (speed.failed()) {
      *err = speed.error().Wrap(c->name());
      return rows;
    }
    char ratio[48];
    std::snprintf(ratio, sizeof ratio, "ratio %.3f",
                  data.empty() ? 1.0 : double(probe.Length()) / double(data.size()));
    rows.push_back({c->name(), *speed, ratio, ""});
  }
  return rows;
}

}  // namespace tavro::cli
