// Splitters decide where a byte stream is cut into chunks. Content-defined
// splitters cut where a rolling hash of the last 64 bytes matches a mask, so
// an insertion moves only the cuts near it; fixed splitters cut every N
// bytes. Every splitter is known by a name; the cut positions of a name
// never change between builds, or stored chunks would stop deduplicating.
//
// A splitter serves one stream at a time and is not thread-safe; the
// registry and the pools behind it are.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace tavro::splitter {

using velmora::Error;
using velmora::Result;

// The splitter of repositories created with default options.
inline constexpr std::string_view kDefaultAlgorithm = "DYNAMIC-4M-BUZHASH";
// What an empty splitter name in a repository format stands for.
inline constexpr std::string_view kLegacyAlgorithm = "FIXED";

// Bytes of the rolling-hash window of the content-defined splitters.
inline constexpr int kWindowSize = 64;

class Splitter {
 public:
  virtual ~Splitter() = default;

  // How many leading bytes of `data` complete the current chunk (the cut
  // falls right after them), or -1 when every byte belongs to the current
  // chunk. After a cut the caller passes the rest of its data again.
  // Feeding a stream in one piece or in pieces of any sizes gives the same
  // cuts.
  virtual int64_t NextSplitPoint(std::string_view data) = 0;

  // The largest chunk this splitter produces.
  virtual int64_t MaxSegmentSize() const = 0;

  // Back to the state of a new splitter.
  virtual void Reset() = 0;

  // Releases the splitter: a recycled one is reset and returns to its pool.
  // Nothing but destruction may follow.
  virtual void Close() {}
};

using SplitterPtr = std::unique_ptr<Splitter>;
// Returns a fresh or recycled splitter, ready for a new stream.
using Factory = std::function<SplitterPtr()>;

// The factory registered under `name` (exact, case-sensitive), or null.
const Factory* FindFactory(std::string_view name);
// As FindFactory; an unknown name fails with kUnsupportedSplitter
// ("unsupported splitter \"<name>\"").
Result<Factory> GetFactory(std::string_view name);
// Every registered name, sorted.
std::vector<std::string> SupportedAlgorithms();

// Splitters outside the registry, for tests and benchmarks: a fixed one and
// the two rolling-hash families with an explicit mask and size bounds.
SplitterPtr NewFixed(int64_t chunk_length);
SplitterPtr NewBuzHash32(uint32_t mask, int64_t min_size, int64_t max_size);
SplitterPtr NewRabinKarp64(uint64_t mask, int64_t min_size, int64_t max_size);

// The fixed parameters of the rolling hashes (part of the repository
// format): the BuzHash table and the Rabin-Karp polynomial (bit i is the
// coefficient of x^i), both drawn from std::mt19937_64 seeded with 1.
const std::array<uint32_t, 256>& BuzHashTable();
uint64_t RabinKarpPolynomial();

}  // namespace tavro::splitter
