// A compressor turns a content into its 4-byte big-endian header ID followed
// by the codec's own stream, and back.
//
//   +----------------+---------------------------+
//   | header ID (BE) | stream of the named codec |
//   +----------------+---------------------------+
//
// Header ID 0 is never a compressor: it marks data stored as it is.
// Every compressor is immutable after construction and safe to call from many
// threads at once; per-call codec state comes from pools inside it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/gather.h"
#include "common/result.h"

namespace tavro::compression {

using velmora::Error;
using velmora::Result;
namespace gather = velmora::gather;

using HeaderID = uint32_t;
inline constexpr HeaderID kNoCompression = 0;
inline constexpr size_t kHeaderSize = 4;
// Room past a result that CompressInto may need to produce it.
inline constexpr size_t kCompressIntoSlack = 32;

// Lower-case hexadecimal without prefix, as header IDs appear in messages.
std::string HeaderIDText(HeaderID id);

class Compressor {
 public:
  virtual ~Compressor() = default;
  Compressor(const Compressor&) = delete;
  Compressor& operator=(const Compressor&) = delete;

  HeaderID header_id() const { return id_; }
  const std::string& name() const { return name_; }

  // Appends the header and the compressed stream of `input` to `output`.
  // On failure `output` may hold a partial result.
  Error Compress(gather::WriteBuffer& output, const gather::Bytes& input) const;

  // Writes the header and the compressed stream of `input` into `out` and
  // returns their length, or nullopt when they do not fit in it: a caller
  // that only wants a result shorter than some length offers that room and
  // needs no buffer for a longer one. Codecs may need a little working room
  // past the end of their result, so room of exactly the result's length
  // can give nullopt. kCompressIntoSlack covers the codecs here (zstd took
  // at most 5 bytes over thousands of inputs); were it ever short, a caller
  // deciding by length would store a content uncompressed, never wrongly.
  Result<std::optional<size_t>> CompressInto(std::span<char> out, const gather::Bytes& input) const;

  // Appends the decompressed bytes to `output`. With `with_header` the input
  // starts with this compressor's header, which is checked; without it the
  // input is the bare stream. Malformed input returns an error of kCorrupt.
  Error Decompress(gather::WriteBuffer& output, const gather::Bytes& input, bool with_header) const;

 protected:
  Compressor(HeaderID id, std::string name) : id_(id), name_(std::move(name)) {}

  // The codec's stream alone.
  virtual Error Encode(gather::WriteBuffer& output, const gather::Bytes& input) const = 0;
  virtual Error Decode(gather::WriteBuffer& output, const gather::Bytes& stream) const = 0;
  // The stream alone into `out`; nullopt when it does not fit. By default
  // encodes into a buffer and copies; codecs that can stop at the end of
  // `out` override it.
  virtual Result<std::optional<size_t>> EncodeInto(std::span<char> out,
                                                   const gather::Bytes& input) const;

 private:
  // The 4-byte big-endian header ID at `to`.
  void WriteHeader(char* to) const;

  HeaderID id_;
  std::string name_;
};

// Reads the 4-byte header ID at the start of `input`.
Result<HeaderID> ReadHeaderID(const gather::Bytes& input);

// Contiguous convenience forms for callers that hold plain strings.
Result<std::string> CompressToString(const Compressor& c, std::string_view input);
Result<std::string> DecompressToString(const Compressor& c, std::string_view input,
                                       bool with_header);

}  // namespace tavro::compression
