// The two rolling hashes and their fixed parameters.
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <unordered_set>

#include "tavro/splitter/rolling.h"
#include "tavro/splitter/splitter.h"

namespace tavro::splitter {
namespace {

// --- BuzHash (cyclic polynomial), 32 bits -----------------------------------

struct BuzHash32 {
  using Value = uint32_t;
  const uint32_t* table = BuzHashTable().data();

  // Leaving and entering bytes: the leaving byte's term was rotated 64
  // times, which for 32 bits is no rotation at all.
  Value Roll(Value h, uint8_t out, uint8_t in) const {
    return std::rotl(h, 1) ^ table[out] ^ table[in];
  }
  void Reset() {}
};

// --- Rabin-Karp over GF(2), 64 bits -----------------------------------------
// Polynomials are bit sets: bit i is the coefficient of x^i.

constexpr int kDegree = 53;

int Degree(uint64_t p) { return p == 0 ? -1 : 63 - std::countl_zero(p); }

uint64_t PolyMod(uint64_t a, uint64_t m) {
  const int dm = Degree(m);
  for (int da = Degree(a); da >= dm; da = Degree(a)) a ^= m << (da - dm);
  return a;
}

// a * b mod m, for a and b of degree below that of m (at most 62).
uint64_t PolyMulMod(uint64_t a, uint64_t b, uint64_t m) {
  const uint64_t top = uint64_t{1} << Degree(m);
  uint64_t r = 0;
  for (int i = Degree(a); i >= 0; --i) {
    r <<= 1;
    if (r & top) r ^= m;
    if ((a >> i) & 1) r ^= b;
  }
  return r;
}

uint64_t PolyGcd(uint64_t a, uint64_t b) {
  while (b != 0) {
    uint64_t r = PolyMod(a, b);
    a = b;
    b = r;
  }
  return a;
}

// Ben-Or: p of degree d is irreducible when gcd(p, x^(2^i) - x mod p) = 1
// for every i up to d/2.
bool Irreducible(uint64_t p) {
  const uint64_t x = 2;
  uint64_t power = x;  // x^(2^i) mod p
  for (int i = 1; i <= Degree(p) / 2; ++i) {
    power = PolyMulMod(power, power, p);
    if (PolyGcd(p, power ^ x) != 1) return false;
  }
  return true;
}

uint64_t FindPolynomial() {
  std::mt19937_64 rng(1);
  for (int i = 0; i < 1'000'000; ++i) {
    uint64_t p = (rng() & ((uint64_t{1} << (kDegree + 1)) - 1)) | (uint64_t{1} << kDegree) | 1;
    if (Irreducible(p)) return p;
  }
  // Cannot happen with seed 1; without a polynomial no chunk can be cut.
  std::fputs("unable to find new random irreducible polynomial\n", stderr);
  std::abort();
}

struct RabinKarpTables {
  uint64_t out[256];  // b * x^(8*(window-1)) mod P: a leaving byte's term
  uint64_t mod[256];  // (b << 53) + ((b << 53) mod P): reduces the top byte
};

std::shared_ptr<const RabinKarpTables> MakeTables(uint64_t pol, int window) {
  auto t = std::make_shared<RabinKarpTables>();
  const int shift = Degree(pol) - 8;
  for (uint64_t b = 0; b < 256; ++b) {
    uint64_t v = b;
    for (int i = 0; i < 8 * (window - 1); ++i) {
      v <<= 1;
      if (v >> Degree(pol)) v ^= pol;
    }
    t->out[b] = v;
    uint64_t high = b << (shift + 8);
    t->mod[b] = high ^ PolyMod(high, pol);
  }
  return t;
}

// Tables are shared by every splitter of the process.
std::shared_ptr<const RabinKarpTables> TablesFor(uint64_t pol, int window) {
  static std::mutex mu;
  static std::map<std::pair<uint64_t, int>, std::shared_ptr<const RabinKarpTables>> cache;
  std::lock_guard lock(mu);
  auto& slot = cache[{pol, window}];
  if (!slot) slot = MakeTables(pol, window);
  return slot;
}

struct RabinKarp64 {
  using Value = uint64_t;
  std::shared_ptr<const RabinKarpTables> tables = TablesFor(RabinKarpPolynomial(), kWindowSize);

  Value Roll(Value v, uint8_t out, uint8_t in) const {
    v ^= tables->out[out];
    return ((v << 8) | in) ^ tables->mod[(v >> (kDegree - 8)) & 0xFF];
  }
  void Reset() { tables = TablesFor(RabinKarpPolynomial(), kWindowSize); }
};

class FixedSplitter final : public Splitter {
 public:
  explicit FixedSplitter(int64_t chunk_length) : chunk_length_(chunk_length) {}

  int64_t NextSplitPoint(std::string_view data) override {
    const auto n = static_cast<int64_t>(data.size());
    if (n < chunk_length_ - cur_) {
      cur_ += n;
      return -1;
    }
    int64_t r = chunk_length_ - cur_;
    cur_ = 0;
    return r;
  }
  int64_t MaxSegmentSize() const override { return chunk_length_; }
  void Reset() override { cur_ = 0; }

 private:
  const int64_t chunk_length_;
  int64_t cur_ = 0;
};

}  // namespace

const std::array<uint32_t, 256>& BuzHashTable() {
  static const std::array<uint32_t, 256> table = [] {
    std::array<uint32_t, 256> t{};
    std::unordered_set<uint32_t> seen;
    std::mt19937_64 rng(1);
    for (auto& v : t) {
      do {
        v = static_cast<uint32_t>(rng() >> 1);
      } while (!seen.insert(v).second);
    }
    return t;
  }();
  return table;
}

uint64_t RabinKarpPolynomial() {
  static const uint64_t pol = FindPolynomial();
  return pol;
}

SplitterPtr NewFixed(int64_t chunk_length) { return std::make_unique<FixedSplitter>(chunk_length); }

SplitterPtr NewBuzHash32(uint32_t mask, int64_t min_size, int64_t max_size) {
  return std::make_unique<internal::RollingSplitter<BuzHash32>>(BuzHash32{}, mask, min_size,
                                                                max_size);
}

SplitterPtr NewRabinKarp64(uint64_t mask, int64_t min_size, int64_t max_size) {
  return std::make_unique<internal::RollingSplitter<RabinKarp64>>(RabinKarp64{}, mask, min_size,
                                                                  max_size);
}

}  // namespace tavro::splitter
