/*
 * Exercises the compression layer from outside: the registry's fixed mapping between names and
 * header IDs, the big-endian header, and round trips of every working compressor through
 * contiguous and chunked input. The parameterized suite runs each registered compressor except
 * lz4, checking CompressInto's room rules, wrong headers, corrupt streams and sharing one
 * compressor across threads. Other tests read the streams with plain zlib and libzstd calls,
 * compare zstd tiers and workspace reuse, and drive CompressContent and DecompressByHeader through
 * each outcome and error text.
 */
#include <gtest/gtest.h>
#include <zlib.h>
#include <zstd.h>

#include <random>
#include <thread>

#include "tavro/compression/builtin.h"
#include "tavro/compression/compressor.h"
#include "tavro/compression/decision.h"
#include "tavro/compression/errors.h"
#include "tavro/compression/registry.h"
#include "tavro/compression/test_data.h"

namespace tavro::compression {
namespace {

using testing::Mixed;
using testing::RandomBytes;
using testing::Text;

// Expected verbatim as the text of kLZ4NotSupported, both alone and behind the prefixes the
// wrappers add.
const char kLZ4Text[] =
    "LZ4 compressor is not supported in recent versions of tavro, version v0.22.3 or older is "
    "needed to read legacy repositories that use the LZ4 compressor";

// Every registered compressor but lz4, which fails by design; these are the parameters of
// RoundTripTest.
std::vector<const Compressor*> Working() {
  std::vector<const Compressor*> out;
  for (const Compressor* c : Compressors().All()) {
    if (c->name() != "lz4") out.push_back(c);
  }
  return out;
}

// Parameter names may not contain '-', so "zstd-fastest" becomes "zstd_fastest".
std::string Name(const ::testing::TestParamInfo<const Compressor*>& info) {
  std::string n = info.param->name();
  for (char& ch : n) {
    if (ch == '-') ch = '_';
  }
  return n;
}

// Input split into uneven chunks, as gathered buffers arrive.
gather::Bytes Chunked(const std::string& s) {
  std::vector<std::string_view> pieces;
  // Sizes repeat in this order, so a 10-byte string gives pieces of 1, 7 and then min(4096, 2) =
  // 2; a 4-byte header therefore spans the first two pieces.
  size_t sizes[] = {1, 7, 4096, 100000, 3, 1 << 20};
  for (size_t pos = 0, i = 0; pos < s.size(); ++i) {
    size_t n = std::min(sizes[i % 6], s.size() - pos);
    pieces.push_back(std::string_view(s).substr(pos, n));
    pos += n;
  }
  return gather::Bytes::FromViews(pieces);
}

TEST(RegistryTest, EveryNameHasItsHeaderID) {
  // Every registered compressor must appear here: the size check below fails when one is added
  // without a row.
  const std::pair<HeaderID, const char*> table[] = {
      {0x1000, "gzip"},
      {0x1001, "gzip-best-speed"},
      {0x1002, "gzip-best-compression"},
      {0x1100, "zstd"},
      {0x1101, "zstd-fastest"},
      {0x1102, "zstd-better-compression"},
      {0x1103, "zstd-best-compression"},
      {0x1200, "s2-default"},
      {0x1201, "s2-better"},
      {0x1202, "s2-parallel-4"},
      {0x1203, "s2-parallel-8"},
      {0x1300, "pgzip"},
      {0x1301, "pgzip-best-speed"},
      {0x1302, "pgzip-best-compression"},
      {0x1400, "lz4"},
      {0x1500, "deflate-default"},
      {0x1501, "deflate-best-speed"},
      {0x1502, "deflate-best-compression"},
  };
  ASSERT_EQ(Compressors().All().size(), std::size(table));
  for (const auto& [id, name] : table) {
    auto by_id = CompressorByHeaderID(id);
    ASSERT_TRUE(by_id.ok()) << name;
    EXPECT_EQ((*by_id)->name(), name);
    auto by_name = CompressorByName(name);
    ASSERT_TRUE(by_name.ok()) << name;
    EXPECT_EQ((*by_name)->header_id(), id);
  }
  // 0x1600 is not registered; the expected text shows the ID in lower-case hex without prefix.
  auto unknown = CompressorByHeaderID(0x1600);
  EXPECT_TRUE(unknown.error().Is(kUnsupportedCompressor));
  EXPECT_EQ(unknown.error().text(), "unsupported compressor 1600");
  EXPECT_TRUE(CompressorByName("brotli").error().Is(kUnsupportedCompressor));
}

TEST(RegistryTest, DuplicateIDOrNameIsRefused) {
  // A registry of its own, so the refused registrations do not touch the global one.
  Registry r;
  ASSERT_TRUE(r.Register(NewZstdCompressor(0x1100, "zstd", 3)).ok());
  Error same_id = r.Register(NewZstdCompressor(0x1100, "other", 3));
  EXPECT_TRUE(same_id.Is(kDuplicateCompressor));
  EXPECT_EQ(same_id.text(), "compressor with HeaderID 1100 already registered");
  Error same_name = r.Register(NewZstdCompressor(0x1abc, "zstd", 3));
  EXPECT_EQ(same_name.text(), "compressor with name \"zstd\" already registered");
  // Neither refused compressor was added, and the refused 0x1abc left no entry by ID.
  EXPECT_EQ(r.All().size(), 1u);
  EXPECT_EQ(r.ByHeaderID(0x1abc), nullptr);
}

TEST(CompressorTest, HeaderIsBigEndianID) {
  auto out = CompressToString(**CompressorByName("zstd"), "hello");
  ASSERT_TRUE(out.ok());
  // zstd's 0x1100 written most significant byte first.
  EXPECT_EQ(out->substr(0, 4), std::string("\x00\x00\x11\x00", 4));
}

TEST(CompressorTest, LZ4FailsWithItsText) {
  const Compressor* lz4 = *CompressorByName("lz4");
  auto c = CompressToString(*lz4, "data");
  EXPECT_TRUE(c.error().Is(kLZ4NotSupported));
  EXPECT_EQ(c.error().text(), kLZ4Text);
  gather::WriteBuffer out;
  // Bytes 00 00 14 00 are lz4's 0x1400 big-endian, followed by a 3-byte stream.
  Error d = DecompressByHeader(out, gather::Bytes::FromView(std::string("\0\0\x14\0abc", 7)));
  EXPECT_TRUE(d.Is(kLZ4NotSupported));
  EXPECT_EQ(d.text(), std::string("error decompressing: ") + kLZ4Text);
}

class RoundTripTest : public ::testing::TestWithParam<const Compressor*> {};

TEST_P(RoundTripTest, EmptyOneByteRandomAndText) {
  const Compressor& c = *GetParam();
  // Built once for all compressors.
  static const std::string inputs[] = {"", "x", RandomBytes(4 << 20), Text(4 << 20)};
  for (const std::string& in : inputs) {
    SCOPED_TRACE(in.size());
    gather::WriteBuffer packed;
    ASSERT_TRUE(c.Compress(packed, gather::Bytes::FromView(in)).ok());
    std::string stored = packed.ToString();
    // Compared by address to pick out the text input; random bytes are not expected to shrink. For
    // 4 MiB of text the packed form must stay under 3 MiB.
    if (&in == &inputs[3]) {
      EXPECT_LT(stored.size(), in.size() * 3 / 4) << "text should compress";
    }
    auto back = DecompressToString(c, stored, true);
    ASSERT_TRUE(back.ok()) << back.error().text();
    EXPECT_TRUE(*back == in);

    gather::WriteBuffer by_header;
    // DecompressByHeader picks the compressor from the header itself; chunking splits that header
    // across the 1- and 7-byte pieces.
    ASSERT_TRUE(DecompressByHeader(by_header, Chunked(stored)).ok());
    EXPECT_TRUE(by_header.ToString() == in);
  }
}

TEST_P(RoundTripTest, GatheredInputGivesTheSameStream) {
  const Compressor& c = *GetParam();
  // 1200 KiB is more than one 1 MiB pgzip block, so block borders are covered too.
  std::string in = Mixed(1200 << 10);
  gather::WriteBuffer whole, chunked;
  ASSERT_TRUE(c.Compress(whole, gather::Bytes::FromView(in)).ok());
  ASSERT_TRUE(c.Compress(chunked, Chunked(in)).ok());
  EXPECT_TRUE(whole.ToString() == chunked.ToString());
}

// Room for the whole compressed form and the codec's working room gives
// exactly it; one byte less than the form gives nothing.
TEST_P(RoundTripTest, CompressIntoFitsExactlyOrReportsNoRoom) {
  const Compressor& c = *GetParam();
  for (const std::string& in : {Mixed(1200 << 10), Text(300000), RandomBytes(70000)}) {
    gather::WriteBuffer whole;
    ASSERT_TRUE(c.Compress(whole, gather::Bytes::FromView(in)).ok());
    const std::string want = whole.ToString();
    // The same buffer serves every capacity; only its first `capacity` bytes are offered.
    std::string room(want.size() + 100, '#');
    // Generous room, then exactly the form plus kCompressIntoSlack, which the header promises is
    // enough.
    for (size_t capacity : {want.size() + 100, want.size() + kCompressIntoSlack}) {
      auto got = c.CompressInto(std::span(room.data(), capacity), Chunked(in));
      ASSERT_TRUE(got.ok()) << got.error().text();
      ASSERT_TRUE(got->has_value()) << capacity << " for " << want.size();
      EXPECT_EQ(**got, want.size());
      EXPECT_TRUE(room.substr(0, want.size()) == want);
    }
    // One byte short of the form, less than the 4-byte header, and no room at all must each report
    // nullopt rather than an error.
    for (size_t capacity : {want.size() - 1, size_t(3), size_t(0)}) {
      auto got = c.CompressInto(std::span(room.data(), capacity), gather::Bytes::FromView(in));
      ASSERT_TRUE(got.ok()) << got.error().text();
      EXPECT_FALSE(got->has_value()) << capacity;
    }
  }
}

TEST_P(RoundTripTest, WrongHeaderIsRefused) {
  const Compressor& c = *GetParam();
  // A header of another compressor: gzip's 0x1000 when testing zstd, zstd's 0x1100 otherwise.
  std::string other =
      c.header_id() == 0x1100 ? std::string("\0\0\x10\0", 4) : std::string("\0\0\x11\0", 4);
  auto r = DecompressToString(c, other + "payload", true);
  EXPECT_TRUE(r.error().Is(kInvalidHeader));
  EXPECT_EQ(r.error().text(), "invalid compression header, expected " +
                                  HeaderIDText(c.header_id()) + " but got " +
                                  HeaderIDText(other[2] == 0x11 ? 0x1100 : 0x1000));
}

// Truncations, byte flips and garbage. Every codec must fail cleanly; those
// with a checksum must also never return different data.
TEST_P(RoundTripTest, CorruptInputFailsWithoutCrashing) {
  const Compressor& c = *GetParam();
  // Names starting with "deflate" carry no checksum, so a flipped byte may decode to different
  // data there.
  const bool checksummed = c.name().rfind("deflate", 0) != 0;
  std::string in = Mixed(200 << 10);
  // The header is stripped; the checks below decode bare streams with with_header false.
  std::string stream = CompressToString(c, in).value().substr(kHeaderSize);

  // Empty, one byte, five bytes, half and one byte short must each be kCorrupt.
  for (size_t cut : {size_t{0}, size_t{1}, size_t{5}, stream.size() / 2, stream.size() - 1}) {
    auto r = DecompressToString(c, stream.substr(0, cut), false);
    EXPECT_TRUE(r.error().Is(kCorrupt)) << "cut at " << cut;
  }
  // Fixed seed, so failures repeat; XOR with 1 to 255 always changes the byte.
  std::mt19937_64 rng(7);
  for (int i = 0; i < 300; ++i) {
    std::string bad = stream;
    size_t at = rng() % bad.size();
    bad[at] = static_cast<char>(bad[at] ^ (1 + rng() % 255));
    auto r = DecompressToString(c, bad, false);
    if (r.ok()) {
      if (checksummed) EXPECT_TRUE(*r == in) << "flip at " << at << " changed the data silently";
    } else {
      EXPECT_TRUE(r.error().Is(kCorrupt)) << r.error().text();
    }
  }
  for (int i = 0; i < 50; ++i) {
    std::string garbage = RandomBytes(1 + rng() % 5000, rng());
    auto r = DecompressToString(c, garbage, false);
    // Codecs without a checksum may accept random bytes; only checksummed ones must refuse them.
    if (checksummed) EXPECT_FALSE(r.ok());
  }
}

TEST_P(RoundTripTest, SharedAcrossThreads) {
  const Compressor& c = *GetParam();
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  // Four threads share one compressor, each with eight inputs of its own sizes and seeds.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 8; ++i) {
        std::string in = Text(20000 + 5000 * i, t * 100 + i);
        auto packed = CompressToString(c, in);
        // A failed compression is passed on as the result, so it counts as a failure below.
        auto back = packed.ok() ? DecompressToString(c, *packed, true) : packed;
        if (!back.ok() || *back != in) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(All, RoundTripTest, ::testing::ValuesIn(Working()), Name);

// The streams are the standard formats: the plain library calls read them.
TEST(StandardFormatTest, GzipFamiliesAreReadByZlibAndZstdByLibzstd) {
  std::string in = Mixed(1200 << 10);
  for (const char* name : {"gzip", "pgzip", "pgzip-best-compression", "deflate-default"}) {
    std::string stream = CompressToString(**CompressorByName(name), in).value().substr(4);
    z_stream s{};
    // windowBits -15 reads raw deflate for "deflate-default"; 15 + 16 reads the gzip wrapper for
    // the others.
    ASSERT_EQ(inflateInit2(&s, name[0] == 'd' ? -15 : 15 + 16), Z_OK);
    // One spare byte beyond the input's length, so output longer than the input would show in
    // total_out.
    std::string out(in.size() + 1, '\0');
    s.next_in = reinterpret_cast<Bytef*>(stream.data());
    s.avail_in = static_cast<uInt>(stream.size());
    s.next_out = reinterpret_cast<Bytef*>(out.data());
    s.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(inflate(&s, Z_FINISH), Z_STREAM_END) << name;
    // All input consumed by one inflate means the stream is a single gzip member, pgzip included.
    EXPECT_EQ(s.avail_in, 0u) << name << ": one gzip member";
    out.resize(s.total_out);
    inflateEnd(&s);
    EXPECT_TRUE(out == in) << name;
  }
  std::string z = CompressToString(**CompressorByName("zstd-fastest"), in).value().substr(4);
  std::string out(in.size(), '\0');
  // ZSTD_decompress returns the decompressed length, which must equal the input's length exactly.
  EXPECT_EQ(ZSTD_decompress(out.data(), out.size(), z.data(), z.size()), in.size());
  EXPECT_TRUE(out == in);
}

TEST(StandardFormatTest, ConcatenatedGzipMembersAreRead) {
  const Compressor& gz = **CompressorByName("gzip");
  std::string a = CompressToString(gz, "first ").value().substr(4);
  std::string b = CompressToString(gz, "second").value().substr(4);
  // Two members back to back decode to both contents joined; a member followed by bytes that are
  // not a member is corrupt.
  EXPECT_EQ(DecompressToString(gz, a + b, false).value(), "first second");
  EXPECT_TRUE(DecompressToString(gz, a + "junk", false).error().Is(kCorrupt));
}

TEST(ZstdLevelsTest, BetterTiersCompressSmaller) {
  std::string in = Text(1 << 20);
  size_t prev = SIZE_MAX;
  for (const char* name :
       {"zstd-fastest", "zstd", "zstd-better-compression", "zstd-best-compression"}) {
    size_t size = CompressToString(**CompressorByName(name), in).value().size();
    // Each tier must be strictly smaller than the one before on the same 1 MiB of text.
    EXPECT_LT(size, prev) << name;
    prev = size;
  }
}

// One encoder fed large, then many small, then large inputs again resizes
// its workspace each way and reuses freed ones: every frame must still be
// the one a new encoder writes for the same input, and decode back.
TEST(ZstdLevelsTest, ReusedWorkspacesGiveTheFramesOfANewEncoder) {
  // Large inputs, then 300 small ones growing by 37 bytes from 100, then larger again, then small,
  // then random.
  std::vector<std::string> inputs = {Text(1 << 20), Mixed(300000)};
  for (int i = 0; i < 300; ++i) inputs.push_back(Text(100 + i * 37));
  inputs.push_back(Text(2 << 20));
  inputs.push_back(Text(5000));
  inputs.push_back(RandomBytes(200000));
  for (int level : {1, 3, 9}) {
    auto reused = NewZstdCompressor(0x1100, "zstd", level);
    for (size_t i = 0; i < inputs.size(); ++i) {
      // A new encoder per input gives the reference frame that the reused one must match byte for
      // byte.
      auto fresh = NewZstdCompressor(0x1100, "zstd", level);
      std::string frame = CompressToString(*reused, inputs[i]).value();
      ASSERT_EQ(frame, CompressToString(*fresh, inputs[i]).value())
          << "level " << level << ", input " << i;
      ASSERT_EQ(DecompressToString(*reused, frame, true).value(), inputs[i]);
    }
  }
}

struct DecisionCase {
  const char* what;
  CompressionRequest request;
  std::string input;
  HeaderID want_header;
  bool want_not_compressible;
  // Null when the case must succeed; otherwise the kind the error must carry.
  const ErrorKind* want_error;
};

TEST(DecisionTest, CompressesOnlyWhenStrictlyShorter) {
  const std::string text = Text(100000);
  const std::string random = RandomBytes(100000);
  // Requests read {compressor, index_version, has_prefix}. "abc" is 3 bytes and the header alone
  // is 4, so it cannot shrink; with nothing requested no compressor runs, so not_compressible
  // stays false.
  const DecisionCase cases[] = {
      {"text shrinks", {0x1100, 2, false}, text, 0x1100, false, nullptr},
      {"random is stored as it is", {0x1100, 2, false}, random, 0, true, nullptr},
      {"random with s2", {0x1200, 2, false}, random, 0, true, nullptr},
      {"tiny input cannot win over its header", {0x1000, 2, false}, "abc", 0, true, nullptr},
      {"nothing requested", {0, 2, false}, text, 0, false, nullptr},
      {"old index, prefixed content", {0x1100, 1, true}, text, 0, false, nullptr},
      {"old index, data content", {0x1100, 1, false}, text, 0, false, &kCompressionNotEnabled},
      {"unknown compressor", {0x1999, 2, false}, text, 0, false, &kUnsupportedCompressor},
      {"lz4", {0x1400, 2, false}, text, 0, false, &kLZ4NotSupported},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    // Exactly the room CompressContent requires.
    std::string scratch(tc.input.size() + kCompressIntoSlack, '\0');
    auto r = CompressContent(tc.request, gather::Bytes::FromView(tc.input), std::span(scratch));
    if (tc.want_error) {
      ASSERT_FALSE(r.ok());
      EXPECT_TRUE(r.error().Is(*tc.want_error)) << r.error().text();
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(r->header_id, tc.want_header);
    EXPECT_EQ(r->not_compressible, tc.want_not_compressible);
    std::string stored = r->stored.ToString();
    if (r->header_id == 0) {
      EXPECT_TRUE(stored == tc.input);
      ASSERT_FALSE(r->stored.Chunks().empty());
      // The first chunk points at the caller's own bytes, which shows the plaintext was not
      // copied.
      EXPECT_EQ(r->stored.Chunks()[0].data(), tc.input.data()) << "stored as it is, without a copy";
    } else {
      EXPECT_LT(stored.size(), tc.input.size());
      gather::WriteBuffer back;
      ASSERT_TRUE(DecompressByHeader(back, gather::Bytes::FromView(stored)).ok());
      EXPECT_TRUE(back.ToString() == tc.input);
    }
  }
  std::string scratch(text.size() + kCompressIntoSlack, '\0');
  // Error texts are checked apart from the table: the ID in lower-case hex, and the lz4 kind
  // behind the "compression error: " prefix.
  auto r = CompressContent({0x1999, 2, false}, gather::Bytes::FromView(text), std::span(scratch));
  EXPECT_EQ(r.error().text(), "unsupported compressor 1999");
  auto lz4 = CompressContent({0x1400, 2, false}, gather::Bytes::FromView(text), std::span(scratch));
  EXPECT_EQ(lz4.error().text(), std::string("compression error: ") + kLZ4Text);
}

TEST(DecompressByHeaderTest, ReportsEachFailure) {
  gather::WriteBuffer out;
  // Two bytes cannot hold the 4-byte header.
  Error short_header = DecompressByHeader(out, gather::Bytes::FromView("\0\0"));
  EXPECT_TRUE(short_header.Is(kHeaderRead));
  Error unknown = DecompressByHeader(out, gather::Bytes::FromView(std::string("\0\0\x77\x01x", 5)));
  EXPECT_EQ(unknown.text(), "unsupported compressor 7701");
  // Header ID 0 marks stored data and is no compressor, so decompressing by it fails.
  Error zero = DecompressByHeader(out, gather::Bytes::FromView(std::string("\0\0\0\0x", 5)));
  EXPECT_TRUE(zero.Is(kUnsupportedCompressor));
  // A zstd header over "xyz" fails inside the codec: the error carries both kinds and starts with
  // the wrapper's prefix.
  Error bad = DecompressByHeader(out, gather::Bytes::FromView(std::string("\0\0\x11\0xyz", 7)));
  EXPECT_TRUE(bad.Is(kDecompressionFailed));
  EXPECT_TRUE(bad.Is(kCorrupt));
  EXPECT_EQ(bad.text().rfind("error decompressing: ", 0), 0u) << bad.text();
}

}  // namespace
}  // namespace tavro::compression
