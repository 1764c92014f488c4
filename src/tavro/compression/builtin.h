// Constructors of the built-in compressors and the table that registers them.
#pragma once

#include <memory>
#include <string>

#include "tavro/compression/compressor.h"
#include "tavro/compression/registry.h"

namespace tavro::compression {

enum class ZlibStream { kGzip, kRawDeflate };

// gzip or raw deflate through zlib at `level` (-1 for zlib's default).
std::unique_ptr<Compressor> NewZlibCompressor(HeaderID id, std::string name, ZlibStream stream,
                                              int level);
// One standard gzip stream whose deflate data is produced in parallel blocks.
std::unique_ptr<Compressor> NewParallelGzipCompressor(HeaderID id, std::string name, int level);
// A zstd frame at the given libzstd level.
std::unique_ptr<Compressor> NewZstdCompressor(HeaderID id, std::string name, int zstd_level);

struct S2Options {
  bool better = false;  // spend more time looking for longer matches
  int concurrency = 1;  // blocks compressed at once
};
std::unique_ptr<Compressor> NewS2Compressor(HeaderID id, std::string name, S2Options options);

// Recognised so that its header is understood, but every call fails with
// kLZ4NotSupported.
std::unique_ptr<Compressor> NewUnsupportedLZ4Compressor(HeaderID id, std::string name);

// Registers every compressor of the system under its fixed header ID and name.
Error RegisterBuiltinCompressors(Registry& registry);

}  // namespace tavro::compression
