// Small helpers shared by the codec implementations.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "common/gather.h"

namespace tavro::compression {

// Size of the scratch buffer through which streaming decoders hand output to
// a WriteBuffer; small enough to stay in cache.
inline constexpr size_t kOutputPieceSize = 128 << 10;

// The bytes of `in` as one view: the single chunk itself when there is one,
// otherwise a copy in `scratch`.
inline std::string_view Flatten(const velmora::gather::Bytes& in, std::string& scratch) {
  const auto& chunks = in.Chunks();
  if (chunks.empty()) return {};
  if (chunks.size() == 1) return chunks.front();
  scratch.clear();
  in.AppendTo(&scratch);
  return scratch;
}

}  // namespace tavro::compression
