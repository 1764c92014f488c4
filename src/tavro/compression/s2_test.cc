/*
 * Tests the S2 block codec, the S2 framed stream reader and CRC-32C. Encode and Decode wrap the
 * block API, and every block test goes through them. Samples feeds the round-trip and libsnappy
 * tests. The hand-built table checks what the decoder accepts and what it rejects as kCorrupt, and
 * the mutation test decodes random damage. S2StreamTest builds framed streams by joining chunk
 * headers, checksums and blocks, then reads them through the compressor registered as
 * "s2-default".
 */
#include <gtest/gtest.h>

#include <random>

#include "tavro/compression/crc32c.h"
#include "tavro/compression/errors.h"
#include "tavro/compression/registry.h"
#include "tavro/compression/s2_block.h"
#include "tavro/compression/test_data.h"

#ifdef TAVRO_TEST_WITH_SNAPPY
#include <snappy.h>
#endif

namespace tavro::compression {
namespace {

using testing::Mixed;
using testing::RandomBytes;
using testing::Text;

// Sizes the output to the worst case first, so EncodeBlock always has room, then trims it to the
// bytes written; each call builds fresh EncoderTables.
std::string Encode(std::string_view in, bool better) {
  auto tables = s2::EncoderTables::New();
  std::string out(s2::MaxEncodedLen(in.size()), '\0');
  out.resize(s2::EncodeBlock(in, out.data(), *tables, better));
  return out;
}

velmora::Result<std::string> Decode(std::string_view block) {
  // Reads only the length the block states; any error from it is returned unchanged.
  ASSIGN_OR_RETURN(size_t n, s2::DecodedLen(block));
  // 64u << 20 is 67,108,864 bytes; a damaged header can state a huge length, and this keeps the
  // allocation bounded and reports it as kCorrupt.
  if (n > (64u << 20)) return velmora::Error::New(kCorrupt, "test limit");
  std::string out(n, '\0');
  // The table below expects this to fail with kCorrupt when the block's elements yield more or
  // fewer bytes than n.
  RETURN_IF_ERROR(s2::DecodeBlock(block, out.data(), n));
  return out;
}

// Edge sizes (empty, one byte, 17 and 18 repeats), text below and above 65,536 bytes,
// incompressible bytes, 3 MiB of mixed data, long runs and a short period.
std::vector<std::string> Samples() {
  std::string runs(300000, 'a');
  // Breaks the run every 997 bytes with one of 'b' to 'h': index 0 gets 'b', and 997 % 7 = 3 gives
  // 'e'.
  for (size_t i = 0; i < runs.size(); i += 997) runs[i] = static_cast<char>('b' + i % 7);
  std::string periodic;
  // Only indices 0 to 2 are used, so this is "abcabc..." of exactly 100,000 bytes, one byte per
  // pass.
  for (int i = 0; periodic.size() < 100000; ++i) periodic += "abcdefg"[i % 3];
  return {"",        "a",         std::string(17, 'z'), std::string(18, 'z'),
          Text(100), Text(70000), RandomBytes(70000),   Mixed(3 << 20),
          runs,      periodic};
}

TEST(Crc32cTest, KnownValues) {
  EXPECT_EQ(Crc32c("123456789", 9), 0xe3069283u);
  EXPECT_EQ(Crc32c("", 0), 0u);
  std::string zeros(32, '\0');
  EXPECT_EQ(Crc32c(zeros.data(), zeros.size()), 0x8a9136aau);  // RFC 3720 B.4
  std::string text = Text(1000);
  // Passing the CRC of the first 3 bytes as the starting value for the other 997 must equal the
  // CRC of all 1000, so checksums can be chained.
  EXPECT_EQ(Crc32c(text.data() + 3, 997, Crc32c(text.data(), 3)), Crc32c(text.data(), 1000));
}

TEST(S2BlockTest, RoundTripsBothModes) {
  for (const std::string& in : Samples()) {
    for (bool better : {false, true}) {
      // Labels any failure with the input size and the mode.
      SCOPED_TRACE(::testing::Message() << in.size() << (better ? " better" : " default"));
      std::string block = Encode(in, better);
      auto back = Decode(block);
      ASSERT_TRUE(back.ok()) << back.error().text();
      // EXPECT_TRUE on == keeps gtest from printing both strings on failure, and they reach 3 MiB.
      EXPECT_TRUE(*back == in);
    }
  }
}

TEST(S2BlockTest, BetterModeIsSmallerOnText) {
  std::string in = Mixed(1 << 20);
  // Strictly smaller: better mode must win on 1 MiB of mixed data, not just tie.
  EXPECT_LT(Encode(in, true).size(), Encode(in, false).size());
}

#ifdef TAVRO_TEST_WITH_SNAPPY
// Our blocks stay inside the Snappy subset, so libsnappy reads them; and
// libsnappy's blocks are S2 blocks without repeats, so we read them.
TEST(S2BlockTest, InteroperatesWithLibsnappy) {
  for (const std::string& in : Samples()) {
    SCOPED_TRACE(in.size());
    for (bool better : {false, true}) {
      std::string ours = Encode(in, better);
      // libsnappy must accept our block as valid before it decodes it.
      ASSERT_TRUE(snappy::IsValidCompressedBuffer(ours.data(), ours.size()));
      std::string theirs_read;
      ASSERT_TRUE(snappy::Uncompress(ours.data(), ours.size(), &theirs_read));
      EXPECT_TRUE(theirs_read == in);
    }
    std::string theirs;
    // The reverse direction, using libsnappy's output as input to our decoder.
    snappy::Compress(in.data(), in.size(), &theirs);
    auto back = Decode(theirs);
    ASSERT_TRUE(back.ok()) << back.error().text();
    EXPECT_TRUE(*back == in);
  }
}
#endif

// Blocks written by hand with the S2-only elements.
TEST(S2BlockTest, HandBuiltBlocks) {
  struct Case {
    const char* what;
    std::string block;
    // The whole case table is checked below, one decode per entry.
    std::string want;  // empty with ok=false: must fail
    bool ok;
  };
  std::string abcd40 = "abcd" + std::string(36, '\0');
  // Copies from 4 bytes back, so the result is "abcd" ten times.
  for (int i = 4; i < 40; ++i) abcd40[i] = abcd40[i - 4];
  std::string ab300;
  // Even indices get 'a', so this is "ab" repeated 150 times.
  for (int i = 0; i < 300; ++i) ab300 += (i % 2) ? 'b' : 'a';
  std::string x70k(70002, 'x');
  // Each block is built with an explicit length so its embedded zero bytes are kept.
  const Case table[] = {
      // 12 bytes: literal "abc", copy1 offset 3 length 9.
      {"copy1",
       std::string("\x0c\x08"
                   "abc"
                   "\x15\x03",
                   7),
       "abcabcabcabc", true},
      // 40 bytes: literal "abcd", copy2 offset 4 length 4, repeat code 5: 8 + 24.
      {"repeat with one length byte",
       std::string("\x28\x0c"
                   "abcd"
                   "\x0e\x04\x00"
                   "\x15\x00\x18",
                   12),
       abcd40, true},
      // 300 bytes: literal "ab", copy1 offset 2 length 4, repeat code 6: 260 + 34.
      {"repeat with two length bytes",
       std::string("\xac\x02\x04"
                   "ab"
                   "\x01\x02"
                   "\x19\x00\x22\x00",
                   11),
       ab300, true},
      // 70002 bytes: literal "xx", copy1 offset 1 length 4, repeat code 7: 65540 + 4456.
      {"repeat with three length bytes",
       std::string("\xf2\xa2\x04\x04"
                   "xx"
                   "\x01\x01"
                   "\x1d\x00\x68\x11\x00",
                   13),
       x70k, true},
      // A repeat needs an earlier copy in the same block.
      {"repeat before any copy",
       std::string("\x08\x0c"
                   "abcd"
                   "\x01\x00",
                   8),
       "", false},
      {"copy past the start",
       std::string("\x08\x0c"
                   "abcd"
                   "\x01\x05",
                   8),
       "", false},
      {"copy longer than output",
       std::string("\x06\x0c"
                   "abcd"
                   "\x01\x04",
                   8),
       "", false},
      {"literal longer than input",
       std::string("\x08\x1c"
                   "abcd",
                   6),
       "", false},
      {"output shorter than stated",
       std::string("\x09\x0c"
                   "abcd"
                   "\x01\x04",
                   8),
       "", false},
      {"truncated copy4",
       std::string("\x08\x0c"
                   "abcd"
                   "\x0f\x04\x00",
                   9),
       "", false},
      {"truncated long literal length", std::string("\x50\xf0", 2), "", false},
      {"length varint runs off", std::string("\xff\xff", 2), "", false},
      {"copy4 offset",
       std::string("\x08\x0c"
                   "abcd"
                   "\x0f\x04\x00\x00\x00",
                   11),
       "abcdabcd", true},
      {"empty block", std::string("\x00", 1), "", true},
  };
  for (const Case& tc : table) {
    SCOPED_TRACE(tc.what);
    auto r = Decode(tc.block);
    if (tc.ok) {
      ASSERT_TRUE(r.ok()) << r.error().text();
      EXPECT_TRUE(*r == tc.want);
    } else {
      // Every rejected block must fail with kCorrupt, not with some other error.
      ASSERT_FALSE(r.ok());
      EXPECT_TRUE(r.error().Is(kCorrupt));
    }
  }
}

// Asserts nothing: it passes as long as decoding damaged or cut blocks returns at all.
TEST(S2BlockTest, RandomMutationsNeverCrash) {
  std::string block = Encode(Mixed(100000), false);
  // A fixed seed makes every run mutate the same bytes.
  std::mt19937_64 rng(11);
  for (int i = 0; i < 2000; ++i) {
    std::string bad = block;
    // Overwrites three random positions, which may coincide; the next decode also tries a prefix
    // of 0 to size−1 bytes.
    for (int k = 0; k < 3; ++k) bad[rng() % bad.size()] = static_cast<char>(rng());
    (void)Decode(bad);
    (void)Decode(bad.substr(0, rng() % bad.size()));
  }
}

// Streams assembled chunk by chunk from the format's parts.
class S2StreamTest : public ::testing::Test {
 protected:
  // A chunk is one type byte, then a 3-byte little-endian length, then the data. For example, 15
  // bytes of data give the length bytes 0x0f, 0, 0. Bits of a length at or above 2^24 are dropped.
  static std::string Chunk(uint8_t type, std::string_view data) {
    std::string c(1, static_cast<char>(type));
    for (int i = 0; i < 3; ++i) c += static_cast<char>(data.size() >> (8 * i));
    return c.append(data);
  }
  // The masked CRC-32C of the uncompressed data, stored as 4 little-endian bytes.
  static std::string Checksum(std::string_view data) {
    uint32_t m = MaskCrc32c(Crc32c(data.data(), data.size()));
    std::string c;
    for (int i = 0; i < 4; ++i) c += static_cast<char>(m >> (8 * i));
    return c;
  }
  static velmora::Result<std::string> Read(const std::string& stream) {
    return DecompressToString(**CompressorByName("s2-default"), stream, false);
  }
};

TEST_F(S2StreamTest, ReadsEveryChunkKind) {
  // Seed 9 makes c differ from a, even though both are text.
  std::string a = Text(5000), b = "plain bytes", c = Text(3000, 9);
  // Two identifier chunks, padding (0xfe) and a skippable chunk (0x99) add no output, so the
  // result must be a, b and c in order.
  std::string stream = Chunk(0xff, "sNaPpY") + Chunk(0x00, Checksum(a) + Encode(a, false)) +
                       Chunk(0xfe, std::string(10, '\0')) + Chunk(0x01, Checksum(b) + b) +
                       Chunk(0x99, "skippable index") + Chunk(0xff, "S2sTwO") +
                       Chunk(0x00, Checksum(c) + Encode(c, true));
  auto r = Read(stream);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_TRUE(*r == a + b + c);
}

TEST_F(S2StreamTest, RefusesMalformedStreams) {
  std::string a = Text(5000);
  std::string block = Chunk(0x00, Checksum(a) + Encode(a, false));
  std::string id = Chunk(0xff, "S2sTwO");
  const std::pair<const char*, std::string> bad[] = {
      {"no identifier", block},
      {"empty", ""},
      {"wrong identifier", Chunk(0xff, "S2sTwX") + block},
      {"reserved unskippable chunk", id + Chunk(0x02, "x") + block},
      {"checksum mismatch", id + Chunk(0x00, Checksum(a + "!") + Encode(a, false))},
      {"chunk longer than stream", id + block.substr(0, block.size() - 1)},
      {"chunk without checksum", id + Chunk(0x01, "abc")},
      {"block over 4 MiB",
       id + Chunk(0x00, "\0\0\0\0" + Encode(std::string((4 << 20) + 1, 'q'), false))},
  };
  for (const auto& [what, stream] : bad) {
    auto r = Read(stream);
    // Each malformed stream must be refused with kCorrupt.
    EXPECT_TRUE(r.error().Is(kCorrupt)) << what;
  }
}

}  // namespace
}  // namespace tavro::compression
