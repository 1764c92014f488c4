/*
 * Computes CRC-32C from a 256-entry table built at compile time, or with the SSE4.2 crc32
 * instruction when built for x86-64 with GCC or Clang and the CPU reports support at run time.
 * Both paths invert the CRC on entry and exit, so calls chain: the CRC of a then b equals
 * Crc32c(b, nb, Crc32c(a, na)).
 */
#include "tavro/compression/crc32c.h"

#include <array>
#include <cstring>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <nmmintrin.h>
#define TAVRO_CRC32C_SSE42 1
#endif

namespace tavro::compression {
namespace {

constexpr uint32_t kPolynomial = 0x82f63b78u;  // reflected Castagnoli

// Entry i is the CRC of the single byte i, shifted out bit by bit, lowest first, with the
// reflected polynomial.
constexpr std::array<uint32_t, 256> MakeTable() {
  std::array<uint32_t, 256> t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ kPolynomial : c >> 1;
    t[i] = c;
  }
  return t;
}
constexpr std::array<uint32_t, 256> kTable = MakeTable();

uint32_t Crc32cPortable(const unsigned char* p, size_t n, uint32_t crc) {
  crc = ~crc;
  for (size_t i = 0; i < n; ++i) crc = kTable[(crc ^ p[i]) & 0xff] ^ (crc >> 8);
  return ~crc;
}

#ifdef TAVRO_CRC32C_SSE42
__attribute__((target("sse4.2"))) uint32_t Crc32cHardware(const unsigned char* p, size_t n,
                                                          uint32_t crc) {
  uint64_t c = ~crc;
  // Eight bytes per instruction, loaded with memcpy so any alignment works; the remaining 0 to 7
  // bytes go one at a time.
  for (; n >= 8; n -= 8, p += 8) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    c = _mm_crc32_u64(c, v);
  }
  uint32_t c32 = static_cast<uint32_t>(c);
  for (; n > 0; --n, ++p) c32 = _mm_crc32_u8(c32, *p);
  return ~c32;
}

bool HasSse42() {
  // Asked once; later calls reuse the static.
  static const bool has = __builtin_cpu_supports("sse4.2");
  return has;
}
#endif

}  // namespace

uint32_t Crc32c(const void* data, size_t n, uint32_t crc) {
  const auto* p = static_cast<const unsigned char*>(data);
#ifdef TAVRO_CRC32C_SSE42
  if (HasSse42()) return Crc32cHardware(p, n, crc);
#endif
  return Crc32cPortable(p, n, crc);
}

}  // namespace tavro::compression
