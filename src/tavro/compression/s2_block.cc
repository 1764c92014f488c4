#include "tavro/compression/s2_block.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#include "common/varint.h"
#include "tavro/compression/errors.h"

namespace tavro::compression::s2 {

static_assert(std::endian::native == std::endian::little,
              "the block codec loads little-endian words directly");

using velmora::Error;
using velmora::Result;

namespace {

constexpr int kShortTableBits = 14;
constexpr int kBetterShortTableBits = 16;
constexpr int kLongTableBits = 17;
constexpr size_t kFastFragmentSize = 64 << 10;
// The main loops stop this far from the end so word loads stay in bounds.
constexpr size_t kInputMargin = 16;
constexpr size_t kMinNonLiteralBlockSize = 1 + 1 + kInputMargin;
// EmitLiteral may store a whole 16-byte word for a short literal.
constexpr size_t kOutputSlack = 16;

inline uint32_t Load32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
inline uint64_t Load64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}
inline void Store16(uint8_t* p, uint16_t v) { std::memcpy(p, &v, 2); }
inline void Store32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }

inline uint32_t Hash4(uint32_t v, int shift) { return (v * 0x1e35a7bdu) >> shift; }
// Hash of the low 7 bytes, for long matches.
inline uint32_t Hash7(uint64_t v, int shift) {
  return static_cast<uint32_t>(((v << 8) * 0xcf1bbcdcb7a56463ull) >> shift);
}

int TableBits(size_t n, int max_bits) {
  int bits = 8;
  while (bits < max_bits && (size_t{1} << bits) < n) ++bits;
  return bits;
}

inline uint8_t* EmitLiteral(uint8_t* op, const uint8_t* lit, size_t len, bool allow_fast) {
  size_t n = len - 1;
  if (n < 60) {
    *op++ = static_cast<uint8_t>(n << 2);
    if (allow_fast && len <= 16) {
      std::memcpy(op, lit, 16);
      return op + len;
    }
  } else {
    int count = n < (1u << 8) ? 1 : n < (1u << 16) ? 2 : n < (1u << 24) ? 3 : 4;
    *op++ = static_cast<uint8_t>((59 + count) << 2);
    for (int i = 0; i < count; ++i) *op++ = static_cast<uint8_t>(n >> (8 * i));
  }
  std::memcpy(op, lit, len);
  return op + len;
}

// 4 <= len <= 64.
inline uint8_t* EmitCopyUpTo64(uint8_t* op, size_t offset, size_t len) {
  if (len < 12 && offset < 2048) {
    *op++ = static_cast<uint8_t>(1 | ((len - 4) << 2) | ((offset >> 8) << 5));
    *op++ = static_cast<uint8_t>(offset);
  } else if (offset < 65536) {
    *op++ = static_cast<uint8_t>(2 | ((len - 1) << 2));
    Store16(op, static_cast<uint16_t>(offset));
    op += 2;
  } else {
    *op++ = static_cast<uint8_t>(3 | ((len - 1) << 2));
    Store32(op, static_cast<uint32_t>(offset));
    op += 4;
  }
  return op;
}

// len >= 4; split so that no piece is shorter than 4.
inline uint8_t* EmitCopy(uint8_t* op, size_t offset, size_t len) {
  while (len >= 68) {
    op = EmitCopyUpTo64(op, offset, 64);
    len -= 64;
  }
  if (len > 64) {
    op = EmitCopyUpTo64(op, offset, 60);
    len -= 60;
  }
  return EmitCopyUpTo64(op, offset, len);
}

// How many bytes at `a` and `b` agree, not reading at or past `limit`
// (b > a, so b reaches the limit first).
inline size_t MatchLength(const uint8_t* a, const uint8_t* b, const uint8_t* limit) {
  size_t matched = 0;
  while (b + matched + 8 <= limit) {
    uint64_t x = Load64(a + matched) ^ Load64(b + matched);
    if (x) return matched + (std::countr_zero(x) >> 3);
    matched += 8;
  }
  while (b + matched < limit && a[matched] == b[matched]) ++matched;
  return matched;
}

// One hash table of 4-byte sequences, skipping ahead faster the longer no
// match is found. REQUIRES: n <= kFastFragmentSize, so positions fit 16 bits
// and the table fits the first-level cache.
uint8_t* EncodeFast(const uint8_t* base, size_t n, uint8_t* op, uint16_t* table) {
  const int bits = TableBits(n, kShortTableBits);
  const int shift = 32 - bits;
  std::memset(table, 0, sizeof(uint16_t) << bits);

  const uint8_t* end = base + n;
  const uint8_t* ip_limit = end - kInputMargin;
  const uint8_t* next_emit = base;
  const uint8_t* ip = base + 1;
  uint32_t next_hash = Hash4(Load32(ip), shift);

  for (;;) {
    uint32_t skip = 32;
    const uint8_t* next_ip = ip;
    const uint8_t* candidate;
    do {
      ip = next_ip;
      uint32_t h = next_hash;
      uint32_t step = skip >> 5;
      skip += step;
      next_ip = ip + step;
      if (next_ip > ip_limit) goto emit_remainder;
      next_hash = Hash4(Load32(next_ip), shift);
      candidate = base + table[h];
      table[h] = static_cast<uint16_t>(ip - base);
    } while (Load32(ip) != Load32(candidate));

    op = EmitLiteral(op, next_emit, ip - next_emit, true);

    uint64_t input_bytes;
    uint32_t candidate_bytes;
    do {
      const uint8_t* start = ip;
      size_t matched = 4 + MatchLength(candidate + 4, ip + 4, end);
      ip += matched;
      op = EmitCopy(op, start - candidate, matched);
      next_emit = ip;
      if (ip >= ip_limit) goto emit_remainder;
      input_bytes = Load64(ip - 1);
      table[Hash4(static_cast<uint32_t>(input_bytes), shift)] =
          static_cast<uint16_t>(ip - base - 1);
      uint32_t cur_hash = Hash4(static_cast<uint32_t>(input_bytes >> 8), shift);
      candidate = base + table[cur_hash];
      candidate_bytes = Load32(candidate);
      table[cur_hash] = static_cast<uint16_t>(ip - base);
    } while (static_cast<uint32_t>(input_bytes >> 8) == candidate_bytes);

    next_hash = Hash4(static_cast<uint32_t>(input_bytes >> 16), shift);
    ++ip;
  }

emit_remainder:
  if (next_emit < end) op = EmitLiteral(op, next_emit, end - next_emit, false);
  return op;
}

// A table of 7-byte sequences for long matches beside one of 4-byte
// sequences, backward extension of every match, and denser indexing.
uint8_t* EncodeBetter(const uint8_t* base, size_t n, uint8_t* op, uint32_t* short_table,
                      uint32_t* long_table) {
  const int sbits = TableBits(n, kBetterShortTableBits);
  const int lbits = TableBits(n, kLongTableBits);
  const int sshift = 32 - sbits;
  const int lshift = 64 - lbits;
  std::memset(short_table, 0, sizeof(uint32_t) << sbits);
  std::memset(long_table, 0, sizeof(uint32_t) << lbits);

  const uint8_t* end = base + n;
  const uint8_t* ip_limit = end - kInputMargin;
  const uint8_t* next_emit = base;
  const uint8_t* ip = base + 1;
  auto pos = [base](const uint8_t* p) { return static_cast<uint32_t>(p - base); };

  for (;;) {
    const uint8_t* candidate;
    for (;;) {
      if (ip > ip_limit) goto emit_remainder;
      uint64_t cv = Load64(ip);
      uint32_t hl = Hash7(cv, lshift);
      uint32_t hs = Hash4(static_cast<uint32_t>(cv), sshift);
      const uint8_t* cl = base + long_table[hl];
      const uint8_t* cs = base + short_table[hs];
      long_table[hl] = short_table[hs] = pos(ip);
      if (Load64(cl) == cv) {
        candidate = cl;
        break;
      }
      if (Load32(cs) == static_cast<uint32_t>(cv)) {
        // A long match one byte later beats a short one here.
        uint64_t cv1 = Load64(ip + 1);
        uint32_t h1 = Hash7(cv1, lshift);
        const uint8_t* c1 = base + long_table[h1];
        long_table[h1] = pos(ip + 1);
        if (Load64(c1) == cv1 && c1 <= ip) {
          candidate = c1;
          ++ip;
        } else {
          candidate = cs;
        }
        break;
      }
      ip += 1 + ((ip - next_emit) >> 7);
    }

    while (ip > next_emit && candidate > base && ip[-1] == candidate[-1]) {
      --ip;
      --candidate;
    }
    if (ip > next_emit) op = EmitLiteral(op, next_emit, ip - next_emit, true);

    const uint8_t* start = ip;
    size_t matched = 4 + MatchLength(candidate + 4, ip + 4, end);
    ip += matched;
    op = EmitCopy(op, start - candidate, matched);
    next_emit = ip;
    if (ip >= ip_limit) goto emit_remainder;

    // Index the start and the end of the match in both tables.
    const uint8_t* a = start + 1;
    const uint8_t* b = ip - 2;
    long_table[Hash7(Load64(a), lshift)] = pos(a);
    short_table[Hash4(Load32(a + 1), sshift)] = pos(a + 1);
    long_table[Hash7(Load64(b), lshift)] = pos(b);
    short_table[Hash4(Load32(b + 1), sshift)] = pos(b + 1);
  }

emit_remainder:
  if (next_emit < end) op = EmitLiteral(op, next_emit, end - next_emit, false);
  return op;
}

Error Corrupt(const char* what) {
  return Error::New(kCorrupt, std::string("s2: corrupt block: ") + what);
}

}  // namespace

size_t MaxEncodedLen(size_t n) { return 32 + n + n / 6 + kOutputSlack; }

std::unique_ptr<EncoderTables> EncoderTables::New() {
  auto t = std::make_unique<EncoderTables>();
  t->fast_table.reset(new (std::nothrow) uint16_t[size_t{1} << kShortTableBits]);
  t->short_table.reset(new (std::nothrow) uint32_t[size_t{1} << kBetterShortTableBits]);
  t->long_table.reset(new (std::nothrow) uint32_t[size_t{1} << kLongTableBits]);
  if (!t->fast_table || !t->short_table || !t->long_table) return nullptr;
  return t;
}

size_t EncodeBlock(std::string_view src, char* dst, EncoderTables& tables, bool better) {
  const auto* in = reinterpret_cast<const uint8_t*>(src.data());
  auto* out = reinterpret_cast<uint8_t*>(dst);
  uint8_t* op = velmora::PutVarint(out, src.size());
  if (src.size() < kMinNonLiteralBlockSize) {
    if (!src.empty()) op = EmitLiteral(op, in, src.size(), false);
  } else if (better) {
    op = EncodeBetter(in, src.size(), op, tables.short_table.get(), tables.long_table.get());
  } else {
    // Like Snappy, the fast mode matches within 64 KiB fragments: references
    // stay in cache for the encoder and for every later decoder.
    for (size_t pos = 0; pos < src.size(); pos += kFastFragmentSize) {
      size_t n = std::min(kFastFragmentSize, src.size() - pos);
      op = n < kMinNonLiteralBlockSize ? EmitLiteral(op, in + pos, n, false)
                                       : EncodeFast(in + pos, n, op, tables.fast_table.get());
    }
  }
  return static_cast<size_t>(op - out);
}

Result<size_t> DecodedLen(std::string_view block) {
  uint64_t v;
  size_t used =
      velmora::ReadVarint(reinterpret_cast<const uint8_t*>(block.data()), block.size(), &v);
  if (used == 0 || v > 0xffffffffu) return Corrupt("bad length");
  return static_cast<size_t>(v);
}

namespace {

// What a tag byte says about its element, for the decoder's fast loop.
struct TagEntry {
  uint8_t length;        // output bytes (literal up to 60, copy up to 64)
  uint8_t advance;       // input bytes of the element, tag included
  uint8_t extra;         // bytes after the tag holding the offset (copies)
  uint8_t slow;          // a literal whose length follows the tag
  uint16_t offset_high;  // high offset bits carried by a 1-byte-offset copy
};

constexpr std::array<TagEntry, 256> MakeTagTable() {
  std::array<TagEntry, 256> t{};
  for (int tag = 0; tag < 256; ++tag) {
    TagEntry& e = t[tag];
    switch (tag & 3) {
      case 0:
        if ((tag >> 2) >= 60) {
          e.slow = 1;
        } else {
          e.length = static_cast<uint8_t>((tag >> 2) + 1);
          e.advance = static_cast<uint8_t>(1 + e.length);
        }
        break;
      case 1:
        e.length = static_cast<uint8_t>(4 + ((tag >> 2) & 7));
        e.extra = 1;
        e.advance = 2;
        e.offset_high = static_cast<uint16_t>((tag >> 5) << 8);
        break;
      case 2:
        e.length = static_cast<uint8_t>((tag >> 2) + 1);
        e.extra = 2;
        e.advance = 3;
        break;
      default:
        e.length = static_cast<uint8_t>((tag >> 2) + 1);
        e.extra = 4;
        e.advance = 5;
        break;
    }
  }
  return t;
}
constexpr std::array<TagEntry, 256> kTagTable = MakeTagTable();
constexpr uint32_t kExtraMask[5] = {0, 0xff, 0xffff, 0xffffff, 0xffffffff};

inline void Move16(uint8_t* op, const uint8_t* from) {
  uint8_t word[16];
  std::memcpy(word, from, 16);
  std::memcpy(op, word, 16);
}

// Moves 64 bytes in 16-byte steps; correct for overlapping copies whose
// source starts at least 16 bytes before the destination.
inline void Move64(uint8_t* op, const uint8_t* from) {
  for (int i = 0; i < 64; i += 16) {
    uint8_t word[16];
    std::memcpy(word, from + i, 16);
    std::memcpy(op + i, word, 16);
  }
}

}  // namespace

Error DecodeBlock(std::string_view block, char* dst_chars, size_t dst_len) {
  const auto* src = reinterpret_cast<const uint8_t*>(block.data());
  const size_t src_len = block.size();
  auto* dst = reinterpret_cast<uint8_t*>(dst_chars);
  uint64_t stated;
  size_t s = velmora::ReadVarint(src, src_len, &stated);
  if (s == 0 || stated != dst_len) return Corrupt("bad length");

  size_t d = 0;
  size_t offset = 0;  // 0: no copy yet, so no offset to repeat
  while (s < src_len) {
    // Fast loop, far from both ends: short literals and copies reaching back
    // at least 16 bytes, decoded by table with a fixed 64-byte move whose
    // excess later output overwrites. Anything else takes one trip through
    // the checked path below.
    while (src_len - s >= 72 && dst_len - d >= 72) {
      const uint8_t tag = src[s];
      const TagEntry e = kTagTable[tag];
      const size_t copy_offset = e.offset_high + (Load32(src + s + 1) & kExtraMask[e.extra]);
      const bool literal = (tag & 3) == 0;
      const bool plain_copy = (copy_offset >= 16) & (copy_offset <= d);
      if (e.slow | !(literal | plain_copy)) break;
      const uint8_t* from = literal ? src + s + 1 : dst + d - copy_offset;
      offset = literal ? offset : copy_offset;
      // Most elements are short: one word, the rest only when needed.
      Move16(dst + d, from);
      if (e.length > 16) Move64(dst + d, from);
      // The next tag's position from the tag alone, off the table's latency:
      // literals span 2 + tag>>2 bytes, copies 2, 3 or 5.
      const size_t type = tag & 3;
      s += literal ? (tag >> 2) + 2 : type + 1 + (type >> 1 & type);
      d += e.length;
    }
    if (s >= src_len) break;

    const uint8_t tag = src[s];
    size_t length;
    switch (tag & 3) {
      case 0: {
        size_t x = tag >> 2;
        if (x < 60) {
          ++s;
          length = x + 1;
        } else {
          size_t count = x - 59;
          if (src_len - s < 1 + count) return Corrupt("truncated literal length");
          uint64_t v = 0;
          for (size_t i = 0; i < count; ++i) v |= static_cast<uint64_t>(src[s + 1 + i]) << (8 * i);
          length = static_cast<size_t>(v) + 1;
          s += 1 + count;
        }
        if (length > dst_len - d || length > src_len - s) return Corrupt("literal out of range");
        std::memcpy(dst + d, src + s, length);
        d += length;
        s += length;
        continue;
      }
      case 1: {
        if (src_len - s < 2) return Corrupt("truncated copy");
        length = (tag >> 2) & 7;
        size_t new_offset = (static_cast<size_t>(tag & 0xe0) << 3) | src[s + 1];
        s += 2;
        if (new_offset != 0) {
          offset = new_offset;
        } else if (length == 5) {
          // A repeat of the previous offset with a wider length code.
          if (src_len - s < 1) return Corrupt("truncated repeat");
          length = static_cast<size_t>(src[s]) + 4;
          s += 1;
        } else if (length == 6) {
          if (src_len - s < 2) return Corrupt("truncated repeat");
          length = (static_cast<size_t>(src[s]) | static_cast<size_t>(src[s + 1]) << 8) + 256;
          s += 2;
        } else if (length == 7) {
          if (src_len - s < 3) return Corrupt("truncated repeat");
          length = (static_cast<size_t>(src[s]) | static_cast<size_t>(src[s + 1]) << 8 |
                    static_cast<size_t>(src[s + 2]) << 16) +
                   65536;
          s += 3;
        }
        length += 4;
        break;
      }
      case 2:
        if (src_len - s < 3) return Corrupt("truncated copy");
        length = (tag >> 2) + 1;
        offset = static_cast<size_t>(src[s + 1]) | static_cast<size_t>(src[s + 2]) << 8;
        s += 3;
        break;
      default:
        if (src_len - s < 5) return Corrupt("truncated copy");
        length = (tag >> 2) + 1;
        offset = Load32(src + s + 1);
        s += 5;
        break;
    }

    if (offset == 0 || offset > d || length > dst_len - d) return Corrupt("copy out of range");
    uint8_t* op = dst + d;
    const uint8_t* from = op - offset;
    const size_t room = dst_len - d;
    d += length;
    if (length <= 64 && room >= 64 && offset >= 16) {
      Move64(op, from);
      continue;
    }
    if (room >= length + 16) {
      // Short offsets first widen the pattern until a word no longer
      // overlaps its source; then whole words, overrunning by up to 15
      // bytes that later output overwrites.
      while (static_cast<size_t>(op - from) < 8) {
        uint64_t v = Load64(from);
        std::memcpy(op, &v, 8);
        size_t step = static_cast<size_t>(op - from);
        op += step;
        if (length <= step) goto copied;
        length -= step;
      }
      for (;;) {
        uint64_t v = Load64(from);
        std::memcpy(op, &v, 8);
        uint64_t w = Load64(from + 8);
        std::memcpy(op + 8, &w, 8);
        if (length <= 16) break;
        from += 16;
        op += 16;
        length -= 16;
      }
    } else {
      for (size_t i = 0; i < length; ++i) op[i] = from[i];
    }
  copied:;
  }
  if (d != dst_len) return Corrupt("short output");
  return Error();
}

}  // namespace tavro::compression::s2
