// Unsigned varints: 7 bits per byte, least significant group first, the top
// bit set on every byte but the last; at most 10 bytes for 64 bits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace velmora {

// Writes `v` at `p` (room for 10 bytes); returns the end.
inline uint8_t* PutVarint(uint8_t* p, uint64_t v) {
  while (v >= 0x80) {
    *p++ = static_cast<uint8_t>(v | 0x80);
    v >>= 7;
  }
  *p++ = static_cast<uint8_t>(v);
  return p;
}

inline void AppendVarint(std::string* out, uint64_t v) {
  uint8_t buf[10];
  out->append(reinterpret_cast<const char*>(buf), PutVarint(buf, v) - buf);
}

// Reads the varint at the start of p[0, n); returns its length, or 0 when it
// is cut short or does not fit 64 bits.
inline size_t ReadVarint(const uint8_t* p, size_t n, uint64_t* value) {
  uint64_t v = 0;
  for (size_t i = 0; i < n && i < 10; ++i) {
    v |= static_cast<uint64_t>(p[i] & 0x7f) << (7 * i);
    if (p[i] < 0x80) {
      if (i == 9 && p[i] > 1) return 0;
      *value = v;
      return i + 1;
    }
  }
  return 0;
}

// As ReadVarint, from the front of `*in`, which moves past it.
inline bool ConsumeVarint(std::string_view* in, uint64_t* value) {
  size_t used = ReadVarint(reinterpret_cast<const uint8_t*>(in->data()), in->size(), value);
  if (used == 0) return false;
  in->remove_prefix(used);
  return true;
}

}  // namespace velmora
