// Whether and how a content is compressed before it is encrypted and packed.
#pragma once

#include "tavro/compression/compressor.h"

namespace tavro::compression {

struct CompressionRequest {
  HeaderID compressor = kNoCompression;  // what the caller asked for
  int index_version = 2;                 // of the repository
  bool has_prefix = false;               // the content ID carries a prefix letter
};

struct CompressionOutcome {
  HeaderID header_id = kNoCompression;  // what the index entry records
  // True when a compressor ran but its output was not strictly shorter, so
  // the plaintext is stored (counted as incompressible).
  bool not_compressible = false;
  // The bytes to encrypt: the start of `scratch`, or `plaintext` itself
  // when it is stored unchanged (no copy). Valid while both live unchanged.
  gather::Bytes stored;
};

// The bytes to encrypt (CompressionOutcome::stored): the compressed form
// (header and stream), written to `scratch`, when it is strictly shorter
// than `plaintext`; otherwise `plaintext` unchanged, without copying it.
// A longer form is never written out whole, so the scratch needs no room
// beyond the plaintext's length and kCompressIntoSlack: a caller can hand
// in the buffer that will hold the sealed plaintext when compression does
// not pay.
// REQUIRES: scratch.size() >= plaintext.Length() + kCompressIntoSlack.
// Errors: "compression is not enabled for this repository" (index version
// below 2, no prefix), "unsupported compressor <id in lower-case hex>", "compression error: ...".
Result<CompressionOutcome> CompressContent(const CompressionRequest& request,
                                           const gather::Bytes& plaintext, std::span<char> scratch);

}  // namespace tavro::compression
