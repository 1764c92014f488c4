// Error identities of the compression layer. Texts that carry a value (a
// header ID) are built with the kind's text as their first words.
#pragma once

#include "common/error.h"

namespace tavro::compression {

using velmora::ErrorKind;

// "unsupported compressor <id in lower-case hex>"
inline constexpr ErrorKind kUnsupportedCompressor{"unsupported compressor"};
// "invalid compression header, expected <id> but got <id>" (lower-case hex)
inline constexpr ErrorKind kInvalidHeader{"invalid compression header"};
inline constexpr ErrorKind kHeaderRead{"error reading compression header"};
inline constexpr ErrorKind kCompressionNotEnabled{"compression is not enabled for this repository"};
inline constexpr ErrorKind kLZ4NotSupported{
    "LZ4 compressor is not supported in recent versions of tavro, version v0.22.3 or older is "
    "needed to read legacy repositories that use the LZ4 compressor"};
// "compressor with HeaderID <id in lower-case hex> already registered" and
// "compressor with name \"<name>\" already registered": a programming error.
inline constexpr ErrorKind kDuplicateCompressor{"compressor already registered"};
inline constexpr ErrorKind kCompressionFailed{"compression error"};
inline constexpr ErrorKind kDecompressionFailed{"error decompressing"};
// Any malformed compressed stream, whatever the codec.
inline constexpr ErrorKind kCorrupt{"corrupt compressed data"};

}  // namespace tavro::compression
