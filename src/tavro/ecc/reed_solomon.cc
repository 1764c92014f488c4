/*
 * Adds Reed-Solomon parity to byte strings with ISA-L's Galois-field routines so the data survives
 * damaged shards, and wraps an Encryptor so its ciphertext is protected. Plan picks the geometry
 * from the input length and the overhead. EncodeTo writes two copies of a CRC-checked header, then
 * k data shards and m parity shards, each preceded by its CRC32. Decode uses whichever header copy
 * checks out, treats each shard whose CRC fails as lost, and rebuilds lost data shards by
 * inverting the encode rows of k intact shards. EccEncryptor seals with the inner encryptor first
 * and then encodes the result.
 */
#include "tavro/ecc/reed_solomon.h"

#include <isa-l/crc.h>
#include <isa-l/erasure_code.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "common/strings.h"
#include "tavro/ecc/errors.h"

namespace tavro::ecc {
namespace {

using velmora::StrCat;

// Each header copy holds the length (4 bytes), k (2), m (2), the shard size (4) and a CRC of the
// first 12 bytes (4), all big-endian.
constexpr size_t kHeaderLength = 16;
constexpr size_t kCrcLength = 4;
// Shards aim at this size; an input that would need more than 64 of them gets larger shards
// instead of more shards.
constexpr size_t kTargetShardSize = 4096;
constexpr size_t kMaxDataShards = 64;

// Gzip-style CRC32 seeded with 0, used for headers and shards alike.
uint32_t Crc32(const void* data, size_t length) {
  return crc32_gzip_refl(0, static_cast<const unsigned char*>(data), length);
}

void PutU32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}
uint32_t GetU32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

struct Geometry {
  uint32_t length = 0;  // input length
  uint32_t data = 0;    // k
  uint32_t parity = 0;  // m
  uint32_t shard = 0;   // S

  // Two header copies, then for each of the k+m shards a 4-byte CRC and S bytes; for example k=3,
  // m=1, S=3334 gives 32 + 4*3338 = 13384.
  size_t EncodedLength() const {
    return 2 * kHeaderLength + size_t{data + parity} * (kCrcLength + shard);
  }
};

void WriteHeader(const Geometry& g, uint8_t* p) {
  PutU32(p, g.length);
  p[4] = static_cast<uint8_t>(g.data >> 8);
  p[5] = static_cast<uint8_t>(g.data);
  p[6] = static_cast<uint8_t>(g.parity >> 8);
  p[7] = static_cast<uint8_t>(g.parity);
  PutU32(p + 8, g.shard);
  PutU32(p + 12, Crc32(p, 12));
}

// Refuses a header whose CRC fails or whose values cannot describe `encoded_length`: k must be
// 1..64, m at least 1, k+m at most 255, k*S must cover the input, and the computed length must
// equal the real one.
bool ReadHeader(const uint8_t* p, size_t encoded_length, Geometry* g) {
  if (GetU32(p + 12) != Crc32(p, 12)) return false;
  g->length = GetU32(p);
  g->data = uint32_t{p[4]} << 8 | p[5];
  g->parity = uint32_t{p[6]} << 8 | p[7];
  g->shard = GetU32(p + 8);
  return g->data >= 1 && g->data <= kMaxDataShards && g->parity >= 1 &&
         g->data + g->parity <= 255 && g->shard >= 1 && uint64_t{g->data} * g->shard >= g->length &&
         g->EncodedLength() == encoded_length;
}

// Rows 0..k-1 are the identity, rows k..k+m-1 make the parity.
std::vector<uint8_t> EncodeMatrix(const Geometry& g) {
  // A (k+m) x k Cauchy matrix that Decode regenerates from the header alone, so encoding and
  // decoding must build it the same way.
  std::vector<uint8_t> m(size_t{g.data + g.parity} * g.data);
  gf_gen_cauchy1_matrix(m.data(), static_cast<int>(g.data + g.parity), static_cast<int>(g.data));
  return m;
}

// Computes `rows` output shards from k input shards with the given
// coefficient rows (rows x k).
void Apply(const Geometry& g, std::vector<uint8_t>& coefficients, int rows, uint8_t** in,
           uint8_t** out) {
  // ISA-L needs 32 bytes of tables for each coefficient.
  std::vector<uint8_t> tables(size_t{g.data} * rows * 32);
  ec_init_tables(static_cast<int>(g.data), rows, coefficients.data(), tables.data());
  ec_encode_data(static_cast<int>(g.shard), static_cast<int>(g.data), rows, tables.data(), in, out);
}

}  // namespace

namespace {
// For 10000 bytes at 25%: k = ceil(10000/4096) = 3, S = ceil(10000/3) = 3334, m = ceil(3*25/100) =
// 1; the overhead is clamped to 1..100 and m is never below 1.
Geometry Plan(size_t input_length, int overhead_percent) {
  overhead_percent = std::clamp(overhead_percent, 1, 100);
  Geometry g;
  g.length = static_cast<uint32_t>(input_length);
  g.data = static_cast<uint32_t>(std::clamp<size_t>(
      (input_length + kTargetShardSize - 1) / kTargetShardSize, 1, kMaxDataShards));
  // Empty input still gets one data shard of one byte.
  g.shard = std::max<uint32_t>(1, (g.length + g.data - 1) / g.data);
  g.parity = std::max<uint32_t>(1, (g.data * overhead_percent + 99) / 100);
  return g;
}
}  // namespace

// Must be given the same overhead as EncodeTo, because both take the geometry from Plan.
size_t EncodedLength(size_t input_length, int overhead_percent) {
  return Plan(input_length, overhead_percent).EncodedLength();
}

Error EncodeTo(std::string_view input, int overhead_percent, std::span<uint8_t> out) {
  if (input.size() > UINT32_MAX) return Error::New(kEccCorrupt, "input too long to encode");
  const Geometry g = Plan(input.size(), overhead_percent);
  // The caller sizes `out` with EncodedLength; any other size is refused before anything is
  // written.
  if (out.size() != g.EncodedLength()) {
    return Error::New(kEccCorrupt, "output buffer does not fit the encoded data");
  }
  uint8_t* base = out.data();
  WriteHeader(g, base);
  // The second header copy lets Decode find the geometry when the first copy is damaged.
  std::memcpy(base + kHeaderLength, base, kHeaderLength);

  std::vector<uint8_t*> shards(g.data + g.parity);
  for (uint32_t i = 0; i < g.data + g.parity; ++i) {
    // Each shard pointer skips its 4-byte CRC slot, which is filled only after the parity is
    // computed.
    shards[i] = base + 2 * kHeaderLength + size_t{i} * (kCrcLength + g.shard) + kCrcLength;
  }
  // Data shards: the input, then zeros.
  for (uint32_t i = 0; i < g.data; ++i) {
    size_t offset = size_t{i} * g.shard;
    // The last data shard is part input and part zeros; 10000 bytes with S=3334 fill 3334, 3334
    // and 3332 bytes, leaving 2 zero bytes.
    size_t n = offset < input.size() ? std::min<size_t>(g.shard, input.size() - offset) : 0;
    if (n > 0) std::memcpy(shards[i], input.data() + offset, n);
    std::memset(shards[i] + n, 0, g.shard - n);
  }
  std::vector<uint8_t> matrix = EncodeMatrix(g);
  // Only the parity rows are applied, because the data rows are the identity and the data shards
  // are already in place.
  std::vector<uint8_t> parity_rows(matrix.begin() + size_t{g.data} * g.data, matrix.end());
  Apply(g, parity_rows, static_cast<int>(g.parity), shards.data(), shards.data() + g.data);
  // Parity shards get CRCs too, so Decode can tell which of them are usable.
  for (uint8_t* shard : shards) PutU32(shard - kCrcLength, Crc32(shard, g.shard));
  return Error();
}

Error Encode(std::string_view input, int overhead_percent, std::string* output) {
  // Appends to `output`, keeping its existing contents, and a failure trims it back to them.
  const size_t start = output->size();
  output->resize(start + EncodedLength(input.size(), overhead_percent));
  Error err = EncodeTo(
      input, overhead_percent,
      std::span(reinterpret_cast<uint8_t*>(output->data() + start), output->size() - start));
  if (err.failed()) output->resize(start);
  return err;
}

Error Decode(std::string_view encoded, std::string* output) {
  auto* base = reinterpret_cast<const uint8_t*>(encoded.data());
  Geometry g;
  // Falls back to the second header copy when the first fails; if neither checks out, or the input
  // is shorter than both headers, the data cannot be located.
  if (encoded.size() < 2 * kHeaderLength ||
      (!ReadHeader(base, encoded.size(), &g) &&
       !ReadHeader(base + kHeaderLength, encoded.size(), &g))) {
    return Error::New(kEccCorrupt);
  }
  const uint32_t total = g.data + g.parity;
  std::vector<const uint8_t*> shards(total);
  std::vector<uint32_t> good;
  std::vector<uint32_t> missing_data;
  for (uint32_t i = 0; i < total; ++i) {
    shards[i] = base + 2 * kHeaderLength + size_t{i} * (kCrcLength + g.shard) + kCrcLength;
    // A shard is usable only if its stored CRC matches; damaged parity shards are simply left out,
    // while damaged data shards must be rebuilt.
    if (GetU32(shards[i] - kCrcLength) == Crc32(shards[i], g.shard)) {
      good.push_back(i);
    } else if (i < g.data) {
      missing_data.push_back(i);
    }
  }
  // Any k intact shards are enough; for example, k=3 with m=1 tolerates one damaged shard of the
  // four.
  if (good.size() < g.data) {
    return Error::New(kTooManyDamagedShards,
                      StrCat("too many damaged shards: ", total - good.size(), " of ", total,
                             ", at most ", g.parity, " can be rebuilt"));
  }

  std::vector<std::vector<uint8_t>> rebuilt(missing_data.size(), std::vector<uint8_t>(g.shard));
  if (!missing_data.empty()) {
    // Surviving shards = B * data, with B the encode rows of the first k
    // intact shards; data = B^-1 * surviving.
    std::vector<uint8_t> matrix = EncodeMatrix(g);
    std::vector<uint8_t> b(size_t{g.data} * g.data), inverse(b.size());
    std::vector<uint8_t*> in(g.data);
    for (uint32_t r = 0; r < g.data; ++r) {
      // Row r of B is the encode row of the r-th intact shard, which is an identity row when that
      // shard is an intact data shard.
      std::memcpy(&b[size_t{r} * g.data], &matrix[size_t{good[r]} * g.data], g.data);
      in[r] = const_cast<uint8_t*>(shards[good[r]]);
    }
    // A singular B is reported as corruption rather than rebuilding from it.
    if (gf_invert_matrix(b.data(), inverse.data(), static_cast<int>(g.data)) != 0) {
      return Error::New(kEccCorrupt, "error correction matrix is singular");
    }
    std::vector<uint8_t> rows;
    std::vector<uint8_t*> out;
    for (size_t j = 0; j < missing_data.size(); ++j) {
      // Only the rows of the inverse that belong to missing data shards are applied, so intact
      // data shards are not recomputed.
      rows.insert(rows.end(), inverse.begin() + size_t{missing_data[j]} * g.data,
                  inverse.begin() + size_t{missing_data[j] + 1} * g.data);
      out.push_back(rebuilt[j].data());
    }
    Apply(g, rows, static_cast<int>(missing_data.size()), in.data(), out.data());
    // The rebuilt shards stay owned by `rebuilt`, which lives until the copy below has finished.
    for (size_t j = 0; j < missing_data.size(); ++j) shards[missing_data[j]] = rebuilt[j].data();
  }

  output->reserve(output->size() + g.length);
  size_t remaining = g.length;
  // Copies the data shards in order up to the recorded length, dropping the zero padding of the
  // last shard.
  for (uint32_t i = 0; i < g.data && remaining > 0; ++i) {
    size_t n = std::min<size_t>(remaining, g.shard);
    output->append(reinterpret_cast<const char*>(shards[i]), n);
    remaining -= n;
  }
  return Error();
}

namespace {

// Stores the inner ciphertext in Reed-Solomon encoded form; the content IV goes only to the inner
// encryptor.
class EccEncryptor final : public encryption::Encryptor {
 public:
  EccEncryptor(std::unique_ptr<encryption::Encryptor> inner, int overhead_percent)
      : inner_(std::move(inner)), overhead_percent_(overhead_percent) {}

  // The length of the encoded inner ciphertext; EncryptTo's `out` must have exactly this size, as
  // EncodeTo checks.
  size_t EncryptedLength(size_t plaintext_length) const override {
    return EncodedLength(inner_->EncryptedLength(plaintext_length), overhead_percent_);
  }

  Error EncryptTo(std::span<const std::string_view> plaintext, std::string_view content_iv,
                  std::span<uint8_t> out) const override {
    std::string sealed;
    RETURN_IF_ERROR(inner_->Encrypt(plaintext, content_iv, &sealed));
    // The inner result is sealed into a temporary string first, then encoded into `out`.
    return EncodeTo(sealed, overhead_percent_, out);
  }

  Result<size_t> DecryptTo(std::string_view ciphertext, std::string_view content_iv,
                           std::span<uint8_t> out) const override {
    std::string sealed;
    // A decode failure, such as damaged headers or too many damaged shards, is returned before the
    // inner encryptor sees anything.
    RETURN_IF_ERROR(Decode(ciphertext, &sealed));
    return inner_->DecryptTo(sealed, content_iv, out);
  }

  // The fixed part only: parity shards add an amount that grows with the
  // content.
  size_t Overhead() const override { return inner_->Overhead() + 2 * kHeaderLength; }

 private:
  std::unique_ptr<encryption::Encryptor> inner_;
  int overhead_percent_;
};

}  // namespace

Result<std::unique_ptr<encryption::Encryptor>> WrapEncryptor(
    std::unique_ptr<encryption::Encryptor> inner, std::string_view algorithm,
    int overhead_percent) {
  // No algorithm, or an overhead of zero or less, leaves the inner encryptor unwrapped; an
  // overhead above 100 is capped at 100.
  if (algorithm.empty() || overhead_percent <= 0) return inner;
  // Only kReedSolomonCrc32 is known, and any other non-empty name fails with kUnknownEcc.
  if (algorithm != kReedSolomonCrc32) {
    return Error::New(kUnknownEcc, StrCat("unknown ecc algorithm: ", algorithm));
  }
  return std::unique_ptr<encryption::Encryptor>(
      std::make_unique<EccEncryptor>(std::move(inner), std::min(overhead_percent, 100)));
}

}  // namespace tavro::ecc
