// "REED-SOLOMON-CRC32": Reed-Solomon erasure coding (ISA-L, Cauchy matrix
// over GF(2^8)) where each shard carries a CRC-32, so a damaged shard is
// known and rebuilt from the others.
//
// Encoded layout (integers big-endian; CRC-32 is the IEEE/zlib one):
//
//   header (16 bytes), written twice so that one damaged copy is survivable:
//     u32 input length L | u16 data shards k | u16 parity shards m |
//     u32 shard size S   | u32 CRC-32 of the 12 bytes before it
//   then k + m shards, each: u32 CRC-32 of its bytes | S bytes
//
// The data shards are the input followed by zeros up to k * S bytes.
// k = ceil(L / 4096) clamped to 1..64, S = max(1, ceil(L / k)),
// m = max(1, ceil(k * overhead% / 100)). Any m damaged shards are rebuilt.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "common/result.h"
#include "tavro/encryption/encryptor.h"

namespace tavro::ecc {

using velmora::Error;
using velmora::Result;

inline constexpr std::string_view kReedSolomonCrc32 = "REED-SOLOMON-CRC32";

// Length of the encoded form of `input_length` bytes; `overhead_percent`
// is clamped to 1..100 here and below.
size_t EncodedLength(size_t input_length, int overhead_percent);

// Writes the encoded form of `input` into `out`, which must be exactly
// EncodedLength(input.size(), overhead_percent) bytes.
Error EncodeTo(std::string_view input, int overhead_percent, std::span<uint8_t> out);

// As EncodeTo, appending to `*output`.
Error Encode(std::string_view input, int overhead_percent, std::string* output);

// Appends the decoded input to `*output`, rebuilding damaged shards. Fails
// with kEccCorrupt or kTooManyDamagedShards; `*output` is then unchanged.
Error Decode(std::string_view encoded, std::string* output);

// Wraps `inner` so that its output is encoded and stored bytes are decoded
// before decryption. With an empty `algorithm` or a percent of 0 or less it
// returns `inner` itself. Fails with "unknown ecc algorithm: <name>".
Result<std::unique_ptr<encryption::Encryptor>> WrapEncryptor(
    std::unique_ptr<encryption::Encryptor> inner, std::string_view algorithm, int overhead_percent);

}  // namespace tavro::ecc
