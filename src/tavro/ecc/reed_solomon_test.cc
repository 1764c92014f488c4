/*
 * Round-trips random inputs through Encode and Decode, reads the shard counts back from the header
 * to check them against the layout rules, and flips chosen bytes to test rebuilding and rejection.
 * The helpers find shards the same way the decoder does: two 16-byte header copies, then k + m
 * shards, each a 4-byte CRC-32 followed by S bytes.
 */
#include "tavro/ecc/reed_solomon.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "tavro/ecc/errors.h"
#include "tavro/encryption/errors.h"

namespace tavro::ecc {
namespace {

// Seeded so that a failing case can be reproduced; each byte is the low eight bits of one
// generator output.
std::string RandomData(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

// The counts the layout promises, read back from the header.
struct Shape {
  uint32_t data, parity, shard;
};
// Reads only the first header copy: k from bytes 4..5, m from 6..7 and S from 8..11, all
// big-endian.
Shape ReadShape(const std::string& encoded) {
  auto b = [&](size_t i) { return static_cast<uint32_t>(static_cast<uint8_t>(encoded[i])); };
  return {b(4) << 8 | b(5), b(6) << 8 | b(7), b(8) << 24 | b(9) << 16 | b(10) << 8 | b(11)};
}

// Flips one byte in the middle of shard `i`.
void DamageShard(std::string& encoded, const Shape& s, uint32_t i) {
  // Skips both header copies (32 bytes), the i earlier shards of 4 + S bytes each, and this
  // shard's own CRC, so the damage lands inside the shard's bytes; for i = 1 and S = 4082 that is
  // 32 + 4086 + 4 + 2041 = 6163.
  size_t at = 32 + size_t{i} * (4 + s.shard) + 4 + s.shard / 2;
  encoded[at] = static_cast<char>(encoded[at] ^ 0x55);
}

TEST(ReedSolomonTest, RoundTripsAtEverySize) {
  // Size 0 still gives k = 1, S = 1 and m = 1, so 32 + 2 * 5 = 42 bytes; 4096 and 4097 sit on
  // either side of the point where k grows from 1 to 2.
  for (size_t n : {0, 1, 28, 4095, 4096, 4097, 100000, 300000}) {
    for (int percent : {1, 10, 50, 100}) {
      SCOPED_TRACE(testing::Message() << n << " bytes, " << percent << "%");
      std::string input = RandomData(n, static_cast<uint32_t>(n + percent));
      std::string encoded;
      ASSERT_TRUE(Encode(input, percent, &encoded).ok());
      Shape s = ReadShape(encoded);
      EXPECT_GE(size_t{s.data} * s.shard, n);
      // Parity is k * percent / 100, rounded up by adding 99, with a minimum of one.
      EXPECT_EQ(s.parity, std::max<uint32_t>(1, (s.data * percent + 99) / 100));
      EXPECT_EQ(encoded.size(), 32 + size_t{s.data + s.parity} * (4 + s.shard));
      EXPECT_EQ(encoded.size(), EncodedLength(n, percent));
      std::string decoded = "kept:";
      ASSERT_TRUE(Decode(encoded, &decoded).ok());
      EXPECT_EQ(decoded, "kept:" + input);
    }
  }
}

TEST(ReedSolomonTest, RebuildsUpToParityManyDamagedShards) {
  const std::string input = RandomData(200000, 7);
  std::string encoded;
  ASSERT_TRUE(Encode(input, 10, &encoded).ok());
  Shape s = ReadShape(encoded);
  // 200000 bytes give k = ceil(200000 / 4096) = 49, S = ceil(200000 / 49) = 4082 and m = ceil(49 *
  // 10 / 100) = 5, so there are 54 shards.
  ASSERT_EQ(s.data, 49u);
  ASSERT_EQ(s.parity, 5u);
  // Damage data and parity shards, and one header copy.
  std::string damaged = encoded;
  // Shards 0 to 48 hold data and 49 to 53 hold parity, so this damages four data shards and one
  // parity shard, which is exactly m.
  for (uint32_t i : {0u, 7u, 30u, 48u, 50u}) DamageShard(damaged, s, i);
  // Byte 2 is in the first copy's length field, so that copy fails its CRC and the second copy
  // must be used.
  damaged[2] ^= 1;
  std::string decoded;
  Error err = Decode(damaged, &decoded);
  ASSERT_TRUE(err.ok()) << err.text();
  EXPECT_EQ(decoded, input);

  // A sixth damaged shard is more than m can rebuild, so decoding must fail and leave the output
  // as it was.
  DamageShard(damaged, s, 12);
  decoded = "kept";
  err = Decode(damaged, &decoded);
  EXPECT_TRUE(err.Is(kTooManyDamagedShards));
  EXPECT_EQ(err.text(), "too many damaged shards: 6 of 54, at most 5 can be rebuilt");
  EXPECT_EQ(decoded, "kept");
}

TEST(ReedSolomonTest, RejectsDamagedFraming) {
  std::string encoded;
  ASSERT_TRUE(Encode(RandomData(5000, 1), 20, &encoded).ok());
  std::string both_headers = encoded;
  // Byte 1 of each copy (16 + 1 for the second) is in the length field, so neither header
  // survives.
  both_headers[1] ^= 1;
  both_headers[17] ^= 1;
  std::string out;
  EXPECT_TRUE(Decode(both_headers, &out).Is(kEccCorrupt));
  // A buffer one byte short, 20 bytes (fewer than the two headers) and empty input all fail, and
  // out stays empty through every failure.
  EXPECT_TRUE(Decode(encoded.substr(0, encoded.size() - 1), &out).Is(kEccCorrupt));
  EXPECT_TRUE(Decode(encoded.substr(0, 20), &out).Is(kEccCorrupt));
  EXPECT_TRUE(Decode("", &out).Is(kEccCorrupt));
  EXPECT_TRUE(out.empty());
}

TEST(ReedSolomonTest, WrapsTheEncryptor) {
  const std::string master_key(32, 'k'), iv(16, 'i');
  auto make = [&] {
    return std::move(*encryption::CreateEncryptor("AES256-GCM-HMAC-SHA256", master_key));
  };
  // Not enabled: the encryptor itself comes back.
  auto inner = make();
  encryption::Encryptor* raw = inner.get();
  auto same = WrapEncryptor(std::move(inner), kReedSolomonCrc32, 0);
  ASSERT_TRUE(same.ok());
  EXPECT_EQ(same->get(), raw);

  auto unknown = WrapEncryptor(make(), "PARITY", 10);
  ASSERT_TRUE(unknown.failed());
  EXPECT_TRUE(unknown.error().Is(kUnknownEcc));
  EXPECT_EQ(unknown.error().text(), "unknown ecc algorithm: PARITY");

  auto wrapped = WrapEncryptor(make(), kReedSolomonCrc32, 25);
  ASSERT_TRUE(wrapped.ok());
  const std::string plaintext = RandomData(10000, 3);
  std::string stored;
  ASSERT_TRUE((*wrapped)->Encrypt(plaintext, iv, &stored).ok());
  EXPECT_EQ(stored.size(), (*wrapped)->EncryptedLength(plaintext.size()));
  // The stored bytes are in the ECC layout, so the header and shard helpers work on them directly;
  // shard 1 must be rebuilt before decryption.
  DamageShard(stored, ReadShape(stored), 1);
  std::string back;
  Error err = (*wrapped)->Decrypt(stored, iv, &back);
  ASSERT_TRUE(err.ok()) << err.text();
  EXPECT_EQ(back, plaintext);
  // The identifier is still checked underneath.
  EXPECT_TRUE(
      (*wrapped)->Decrypt(stored, std::string(16, 'j'), &back).Is(encryption::kDecryptFailed));
}

}  // namespace
}  // namespace tavro::ecc
