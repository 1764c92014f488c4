#include "tavro/hashing/blake3.h"

#include <algorithm>
#include <array>
#include <cstring>

// Instantiations for wider vectors exist only inside functions compiled for
// those instruction sets and always inline there, so GCC's note about the
// vector-passing ABI does not apply.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wpsabi"
#endif

namespace tavro::hashing {
namespace {

constexpr size_t kBlockLength = 64;
constexpr size_t kChunkLength = 1024;

constexpr uint8_t kChunkStart = 1 << 0;
constexpr uint8_t kChunkEnd = 1 << 1;
constexpr uint8_t kParent = 1 << 2;
constexpr uint8_t kRoot = 1 << 3;
constexpr uint8_t kKeyedHash = 1 << 4;
constexpr uint8_t kDeriveKeyContext = 1 << 5;
constexpr uint8_t kDeriveKeyMaterial = 1 << 6;

constexpr uint32_t kIV[8] = {0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
                             0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};

// Message word order of each of the seven rounds: round r+1 reads the words
// of round r through the fixed permutation.
constexpr std::array<std::array<uint8_t, 16>, 7> MakeSchedule() {
  constexpr uint8_t kPermutation[16] = {2, 6, 3, 10, 7, 0, 4, 13, 1, 11, 12, 5, 9, 14, 15, 8};
  std::array<std::array<uint8_t, 16>, 7> s{};
  for (uint8_t i = 0; i < 16; ++i) s[0][i] = i;
  for (int r = 1; r < 7; ++r) {
    for (int i = 0; i < 16; ++i) s[r][i] = s[r - 1][kPermutation[i]];
  }
  return s;
}
constexpr auto kSchedule = MakeSchedule();

inline uint32_t Load32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}
inline void Store32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}
inline void LoadWords(const uint8_t* p, uint32_t* words, size_t n) {
  for (size_t i = 0; i < n; ++i) words[i] = Load32(p + 4 * i);
}

// The mixing function and round work on scalars and on vectors of lanes
// alike; they must inline into each instruction-set variant.
#if defined(__GNUC__) || defined(__clang__)
#define TAVRO_INLINE __attribute__((always_inline)) inline
#else
#define TAVRO_INLINE inline
#endif
template <typename W>
TAVRO_INLINE W Rotr(W w, int c) {
  return (w >> c) | (w << (32 - c));
}

// Rotations by 16 and 8 are byte moves; for eight lanes (AVX2) they are
// done as one byte shuffle instead of two shifts and an or.
template <typename W>
TAVRO_INLINE W Rotr16(W w) {
  return Rotr<W>(w, 16);
}
template <typename W>
TAVRO_INLINE W Rotr8(W w) {
  return Rotr<W>(w, 8);
}

template <typename W>
TAVRO_INLINE void G(W* v, int a, int b, int c, int d, W x, W y) {
  v[a] = v[a] + v[b] + x;
  v[d] = Rotr16<W>(v[d] ^ v[a]);
  v[c] = v[c] + v[d];
  v[b] = Rotr<W>(v[b] ^ v[c], 12);
  v[a] = v[a] + v[b] + y;
  v[d] = Rotr8<W>(v[d] ^ v[a]);
  v[c] = v[c] + v[d];
  v[b] = Rotr<W>(v[b] ^ v[c], 7);
}

template <typename W>
TAVRO_INLINE void Rounds(W* v, const W* m) {
#pragma GCC unroll 7
  for (int r = 0; r < 7; ++r) {
    const auto& s = kSchedule[r];
    G<W>(v, 0, 4, 8, 12, m[s[0]], m[s[1]]);
    G<W>(v, 1, 5, 9, 13, m[s[2]], m[s[3]]);
    G<W>(v, 2, 6, 10, 14, m[s[4]], m[s[5]]);
    G<W>(v, 3, 7, 11, 15, m[s[6]], m[s[7]]);
    G<W>(v, 0, 5, 10, 15, m[s[8]], m[s[9]]);
    G<W>(v, 1, 6, 11, 12, m[s[10]], m[s[11]]);
    G<W>(v, 2, 7, 8, 13, m[s[12]], m[s[13]]);
    G<W>(v, 3, 4, 9, 14, m[s[14]], m[s[15]]);
  }
}

// Runs the compression function; `state` receives all 16 words before the
// final feed-forward of the chaining value.
inline void CompressRaw(uint32_t v[16], const uint32_t cv[8], const uint32_t m[16],
                        uint64_t counter, uint32_t block_length, uint8_t flags) {
  for (int i = 0; i < 8; ++i) v[i] = cv[i];
  for (int i = 0; i < 4; ++i) v[8 + i] = kIV[i];
  v[12] = static_cast<uint32_t>(counter);
  v[13] = static_cast<uint32_t>(counter >> 32);
  v[14] = block_length;
  v[15] = flags;
  Rounds<uint32_t>(v, m);
}

// Updates `cv` in place to the chaining value of one block.
inline void CompressInPlace(uint32_t cv[8], const uint8_t block[kBlockLength],
                            uint32_t block_length, uint64_t counter, uint8_t flags) {
  uint32_t m[16];
  LoadWords(block, m, 16);
  uint32_t v[16];
  CompressRaw(v, cv, m, counter, block_length, flags);
  for (int i = 0; i < 8; ++i) cv[i] = v[i] ^ v[i + 8];
}

// The last block of a chunk or parent node, kept so that it can become
// either a chaining value or the root output.
struct Output {
  uint32_t cv[8];
  uint32_t block[16];
  uint64_t counter;
  uint32_t block_length;
  uint8_t flags;

  void ChainingValue(uint32_t out[8]) const {
    uint32_t v[16];
    CompressRaw(v, cv, block, counter, block_length, flags);
    for (int i = 0; i < 8; ++i) out[i] = v[i] ^ v[i + 8];
  }

  void RootBytes(uint8_t* out, size_t length, uint64_t seek) const {
    uint64_t block_counter = seek / kBlockLength;
    size_t offset = seek % kBlockLength;
    while (length > 0) {
      uint32_t v[16];
      CompressRaw(v, cv, block, block_counter, block_length, flags | kRoot);
      uint8_t bytes[kBlockLength];
      for (int i = 0; i < 8; ++i) {
        Store32(bytes + 4 * i, v[i] ^ v[i + 8]);
        Store32(bytes + 32 + 4 * i, v[i + 8] ^ cv[i]);
      }
      size_t n = std::min(length, kBlockLength - offset);
      std::memcpy(out, bytes + offset, n);
      out += n;
      length -= n;
      offset = 0;
      ++block_counter;
    }
  }
};

Output ParentOutput(const uint32_t left[8], const uint32_t right[8], const uint32_t key[8],
                    uint8_t flags) {
  Output o;
  std::memcpy(o.cv, key, sizeof o.cv);
  std::memcpy(o.block, left, 32);
  std::memcpy(o.block + 8, right, 32);
  o.counter = 0;
  o.block_length = kBlockLength;
  o.flags = flags | kParent;
  return o;
}

// Chaining value of one whole chunk that is known not to be the root.
void HashWholeChunk(const uint8_t* chunk, const uint32_t key[8], uint64_t counter, uint8_t flags,
                    uint32_t out[8]) {
  std::memcpy(out, key, 32);
  for (size_t b = 0; b < kChunkLength / kBlockLength; ++b) {
    uint8_t block_flags = flags;
    if (b == 0) block_flags |= kChunkStart;
    if (b == kChunkLength / kBlockLength - 1) block_flags |= kChunkEnd;
    CompressInPlace(out, chunk + b * kBlockLength, kBlockLength, counter, block_flags);
  }
}

// The vector path loads message words in the machine's byte order, so it
// is used on little-endian machines only.
#if (defined(__GNUC__) || defined(__clang__)) && defined(__has_builtin) && \
    __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
#if __has_builtin(__builtin_shufflevector)
#define TAVRO_BLAKE3_VECTORS 1
#endif
#endif

#if defined(TAVRO_BLAKE3_VECTORS)
template <size_t N>
struct VectorOf {
  typedef uint32_t type __attribute__((vector_size(4 * N)));
};

using Lanes8 = VectorOf<8>::type;
typedef uint8_t Bytes32 __attribute__((vector_size(32)));

template <>
TAVRO_INLINE Lanes8 Rotr16<Lanes8>(Lanes8 w) {
  Bytes32 b = reinterpret_cast<Bytes32>(w);
  return reinterpret_cast<Lanes8>(__builtin_shufflevector(b, b, 2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8,
                                                          9, 14, 15, 12, 13, 18, 19, 16, 17, 22, 23,
                                                          20, 21, 26, 27, 24, 25, 30, 31, 28, 29));
}
template <>
TAVRO_INLINE Lanes8 Rotr8<Lanes8>(Lanes8 w) {
  Bytes32 b = reinterpret_cast<Bytes32>(w);
  return reinterpret_cast<Lanes8>(__builtin_shufflevector(b, b, 1, 2, 3, 0, 5, 6, 7, 4, 9, 10, 11,
                                                          8, 13, 14, 15, 12, 17, 18, 19, 16, 21, 22,
                                                          23, 20, 25, 26, 27, 24, 29, 30, 31, 28));
}

// m[w][l] = word w of the block at `blocks` + l * kChunkLength: the same
// block of N chunks, turned so that each vector holds one message word of
// every lane. Loads whole rows and transposes them with shuffles.
template <size_t N>
TAVRO_INLINE void LoadTransposed(const uint8_t* blocks, typename VectorOf<N>::type m[16]);

template <>
TAVRO_INLINE void LoadTransposed<4>(const uint8_t* blocks, VectorOf<4>::type m[16]) {
  using V = VectorOf<4>::type;
  for (int g = 0; g < 4; ++g) {
    V r[4];
    for (int l = 0; l < 4; ++l) std::memcpy(&r[l], blocks + l * kChunkLength + 16 * g, 16);
    V t0 = __builtin_shufflevector(r[0], r[1], 0, 4, 1, 5);
    V t1 = __builtin_shufflevector(r[0], r[1], 2, 6, 3, 7);
    V t2 = __builtin_shufflevector(r[2], r[3], 0, 4, 1, 5);
    V t3 = __builtin_shufflevector(r[2], r[3], 2, 6, 3, 7);
    m[4 * g + 0] = __builtin_shufflevector(t0, t2, 0, 1, 4, 5);
    m[4 * g + 1] = __builtin_shufflevector(t0, t2, 2, 3, 6, 7);
    m[4 * g + 2] = __builtin_shufflevector(t1, t3, 0, 1, 4, 5);
    m[4 * g + 3] = __builtin_shufflevector(t1, t3, 2, 3, 6, 7);
  }
}

template <>
TAVRO_INLINE void LoadTransposed<8>(const uint8_t* blocks, VectorOf<8>::type m[16]) {
  using V = VectorOf<8>::type;
  for (int g = 0; g < 2; ++g) {
    V r[8];
    for (int l = 0; l < 8; ++l) std::memcpy(&r[l], blocks + l * kChunkLength + 32 * g, 32);
    V t[8], u[8];
    for (int p = 0; p < 4; ++p) {
      t[2 * p] = __builtin_shufflevector(r[2 * p], r[2 * p + 1], 0, 8, 1, 9, 4, 12, 5, 13);
      t[2 * p + 1] = __builtin_shufflevector(r[2 * p], r[2 * p + 1], 2, 10, 3, 11, 6, 14, 7, 15);
    }
    for (int q = 0; q < 2; ++q) {
      V* tq = t + 4 * q;
      u[4 * q + 0] = __builtin_shufflevector(tq[0], tq[2], 0, 1, 8, 9, 4, 5, 12, 13);
      u[4 * q + 1] = __builtin_shufflevector(tq[0], tq[2], 2, 3, 10, 11, 6, 7, 14, 15);
      u[4 * q + 2] = __builtin_shufflevector(tq[1], tq[3], 0, 1, 8, 9, 4, 5, 12, 13);
      u[4 * q + 3] = __builtin_shufflevector(tq[1], tq[3], 2, 3, 10, 11, 6, 7, 14, 15);
    }
    for (int j = 0; j < 4; ++j) {
      m[8 * g + j] = __builtin_shufflevector(u[j], u[4 + j], 0, 1, 2, 3, 8, 9, 10, 11);
      m[8 * g + 4 + j] = __builtin_shufflevector(u[j], u[4 + j], 4, 5, 6, 7, 12, 13, 14, 15);
    }
  }
}

// Chaining values of N consecutive whole chunks, none of them the root,
// compressed side by side: lane i holds chunk i. Inlined into each
// instruction-set variant below so that it is compiled for that variant.
template <size_t N>
TAVRO_INLINE void HashChunksLanes(const uint8_t* chunks, const uint32_t key[8], uint64_t counter,
                                  uint8_t flags, uint32_t out[][8]) {
  using V = typename VectorOf<N>::type;
  V cv[8];
  for (int i = 0; i < 8; ++i) cv[i] = V{} + key[i];
  V counter_low, counter_high;
  for (size_t l = 0; l < N; ++l) {
    counter_low[l] = static_cast<uint32_t>(counter + l);
    counter_high[l] = static_cast<uint32_t>((counter + l) >> 32);
  }
  for (size_t b = 0; b < kChunkLength / kBlockLength; ++b) {
    V m[16];
    LoadTransposed<N>(chunks + b * kBlockLength, m);
    uint32_t block_flags = flags;
    if (b == 0) block_flags |= kChunkStart;
    if (b == kChunkLength / kBlockLength - 1) block_flags |= kChunkEnd;
    V v[16];
    for (int i = 0; i < 8; ++i) v[i] = cv[i];
    for (int i = 0; i < 4; ++i) v[8 + i] = V{} + kIV[i];
    v[12] = counter_low;
    v[13] = counter_high;
    v[14] = V{} + static_cast<uint32_t>(kBlockLength);
    v[15] = V{} + block_flags;
    Rounds<V>(v, m);
    for (int i = 0; i < 8; ++i) cv[i] = v[i] ^ v[i + 8];
  }
  for (size_t l = 0; l < N; ++l) {
    for (int i = 0; i < 8; ++i) out[l][i] = cv[i][l];
  }
}

// The baseline: four lanes (SSE2 on x86-64, NEON on ARM).
void HashChunks4(const uint8_t* chunks, const uint32_t key[8], uint64_t counter, uint8_t flags,
                 uint32_t out[][8]) {
  HashChunksLanes<4>(chunks, key, counter, flags, out);
}

#if defined(__x86_64__) || defined(__i386__)
#define TAVRO_BLAKE3_AVX2 1
// Eight lanes on processors with AVX2, chosen at run time.
__attribute__((target("avx2"))) void HashChunks8Avx2(const uint8_t* chunks, const uint32_t key[8],
                                                     uint64_t counter, uint8_t flags,
                                                     uint32_t out[][8]) {
  HashChunksLanes<8>(chunks, key, counter, flags, out);
}
#endif

#endif

void HashChunks1(const uint8_t* chunks, const uint32_t key[8], uint64_t counter, uint8_t flags,
                 uint32_t out[][8]) {
  HashWholeChunk(chunks, key, counter, flags, out[0]);
}

struct LaneKernel {
  size_t lanes;
  void (*hash)(const uint8_t*, const uint32_t*, uint64_t, uint8_t, uint32_t[][8]);
};

// The widest kernel of at most `max_lanes` lanes that this build and this
// processor have.
LaneKernel ChooseKernel(size_t max_lanes) {
#if defined(TAVRO_BLAKE3_AVX2)
  __builtin_cpu_init();
  if (max_lanes >= 8 && __builtin_cpu_supports("avx2")) return {8, HashChunks8Avx2};
#endif
#if defined(TAVRO_BLAKE3_VECTORS)
  if (max_lanes >= 4) return {4, HashChunks4};
#endif
  return {1, HashChunks1};
}

constexpr size_t kMaxLanes = 8;
LaneKernel g_kernel = ChooseKernel(kMaxLanes);

}  // namespace

size_t Blake3::SetMaxLanesForTesting(size_t max_lanes) {
  g_kernel = ChooseKernel(max_lanes);
  return g_kernel.lanes;
}

Blake3::Blake3() : Blake3(kIV, 0) {}

Blake3::Blake3(const uint32_t key[8], uint8_t flags) : flags_(flags) {
  std::memcpy(key_, key, sizeof key_);
  StartChunk(0);
}

Blake3 Blake3::Keyed(const uint8_t key[kBlake3KeyLength]) {
  uint32_t words[8];
  LoadWords(key, words, 8);
  return Blake3(words, kKeyedHash);
}

Blake3 Blake3::DeriveKey(std::string_view context) {
  Blake3 context_hasher(kIV, kDeriveKeyContext);
  context_hasher.Update(context);
  uint8_t context_key[kBlake3KeyLength];
  context_hasher.Finalize(context_key, sizeof context_key);
  uint32_t words[8];
  LoadWords(context_key, words, 8);
  return Blake3(words, kDeriveKeyMaterial);
}

void Blake3::Reset() {
  stack_length_ = 0;
  StartChunk(0);
}

void Blake3::StartChunk(uint64_t counter) {
  std::memcpy(chunk_.cv, key_, sizeof chunk_.cv);
  chunk_.counter = counter;
  chunk_.buffer_length = 0;
  chunk_.blocks_compressed = 0;
  chunk_.flags = flags_;
}

void Blake3::UpdateChunk(const uint8_t* data, size_t length) {
  while (length > 0) {
    // The buffered block is compressed only once more input follows it,
    // because the last block of a chunk is compressed with other flags.
    if (chunk_.buffer_length == kBlockLength) {
      uint8_t flags = chunk_.flags | (chunk_.blocks_compressed == 0 ? kChunkStart : 0);
      CompressInPlace(chunk_.cv, chunk_.buffer, kBlockLength, chunk_.counter, flags);
      ++chunk_.blocks_compressed;
      chunk_.buffer_length = 0;
    }
    size_t n = std::min(length, kBlockLength - chunk_.buffer_length);
    std::memcpy(chunk_.buffer + chunk_.buffer_length, data, n);
    chunk_.buffer_length += static_cast<uint8_t>(n);
    data += n;
    length -= n;
  }
}

void Blake3::PushChunkValue(const uint32_t cv[8], uint64_t total_chunks) {
  uint32_t value[8];
  std::memcpy(value, cv, sizeof value);
  while ((total_chunks & 1) == 0) {
    --stack_length_;
    ParentOutput(stack_[stack_length_], value, key_, flags_).ChainingValue(value);
    total_chunks >>= 1;
  }
  std::memcpy(stack_[stack_length_], value, sizeof value);
  ++stack_length_;
}

namespace {
Output ChunkOutput(const uint32_t cv[8], const uint8_t* buffer, size_t buffer_length,
                   uint64_t counter, uint8_t flags, bool first_block) {
  Output o;
  std::memcpy(o.cv, cv, sizeof o.cv);
  uint8_t block[kBlockLength] = {};
  std::memcpy(block, buffer, buffer_length);
  LoadWords(block, o.block, 16);
  o.counter = counter;
  o.block_length = static_cast<uint32_t>(buffer_length);
  o.flags = flags | kChunkEnd | (first_block ? kChunkStart : 0);
  return o;
}
}  // namespace

void Blake3::Update(const void* data, size_t length) {
  auto* in = static_cast<const uint8_t*>(data);
  if (chunk_.Length() > 0) {
    size_t n = std::min(length, kChunkLength - chunk_.Length());
    UpdateChunk(in, n);
    in += n;
    length -= n;
    if (length == 0) return;  // a full chunk may still be the last one
    uint32_t cv[8];
    ChunkOutput(chunk_.cv, chunk_.buffer, chunk_.buffer_length, chunk_.counter, chunk_.flags,
                chunk_.blocks_compressed == 0)
        .ChainingValue(cv);
    PushChunkValue(cv, chunk_.counter + 1);
    StartChunk(chunk_.counter + 1);
  }
  // Whole chunks followed by more input are not the root, so they can go
  // straight to chaining values.
  uint32_t cvs[kMaxLanes][8];
  const size_t lanes = g_kernel.lanes;
  while (length > lanes * kChunkLength) {
    g_kernel.hash(in, key_, chunk_.counter, flags_, cvs);
    for (size_t l = 0; l < lanes; ++l) PushChunkValue(cvs[l], chunk_.counter + l + 1);
    StartChunk(chunk_.counter + lanes);
    in += lanes * kChunkLength;
    length -= lanes * kChunkLength;
  }
  while (length > kChunkLength) {
    HashWholeChunk(in, key_, chunk_.counter, flags_, cvs[0]);
    PushChunkValue(cvs[0], chunk_.counter + 1);
    StartChunk(chunk_.counter + 1);
    in += kChunkLength;
    length -= kChunkLength;
  }
  UpdateChunk(in, length);
}

void Blake3::Finalize(uint8_t* out, size_t length, uint64_t seek) const {
  Output output = ChunkOutput(chunk_.cv, chunk_.buffer, chunk_.buffer_length, chunk_.counter,
                              chunk_.flags, chunk_.blocks_compressed == 0);
  for (size_t i = stack_length_; i > 0; --i) {
    uint32_t right[8];
    output.ChainingValue(right);
    output = ParentOutput(stack_[i - 1], right, key_, flags_);
  }
  output.RootBytes(out, length, seek);
}

}  // namespace tavro::hashing
