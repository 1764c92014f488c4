// CRC-32C (Castagnoli), as the S2 stream format checks each chunk.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tavro::compression {

// The CRC-32C of `n` bytes, continuing from `crc` (0 to start).
uint32_t Crc32c(const void* data, size_t n, uint32_t crc = 0);

// The stream format stores CRCs rotated and offset, so that a CRC of data
// that itself contains CRCs does not degenerate.
inline uint32_t MaskCrc32c(uint32_t crc) { return ((crc >> 15) | (crc << 17)) + 0xa282ead8u; }

}  // namespace tavro::compression
