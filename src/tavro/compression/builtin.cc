#include "tavro/compression/builtin.h"

#include <zlib.h>

namespace tavro::compression {

// zstd speed tiers as libzstd levels. Level 1 is libzstd's fastest
// general-purpose level and 3 its default; 7 gives clearly better ratios at
// about twice the default's time; 11 is where further levels stop paying for
// a backup (each step above costs far more time for a percent or two).
inline constexpr int kZstdFastest = 1;
inline constexpr int kZstdDefault = 3;
inline constexpr int kZstdBetter = 7;
inline constexpr int kZstdBest = 11;

Error RegisterBuiltinCompressors(Registry& r) {
  std::unique_ptr<Compressor> all[] = {
      NewZlibCompressor(0x1000, "gzip", ZlibStream::kGzip, Z_DEFAULT_COMPRESSION),
      NewZlibCompressor(0x1001, "gzip-best-speed", ZlibStream::kGzip, Z_BEST_SPEED),
      NewZlibCompressor(0x1002, "gzip-best-compression", ZlibStream::kGzip, Z_BEST_COMPRESSION),
      NewZstdCompressor(0x1100, "zstd", kZstdDefault),
      NewZstdCompressor(0x1101, "zstd-fastest", kZstdFastest),
      NewZstdCompressor(0x1102, "zstd-better-compression", kZstdBetter),
      NewZstdCompressor(0x1103, "zstd-best-compression", kZstdBest),
      NewS2Compressor(0x1200, "s2-default", {.better = false, .concurrency = 1}),
      NewS2Compressor(0x1201, "s2-better", {.better = true, .concurrency = 1}),
      NewS2Compressor(0x1202, "s2-parallel-4", {.better = false, .concurrency = 4}),
      NewS2Compressor(0x1203, "s2-parallel-8", {.better = false, .concurrency = 8}),
      NewParallelGzipCompressor(0x1300, "pgzip", Z_DEFAULT_COMPRESSION),
      NewParallelGzipCompressor(0x1301, "pgzip-best-speed", Z_BEST_SPEED),
      NewParallelGzipCompressor(0x1302, "pgzip-best-compression", Z_BEST_COMPRESSION),
      NewUnsupportedLZ4Compressor(0x1400, "lz4"),
      NewZlibCompressor(0x1500, "deflate-default", ZlibStream::kRawDeflate, Z_DEFAULT_COMPRESSION),
      NewZlibCompressor(0x1501, "deflate-best-speed", ZlibStream::kRawDeflate, Z_BEST_SPEED),
      NewZlibCompressor(0x1502, "deflate-best-compression", ZlibStream::kRawDeflate,
                        Z_BEST_COMPRESSION),
  };
  for (auto& c : all) RETURN_IF_ERROR(r.Register(std::move(c)));
  return Error();
}

}  // namespace tavro::compression
