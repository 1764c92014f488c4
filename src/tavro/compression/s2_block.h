// The S2 block format: a varint of the decoded length, then elements.
//
//   tag & 3 == 0  literal: length-1 in tag>>2 (0..59), or in the next 1-4
//                 bytes (little endian) when tag>>2 is 60..63
//   tag & 3 == 1  copy, 11-bit offset (3 high bits in tag>>5, low byte next),
//                 length 4..11 in (tag>>2)&7. Offset 0 means "repeat the
//                 previous offset"; its length code 0..4 is 4..8, 5 adds the
//                 next byte to 8, 6 the next 2 bytes to 260, 7 the next 3
//                 bytes to 65540. A block's first copy cannot repeat.
//   tag & 3 == 2  copy, length 1..64 in tag>>2, 16-bit little-endian offset
//   tag & 3 == 3  copy, length 1..64 in tag>>2, 32-bit little-endian offset
//
// Without repeats this is exactly the Snappy block format. The encoder here
// writes only that subset; the decoder reads all of it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "common/error.h"
#include "common/result.h"

namespace tavro::compression::s2 {

// The most bytes EncodeBlock can write for `n` input bytes.
size_t MaxEncodedLen(size_t n);

// Hash tables of the encoder, reused between blocks (one per thread).
struct EncoderTables {
  std::unique_ptr<uint16_t[]> fast_table;   // default mode, within 64 KiB fragments
  std::unique_ptr<uint32_t[]> short_table;  // better mode: 4-byte sequences
  std::unique_ptr<uint32_t[]> long_table;   // better mode: 7-byte sequences
  static std::unique_ptr<EncoderTables> New();
};

// Encodes `src` (at most 2^32-1 bytes) into `dst`, which must have room for
// MaxEncodedLen(src.size()) bytes. `better` searches harder for matches.
// Returns the encoded length.
size_t EncodeBlock(std::string_view src, char* dst, EncoderTables& tables, bool better);

// The decoded length stated by a block, or kCorrupt.
velmora::Result<size_t> DecodedLen(std::string_view block);

// Decodes `block` into exactly `dst_len` bytes at `dst` (dst_len must be
// DecodedLen(block)). Any malformed element, out-of-range copy or length
// mismatch returns kCorrupt; nothing is read or written out of bounds.
velmora::Error DecodeBlock(std::string_view block, char* dst, size_t dst_len);

}  // namespace tavro::compression::s2
