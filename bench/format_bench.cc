// Opening a repository is dominated by deriving the format encryption key
// from the password; these measure one derivation per algorithm, and the
// cheap work a refresh does instead (decrypting the configuration).
#include <benchmark/benchmark.h>

#include <string>

#include "tavro/format/constants.h"
#include "tavro/format/crypto.h"
#include "tavro/format/format_blob.h"
#include "tavro/format/initialize.h"

namespace {

using namespace tavro::format;

void BM_DeriveFormatEncryptionKey(benchmark::State& state, std::string_view algorithm) {
  const std::string salt(32, '\x5a');
  for (auto _ : state) {
    auto key = DeriveFormatEncryptionKey(algorithm, "a reasonably long password", salt);
    if (key.failed()) state.SkipWithError(key.error().text().c_str());
    benchmark::DoNotOptimize(key);
  }
}
BENCHMARK_CAPTURE(BM_DeriveFormatEncryptionKey, scrypt_65536_8_1, kScryptAlgorithm)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0)
    ->MeasureProcessCPUTime()
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_DeriveFormatEncryptionKey, pbkdf2_sha256_600000, kPbkdf2Algorithm)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0)
    ->MeasureProcessCPUTime()
    ->UseRealTime();

void BM_DecryptRepositoryConfig(benchmark::State& state) {
  auto fresh = ResolveNewRepositoryOptions({});
  const std::string key(32, '\x11');
  FormatBlob blob = fresh->blob;
  if (EncryptRepositoryConfig(blob, fresh->config, key).failed()) {
    state.SkipWithError("encryption failed");
    return;
  }
  for (auto _ : state) {
    auto config = DecryptRepositoryConfig(blob, key);
    benchmark::DoNotOptimize(config);
  }
}
BENCHMARK(BM_DecryptRepositoryConfig)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
