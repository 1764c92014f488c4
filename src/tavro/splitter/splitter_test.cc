/*
 * Tests the splitter registry and both rolling-hash families through the public Splitter
 * interface. Chunks feeds a stream in pieces and collects chunk lengths, and most tests compare
 * those lengths across names, feeding patterns, pooled and reset instances, or against
 * ReferenceChunks, which rehashes every tested window from scratch. AllKinds lists every
 * registered name with the bounds its chunks must keep. Pinned lengths and hash parameters guard
 * the cut positions that stored repositories rely on.
 */
#include "tavro/splitter/splitter.h"

#include <gtest/gtest.h>

#include <bit>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "tavro/splitter/errors.h"
#include "tavro/splitter/test_data.h"

namespace tavro::splitter {
namespace {

using testing::MixedData;
using testing::RandomData;

constexpr int64_t K = 1024;
constexpr int64_t M = 1024 * 1024;

// Expected bounds of one registered name: min_size holds for every chunk but the last, max_size
// for all, and for fixed names both equal the chunk length.
struct Kind {
  std::string name;
  int64_t min_size;
  int64_t max_size;
  bool content_defined;
};

// Twenty-three kinds: seven sizes times three families, plus the two older names; "4M" gives
// FIXED-4M with 4M..4M and DYNAMIC-4M-* with 2M..8M, the registry's A/2..2A.
const std::vector<Kind>& AllKinds() {
  static const std::vector<Kind> kinds = [] {
    std::vector<Kind> k;
    for (auto [n, size] : std::vector<std::pair<std::string, int64_t>>{{"128K", 128 * K},
                                                                       {"256K", 256 * K},
                                                                       {"512K", 512 * K},
                                                                       {"1M", M},
                                                                       {"2M", 2 * M},
                                                                       {"4M", 4 * M},
                                                                       {"8M", 8 * M}}) {
      k.push_back({"FIXED-" + n, size, size, false});
      k.push_back({"DYNAMIC-" + n + "-BUZHASH", size / 2, 2 * size, true});
      k.push_back({"DYNAMIC-" + n + "-RABINKARP", size / 2, 2 * size, true});
    }
    k.push_back({"FIXED", 4 * M, 4 * M, false});
    k.push_back({"DYNAMIC", 2 * M, 8 * M, true});
    return k;
  }();
  return kinds;
}

// Goes through GetFactory, so each call may return a splitter recycled from that name's pool.
SplitterPtr Make(const std::string& name) {
  auto f = GetFactory(name);
  EXPECT_TRUE(f.ok()) << f.error().text();
  return (*f)();
}

// Chunk lengths of `data` fed in pieces of the given sizes (cycled; empty:
// one piece), the last chunk included.
std::vector<int64_t> Chunks(Splitter& s, std::string_view data, std::vector<size_t> pieces = {}) {
  std::vector<int64_t> out;
  int64_t current = 0;
  size_t next_piece = 0;
  while (!data.empty()) {
    size_t n =
        pieces.empty() ? data.size() : std::min(data.size(), pieces[next_piece++ % pieces.size()]);
    std::string_view piece = data.substr(0, n);
    data.remove_prefix(n);
    // After a cut the rest of the same piece is passed again, as the NextSplitPoint contract
    // requires.
    while (!piece.empty()) {
      int64_t cut = s.NextSplitPoint(piece);
      if (cut < 0) {
        // -1 means the whole piece belongs to the open chunk, so its bytes carry into the next
        // piece.
        current += static_cast<int64_t>(piece.size());
        break;
      }
      EXPECT_GT(cut, 0);
      EXPECT_LE(cut, static_cast<int64_t>(piece.size()));
      // The cut counts bytes of this piece only, so bytes carried from earlier pieces are added.
      out.push_back(current + cut);
      current = 0;
      piece.remove_prefix(static_cast<size_t>(cut));
    }
  }
  // The chunk left open at the end of the stream is counted as the last one.
  if (current > 0) out.push_back(current);
  return out;
}

TEST(SplitterTest, RegistryHoldsEveryNameWithItsLargestChunk) {
  std::set<std::string> expected;
  for (const Kind& k : AllKinds()) {
    expected.insert(k.name);
    EXPECT_EQ(Make(k.name)->MaxSegmentSize(), k.max_size) << k.name;
  }
  auto names = SupportedAlgorithms();
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()), expected);
  // 7 sizes times 3 families plus FIXED and DYNAMIC.
  EXPECT_EQ(names.size(), 23u);

  // Empty, wrong case, an unregistered size and a trailing space must all miss, since lookup is
  // exact.
  for (const char* bad : {"", "dynamic", "FIXED-3M", "DYNAMIC-4M-BUZHASH "}) {
    EXPECT_EQ(FindFactory(bad), nullptr) << bad;
    auto f = GetFactory(bad);
    ASSERT_TRUE(f.failed()) << bad;
    EXPECT_TRUE(f.error().Is(kUnsupportedSplitter));
    EXPECT_EQ(f.error().text(), std::string("unsupported splitter \"") + bad + "\"");
  }
}

// The tables are part of the repository format: other builds must cut the
// same data at the same places.
TEST(SplitterTest, RollingHashParametersNeverChange) {
  const auto& t = BuzHashTable();
  // All 256 entries are distinct, and the first two equal the first two draws of a seed-1
  // generator shifted right by one.
  EXPECT_EQ(std::set<uint32_t>(t.begin(), t.end()).size(), 256u);
  std::mt19937_64 rng(1);
  EXPECT_EQ(t[0], static_cast<uint32_t>(rng() >> 1));
  EXPECT_EQ(t[1], static_cast<uint32_t>(rng() >> 1));

  const uint64_t p = RabinKarpPolynomial();
  // Degree 53 with the constant term set, as FindPolynomial builds it.
  EXPECT_EQ(63 - std::countl_zero(p), 53);
  EXPECT_EQ(p & 1, 1u);
  EXPECT_EQ(p, 16335797430677455u);

  // Chunk lengths of a fixed stream, pinned.
  const std::string data = MixedData(2 * M, 7);
  // With the 128K kinds, 262144 is the 256K maximum and 65536 the 64K minimum, so the pinned
  // stream has cuts forced by both bounds as well as found ones.
  EXPECT_EQ(
      Chunks(*Make("DYNAMIC-128K-BUZHASH"), data),
      (std::vector<int64_t>{262144, 141140, 65536, 65536, 65536, 89122, 65536, 65536, 262144, 65536,
                            65536, 65536, 262144, 166972, 65536, 74848, 65536, 147725, 35553}));
  EXPECT_EQ(Chunks(*Make("DYNAMIC-128K-RABINKARP"), data),
            (std::vector<int64_t>{132907, 147632, 137409, 65536, 65536, 139994, 65536, 65536,
                                  262144, 65536, 65536, 65536, 262144, 122709, 65536, 119111, 65536,
                                  89321, 93957}));
}

TEST(SplitterTest, CutsDoNotDependOnHowTheStreamIsFed) {
  const std::string data = MixedData(24 * M);
  for (const Kind& k : AllKinds()) {
    SCOPED_TRACE(k.name);
    auto whole = Chunks(*Make(k.name), data);
    // Piece sizes straddle the 64-byte window and the 64K minimum so that the skip and test phases
    // split across calls.
    EXPECT_EQ(Chunks(*Make(k.name), data, {1, 63, 64, 65, 4095, 1 << 20, 3 * M + 17}), whole);
    if (k.name == "DYNAMIC-128K-BUZHASH" || k.name == "DYNAMIC-128K-RABINKARP") {
      // Byte-at-a-time feeding is checked only on the first 3M and only for the two 128K kinds.
      EXPECT_EQ(Chunks(*Make(k.name), std::string_view(data).substr(0, 3 * M), {1}),
                Chunks(*Make(k.name), std::string_view(data).substr(0, 3 * M)));
    }
  }
}

TEST(SplitterTest, ChunksStayWithinBoundsAndCoverTheStream) {
  for (const std::string& data : {MixedData(40 * M, 3), RandomData(40 * M, 4)}) {
    for (const Kind& k : AllKinds()) {
      SCOPED_TRACE(k.name);
      auto chunks = Chunks(*Make(k.name), data);
      int64_t total = 0;
      for (size_t i = 0; i < chunks.size(); ++i) {
        total += chunks[i];
        EXPECT_LE(chunks[i], k.max_size) << "chunk " << i;
        // The last chunk may be shorter than the minimum.
        if (i + 1 < chunks.size()) {
          EXPECT_GE(chunks[i], k.min_size) << "chunk " << i;
        }
      }
      EXPECT_EQ(total, static_cast<int64_t>(data.size()));
      // For content-defined kinds with a maximum of at most 2M, fewer than half the chunks may end
      // exactly at the maximum.
      if (k.content_defined && k.max_size <= 2 * M) {
        // Cuts come from the data, not from the bounds.
        int forced = 0;
        for (int64_t c : chunks) forced += c == k.max_size;
        EXPECT_LT(forced, static_cast<int>(chunks.size()) / 2);
      }
    }
  }
}

// An inserted byte changes the chunks around it; later cuts find the same
// content again.
TEST(SplitterTest, InsertionChangesOnlyNearbyChunks) {
  const std::string data = MixedData(64 * M, 5);
  std::string changed = data;
  // The inserted byte falls at offset 1000, inside the first chunk of every content-defined kind.
  changed.insert(changed.begin() + 1000, 'x');
  auto contents = [](const std::string& d, const std::vector<int64_t>& chunks) {
    std::vector<std::string_view> out;
    size_t at = 0;
    for (int64_t c : chunks) {
      out.push_back(std::string_view(d).substr(at, static_cast<size_t>(c)));
      at += static_cast<size_t>(c);
    }
    return out;
  };
  for (const Kind& k : AllKinds()) {
    if (!k.content_defined) continue;
    SCOPED_TRACE(k.name);
    auto before = contents(data, Chunks(*Make(k.name), data));
    auto after = contents(changed, Chunks(*Make(k.name), changed));
    ASSERT_GE(before.size(), 5u);
    std::set<std::string_view> old(before.begin(), before.end());
    size_t fresh = 0;
    // Counts chunks of the changed stream whose bytes appear in no chunk of the original; one or
    // two are allowed.
    for (auto c : after) fresh += old.count(c) == 0;
    EXPECT_LE(fresh, 2u);
    EXPECT_GE(fresh, 1u);
    // Everything after the changed chunks is identical.
    EXPECT_TRUE(std::equal(before.end() - static_cast<long>(before.size() - 2), before.end(),
                           after.end() - static_cast<long>(before.size() - 2)));
  }
}

// From-scratch hashes of every tested window, without the rolling state or
// the skipped start of each chunk.
uint32_t BuzHashOf(std::string_view w) {
  // Rotating by one per byte over a 64-byte window equals the rolling form, where the leaving
  // byte's term has been rotated 64 times, which is no rotation for 32 bits.
  uint32_t h = 0;
  for (unsigned char c : w) h = std::rotl(h, 1) ^ BuzHashTable()[c];
  return h;
}
uint64_t RabinKarpOf(std::string_view w) {
  const uint64_t p = RabinKarpPolynomial();
  uint64_t v = 0;
  for (unsigned char c : w) {
    // Shifting a byte in can raise the degree to 60; bits 60 down to 53 are cleared with shifted
    // copies of P, leaving the remainder below degree 53.
    v = (v << 8) | c;
    for (int bit = 60; bit >= 53; --bit) {
      if ((v >> bit) & 1) v ^= p << (bit - 53);
    }
  }
  return v;
}

template <typename HashOf>
std::vector<int64_t> ReferenceChunks(std::string_view data, uint64_t mask, int64_t min_size,
                                     int64_t max_size, HashOf hash_of) {
  // The window starts full of zeros.
  const std::string padded = std::string(kWindowSize, '\0') + std::string(data);
  std::vector<int64_t> out;
  int64_t start = 0;
  const auto n = static_cast<int64_t>(data.size());
  while (start < n) {
    // The first tested cut lies min_size bytes into a chunk; the loop stops at the first window
    // whose hash has no mask bits set, at max_size, or past the end of the data.
    int64_t len = min_size;
    for (; len < max_size && start + len <= n; ++len) {
      int64_t end = start + len;  // the window is data[end-64, end)
      if ((hash_of(std::string_view(padded).substr(static_cast<size_t>(end), kWindowSize)) &
           mask) == 0) {
        break;
      }
    }
    // Clamps the last chunk to the bytes left.
    len = std::min(len, n - start);
    out.push_back(len);
    start += len;
  }
  return out;
}

TEST(SplitterTest, MatchesHashingEveryWindowFromScratch) {
  const std::string stream = MixedData(M, 11);
  struct Case {
    int64_t mask, min_size, max_size, length;
  };
  for (Case c :
       {Case{0x3FF, 4096, 16384, M}, Case{0xFFF, 2048, 5000, M}, Case{0x1F, 66, 200, 128 * K}}) {
    // min_size differs in each case and names the failing one.
    SCOPED_TRACE(c.min_size);
    std::string_view data = std::string_view(stream).substr(0, static_cast<size_t>(c.length));
    EXPECT_EQ(Chunks(*NewBuzHash32(static_cast<uint32_t>(c.mask), c.min_size, c.max_size), data,
                     {100, 7000}),
              ReferenceChunks(data, c.mask, c.min_size, c.max_size, BuzHashOf));
    EXPECT_EQ(Chunks(*NewRabinKarp64(static_cast<uint64_t>(c.mask), c.min_size, c.max_size), data,
                     {100, 7000}),
              ReferenceChunks(data, c.mask, c.min_size, c.max_size, RabinKarpOf));
  }
}

TEST(SplitterTest, RepeatedBytesCutAtTheMinimum) {
  // 64 equal bytes hash to 0 in both families.
  const std::string same(20 * M, 'a');
  EXPECT_EQ(Chunks(*Make("DYNAMIC-4M-BUZHASH"), same), std::vector<int64_t>(10, 2 * M));
  const std::string zeros(20 * M, '\0');
  EXPECT_EQ(Chunks(*Make("DYNAMIC-4M-RABINKARP"), zeros), std::vector<int64_t>(10, 2 * M));
}

TEST(SplitterTest, ShortStreamsAndExactFixedChunks) {
  // 2M-1 bytes in two pieces stay below the 2M minimum of the 4M dynamic kinds and below the 4M
  // fixed length, so no call cuts.
  const std::string data = RandomData(2 * M - 1);
  for (const char* name : {"DYNAMIC", "DYNAMIC-4M-BUZHASH", "DYNAMIC-4M-RABINKARP", "FIXED-4M"}) {
    auto s = Make(name);
    EXPECT_EQ(s->NextSplitPoint(std::string_view(data).substr(0, M)), -1) << name;
    EXPECT_EQ(s->NextSplitPoint(std::string_view(data).substr(M)), -1) << name;
  }
  auto fixed = Make("FIXED-128K");
  EXPECT_EQ(fixed->NextSplitPoint(std::string_view(data).substr(0, 128 * K)), 128 * K);
  // The fixed splitter counts across calls: after a full chunk, one byte opens the next, so 128K-1
  // more complete it.
  EXPECT_EQ(fixed->NextSplitPoint(std::string_view(data).substr(0, 1)), -1);
  EXPECT_EQ(fixed->NextSplitPoint(std::string_view(data).substr(0, 128 * K)), 128 * K - 1);
}

TEST(SplitterTest, OlderNamesCutLikeTheirNewNames) {
  const std::string data = MixedData(30 * M, 9);
  EXPECT_EQ(Chunks(*Make("FIXED"), data), Chunks(*Make("FIXED-4M"), data));
  EXPECT_EQ(Chunks(*Make("DYNAMIC"), data), Chunks(*Make("DYNAMIC-4M-BUZHASH"), data));
}

// A splitter closed in the middle of a stream comes back from its pool as
// good as new, and so does one that was Reset.
TEST(SplitterTest, RecycledAndResetSplittersStartAfresh) {
  const std::string data = MixedData(6 * M, 13);
  for (const char* name : {"DYNAMIC-128K-BUZHASH", "DYNAMIC-128K-RABINKARP", "FIXED-128K"}) {
    SCOPED_TRACE(name);
    const auto fresh = Chunks(*Make(name), data);
    for (int round = 0; round < 3; ++round) {
      auto s = Make(name);
      // A partial chunk of 100K+7 bytes is fed from an offset, then Close resets and returns the
      // splitter to its pool, possibly to be handed out by the next Make.
      s->NextSplitPoint(std::string_view(data).substr(1000, 100 * K + 7));
      s->Close();
    }
    EXPECT_EQ(Chunks(*Make(name), data), fresh);
    auto s = Make(name);
    s->NextSplitPoint(std::string_view(data).substr(5, 200 * K));
    // Reset on a held splitter must clear the same partial state without going through the pool.
    s->Reset();
    EXPECT_EQ(Chunks(*s, data), fresh);
  }
}

}  // namespace
}  // namespace tavro::splitter
