// Compression throughput on 4 MiB of text, single thread: our zstd and gzip
// compressors against the same library called directly, and our S2 block
// encoder and decoder against libsnappy on the same buffer. Ends with the
// ratios.
#include <benchmark/benchmark.h>
#include <zlib.h>
#include <zstd.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "tavro/compression/registry.h"
#include "tavro/compression/s2_block.h"
#include "tavro/compression/test_data.h"

#if __has_include(<snappy.h>)
#include <snappy.h>
#include "ratio_reporter.h"
// Set only when <snappy.h> can be included, and the snappy and s2-on-snappy-block benchmarks below
// are compiled and registered only then.
#define HAVE_SNAPPY 1
#endif

namespace {

namespace tc = tavro::compression;
// 4 << 20 is 4,194,304 bytes. Every benchmark counts this many bytes per iteration, so throughputs
// are comparable whatever the compressed size.
constexpr size_t kSize = 4 << 20;

// The function-local static is generated once, on first call. main calls this before registering
// anything, so generation time never falls inside a timed loop.
const std::string& Buffer() {
  static const std::string b = tc::testing::Text(kSize);
  return b;
}

// Compressed form made once, for the decoders.
const std::string& Packed(const tc::Compressor& c) {
  // Keyed by the compressor object's address and never cleared, so each compressor compresses the
  // buffer at most once per process.
  static std::map<const tc::Compressor*, std::string> cache;
  auto it = cache.find(&c);
  // Compresses only on a miss; later calls for the same compressor return the stored string.
  if (it == cache.end()) it = cache.emplace(&c, CompressToString(c, Buffer()).value()).first;
  return it->second;
}

// Runs a registered compressor looked up by name. decode selects Decompress over the cached packed
// form instead of Compress over the plain buffer.
void Ours(benchmark::State& state, const char* name, bool decode) {
  auto c = tc::CompressorByName(name);
  // SkipWithError returns void, so this both marks the benchmark skipped and leaves the function,
  // for example for an unknown name.
  if (c.failed()) return state.SkipWithError(c.error().text().c_str());
  tc::gather::Bytes in = tc::gather::Bytes::FromView(decode ? Packed(**c) : Buffer());
  tc::gather::WriteBuffer out;
  for (auto _ : state) {
    // Empties the output each iteration, so every run writes from an empty buffer instead of
    // appending to the previous result.
    out.Reset();
    velmora::Error err = decode ? (*c)->Decompress(out, in, true) : (*c)->Compress(out, in);
    if (err.failed()) return state.SkipWithError(err.text().c_str());
  }
  // Counts uncompressed bytes in both directions, so decode speed is in plain bytes: for example
  // 100 iterations report 419,430,400 bytes.
  state.SetBytesProcessed(int64_t(state.iterations()) * kSize);
  // Compressed size over plain size: a 1 MiB packed form gives 0.25. In compress mode this may be
  // the first Packed call, but it runs after the timed loop.
  state.counters["ratio"] = double(Packed(**c).size()) / kSize;
}

// libzstd one-shot with a reused context into a preallocated buffer.
void RawZstd(benchmark::State& state, int level, bool decode) {
  // Both contexts are created once, whatever the mode, and reused by every iteration, so context
  // setup stays out of the loop.
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  ZSTD_DCtx* dctx = ZSTD_createDCtx();
  // compressBound is the worst-case size, so the one-shot compress always fits. The resize then
  // trims the string to the real frame length that decompression reads.
  std::string packed(ZSTD_compressBound(kSize), '\0');
  packed.resize(
      ZSTD_compressCCtx(cctx, packed.data(), packed.size(), Buffer().data(), kSize, level));
  // Decompression needs exactly kSize, which is known in advance; compression needs the worst-case
  // bound.
  std::string out(decode ? kSize : ZSTD_compressBound(kSize), '\0');
  for (auto _ : state) {
    size_t n = decode
                   ? ZSTD_decompressDCtx(dctx, out.data(), out.size(), packed.data(), packed.size())
                   : ZSTD_compressCCtx(cctx, out.data(), out.size(), Buffer().data(), kSize, level);
    benchmark::DoNotOptimize(n);
  }
  ZSTD_freeCCtx(cctx);
  ZSTD_freeDCtx(dctx);
  state.SetBytesProcessed(int64_t(state.iterations()) * kSize);
}

// zlib with one reused stream, the whole buffer in one call.
void RawGzip(benchmark::State& state, bool decode) {
  // d is the deflate stream and i the inflate stream; each is set up once and reset per use.
  z_stream d{}, i{};
  // Window bits 15 + 16 make zlib write a gzip wrapper instead of a zlib one, with memory level 8.
  deflateInit2(&d, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  inflateInit2(&i, 15 + 16);
  // The bound is taken from the initialised stream, so it includes the gzip header and trailer.
  std::string packed(deflateBound(&d, kSize), '\0');
  std::string plain(kSize, '\0');
  // Resets the stream, feeds the whole input in one Z_FINISH call and returns the bytes produced.
  // For example, a 4,200,000-byte target with 2,900,000 left in avail_out yields 1,300,000.
  auto run = [&](z_stream& s, bool inflating, const std::string& from, std::string& to) {
    // A stream that finished with Z_FINISH must be reset before it takes new input.
    inflating ? inflateReset(&s) : deflateReset(&s);
    s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(from.data()));
    s.avail_in = static_cast<uInt>(from.size());
    s.next_out = reinterpret_cast<Bytef*>(to.data());
    s.avail_out = static_cast<uInt>(to.size());
    inflating ? inflate(&s, Z_FINISH) : deflate(&s, Z_FINISH);
    return to.size() - s.avail_out;
  };
  // Trims packed to the exact gzip member that the decode loop inflates.
  packed.resize(run(d, false, Buffer(), packed));
  for (auto _ : state) {
    std::string& to = decode ? plain : packed;
    benchmark::DoNotOptimize(decode ? run(i, true, packed, plain) : run(d, false, Buffer(), to));
    // Compression writes into packed, which was trimmed at setup, so it is grown back to the full
    // bound after each run.
    if (!decode) packed.resize(deflateBound(&d, kSize));
  }
  deflateEnd(&d);
  inflateEnd(&i);
  state.SetBytesProcessed(int64_t(state.iterations()) * kSize);
}

// The block encoder and decoder called directly, without a stream or checksum. better picks the
// encoder's other mode.
void S2Block(benchmark::State& state, bool better, bool decode) {
  // The tables are allocated once and shared by every encode in the loop.
  auto tables = tc::s2::EncoderTables::New();
  std::string block(tc::s2::MaxEncodedLen(kSize), '\0');
  // Trimmed to the real encoded length; this block feeds both the decoder and the ratio.
  block.resize(tc::s2::EncodeBlock(Buffer(), block.data(), *tables, better));
  std::string out(decode ? kSize : tc::s2::MaxEncodedLen(kSize), '\0');
  for (auto _ : state) {
    if (decode) {
      velmora::Error err = tc::s2::DecodeBlock(block, out.data(), kSize);
      if (err.failed()) return state.SkipWithError(err.text().c_str());
    } else {
      benchmark::DoNotOptimize(tc::s2::EncodeBlock(Buffer(), out.data(), *tables, better));
    }
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kSize);
  state.counters["ratio"] = double(block.size()) / kSize;
}

#ifdef HAVE_SNAPPY
// Our decoder on libsnappy's block: both decoders on identical input.
void S2DecodeSnappyBlock(benchmark::State& state) {
  std::string block;
  snappy::Compress(Buffer().data(), kSize, &block);
  std::string out(kSize, '\0');
  for (auto _ : state) {
    velmora::Error err = tc::s2::DecodeBlock(block, out.data(), kSize);
    if (err.failed()) return state.SkipWithError(err.text().c_str());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kSize);
}

void Snappy(benchmark::State& state, bool decode) {
  // Worst-case size so RawCompress always fits; it reports the real length through n.
  std::string block(snappy::MaxCompressedLength(kSize), '\0');
  size_t n = 0;
  snappy::RawCompress(Buffer().data(), kSize, block.data(), &n);
  block.resize(n);
  std::string out(decode ? kSize : snappy::MaxCompressedLength(kSize), '\0');
  for (auto _ : state) {
    if (decode) {
      benchmark::DoNotOptimize(snappy::RawUncompress(block.data(), block.size(), out.data()));
    } else {
      snappy::RawCompress(Buffer().data(), kSize, out.data(), &n);
      benchmark::DoNotOptimize(n);
    }
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kSize);
  // Uses snappy's block from setup, so this ratio is comparable with s2-block's.
  state.counters["ratio"] = double(block.size()) / kSize;
}
#endif

}  // namespace

int main(int argc, char** argv) {
  // Generates the shared buffer before any benchmark runs.
  Buffer();
  auto reg = [](const std::string& name, auto fn, auto... args) {
    benchmark::RegisterBenchmark(name.c_str(), fn, args...)->Unit(benchmark::kMillisecond);
  };
  // The same names, prefixed "compress/" or "decompress/", are looked up again by the ratios
  // below, so a rename must change both places.
  for (bool decode : {false, true}) {
    std::string dir = decode ? "decompress/" : "compress/";
    reg(dir + "zstd", Ours, "zstd", decode);
    reg(dir + "raw-zstd-3", RawZstd, 3, decode);
    reg(dir + "zstd-fastest", Ours, "zstd-fastest", decode);
    reg(dir + "raw-zstd-1", RawZstd, 1, decode);
    reg(dir + "gzip", Ours, "gzip", decode);
    reg(dir + "raw-gzip", RawGzip, decode);
    reg(dir + "s2-default", Ours, "s2-default", decode);
    reg(dir + "s2-block", S2Block, false, decode);
    reg(dir + "s2-block-better", S2Block, true, decode);
#ifdef HAVE_SNAPPY
    reg(dir + "snappy", Snappy, decode);
    // Registered for the decode pass only, because it has no compress side.
    if (decode) reg(dir + "s2-on-snappy-block", S2DecodeSnappyBlock);
#endif
  }

  // Parses the benchmark flags, such as filters, after registration so that they apply to every
  // benchmark above.
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\nthroughput ratios (wrapper/raw should be >= 0.95, S2/snappy >= 0.80)\n");
  for (const char* dir : {"compress/", "decompress/"}) {
    std::string d = dir;
    // Each wrapper is paired with the raw call at its matching level: zstd with level 3 and
    // zstd-fastest with level 1.
    reporter.Ratio(d + "zstd wrapper / raw", d + "zstd", d + "raw-zstd-3");
    reporter.Ratio(d + "zstd-fastest wrapper / raw", d + "zstd-fastest", d + "raw-zstd-1");
    reporter.Ratio(d + "gzip wrapper / raw", d + "gzip", d + "raw-gzip");
    reporter.Ratio(d + "S2 block / snappy", d + "s2-block", d + "snappy");
    reporter.Ratio(d + "S2 on snappy's block / snappy", d + "s2-on-snappy-block", d + "snappy");
    // s2-default goes through the registry wrapper, so this compares the framed stream with
    // snappy's bare block.
    reporter.Ratio(d + "S2 stream (with CRC) / snappy", d + "s2-default", d + "snappy");
  }
  benchmark::Shutdown();
  return 0;
}
