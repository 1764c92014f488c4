// Pooled zlib deflate and inflate states shared by the gzip, deflate and
// parallel gzip compressors.
#pragma once

#include <zlib.h>

#include <memory>
#include <string_view>

#include "common/error.h"
#include "common/gather.h"
#include "common/object_pool.h"

namespace tavro::compression {

// zlib's window bits for each stream shape.
inline constexpr int kGzipWindowBits = 15 + 16;
inline constexpr int kRawDeflateWindowBits = -15;

struct ZlibState {
  z_stream strm{};
  bool inflating = false;
  std::unique_ptr<unsigned char[]> piece;  // kOutputPieceSize bytes
  ~ZlibState();
};

// Deflate states for one level and window shape, reset with deflateReset.
std::unique_ptr<velmora::ObjectPool<ZlibState>> NewDeflatePool(int level, int window_bits);
// Inflate states for one window shape, reset with inflateReset.
std::unique_ptr<velmora::ObjectPool<ZlibState>> NewInflatePool(int window_bits);

// Deflates all of `input` with `state` and appends the stream to `output`.
velmora::Error DeflateAll(ZlibState& state, const velmora::gather::Bytes& input,
                          velmora::gather::WriteBuffer& output);

// Inflates `input` completely. With `multi_member` (gzip) further members
// may follow the first; any other trailing byte is corruption.
velmora::Error InflateAll(ZlibState& state, const velmora::gather::Bytes& input, bool multi_member,
                          velmora::gather::WriteBuffer& output);

}  // namespace tavro::compression
