// The pack blob layout with a real repository format on the file-system
// store: the bytes in order, the postamble, and recovering the local index
// through the 8192-byte tail and through the whole blob, intact and damaged.
#include <gtest/gtest.h>
#include <zlib.h>

#include <limits>

#include "common/strings.h"
#include "tavro/content/index/errors.h"
#include "tavro/content/index/index.h"
#include "tavro/content/pack/errors.h"
#include "tavro/content/pack/test_pack.h"
#include "tavro/encryption/errors.h"

namespace tavro::content::pack {
namespace {

using testing::BuiltPack;
using testing::MemoryReads;
using testing::PackTest;
using testing::RecordingStorage;

// Encodes seven bits per byte, low group first, with the high bit marking more bytes to follow:
// 300 becomes 0xac 0x02.
std::string Varint(uint64_t v) {
  std::string out;
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
  return out;
}

// Decodes the same form; it flags an EXPECT failure and returns what it has if the input runs out
// mid-varint.
uint64_t ReadVarint(std::string_view* in) {
  uint64_t v = 0;
  for (unsigned shift = 0;; shift += 7) {
    EXPECT_FALSE(in->empty());
    if (in->empty()) return v;
    auto b = static_cast<uint8_t>(in->front());
    in->remove_prefix(1);
    v |= uint64_t{b & 0x7fu} << shift;
    if (b < 0x80) return v;
  }
}

uint32_t Crc(std::string_view s) {
  return static_cast<uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(s.data()), static_cast<uInt>(s.size())));
}

std::string BigEndian32(uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
          static_cast<char>(v)};
}

// `body` followed by its CRC and the length byte.
std::string Seal(std::string body) {
  // Appends the big-endian CRC, then a length byte counting body plus CRC.
  body += BigEndian32(Crc(body));
  body.push_back(static_cast<char>(body.size()));
  return body;
}

// `blob` with its postamble replaced by `postamble`.
std::string WithPostamble(const std::string& blob, const std::string& postamble) {
  // Uses the old length byte to find where the old postamble starts, then swaps in the new one.
  size_t n = static_cast<uint8_t>(blob.back());
  return blob.substr(0, blob.size() - 1 - n) + postamble;
}

using PackLayout = PackTest;

TEST_F(PackLayout, BytesInOrder) {
  BuiltPack p = Build(5, 300);
  const std::string& b = p.bytes;

  // 1. The checksummed format bytes as they are: 2-byte length, format
  //    blob and HMAC, 2-byte length.
  ASSERT_GT(format_bytes_.size(), 4u);
  EXPECT_EQ(b.substr(0, format_bytes_.size()), format_bytes_);
  // The 2-byte length before and after the format blob must match.
  EXPECT_EQ(format_bytes_.substr(0, 2), format_bytes_.substr(format_bytes_.size() - 2));

  // 2. 32 bytes of preamble, then 3. the contents back to back.
  uint64_t at = format_bytes_.size() + kPreambleLength;
  // Entries come in identifier order, so they are re-sorted by offset to walk the contents as laid
  // out.
  std::vector<Info> by_offset = p.entries;
  std::sort(by_offset.begin(), by_offset.end(),
            [](const Info& x, const Info& y) { return x.pack_offset < y.pack_offset; });
  for (const Info& e : by_offset) {
    EXPECT_EQ(e.pack_offset, at);
    std::string plain;
    // Each content decrypts with the IV derived from its own plaintext's hash.
    Error err = transforms().Encryptor().Decrypt(
        b.substr(e.pack_offset, e.packed_length),
        ContentIV(*transforms().HashFunc().Sum(p.plaintexts[e.content_id.String()])), &plain);
    ASSERT_TRUE(err.ok()) << err.text();
    EXPECT_EQ(plain, p.plaintexts[e.content_id.String()]);
    at += e.packed_length;
  }
  // The contents end exactly where padding begins.
  EXPECT_EQ(static_cast<int64_t>(at), p.length_before_padding);

  // 6. The postamble, read by hand from the end.
  const size_t n = static_cast<uint8_t>(b.back());
  ASSERT_LT(n + 1, b.size());
  std::string_view body(b.data() + b.size() - 1 - n, n);
  // n - 4 leaves out the trailing CRC.
  std::string_view rest = body.substr(0, n - 4);
  EXPECT_EQ(ReadVarint(&rest), 1u);  // version
  const uint64_t iv_length = ReadVarint(&rest);
  EXPECT_EQ(iv_length, 16u);
  const std::string iv(rest.substr(0, iv_length));
  rest.remove_prefix(iv_length);
  const uint64_t offset = ReadVarint(&rest);
  const uint64_t length = ReadVarint(&rest);
  // Nothing may follow the length varint in a postamble written by FinishPack.
  EXPECT_TRUE(rest.empty());
  EXPECT_EQ(body.substr(n - 4), BigEndian32(Crc(body.substr(0, n - 4))));

  // 4. Padding up to the next multiple of 4096.
  const int64_t padding = 4096 - p.length_before_padding % 4096;
  EXPECT_EQ(static_cast<int64_t>(offset), p.length_before_padding + padding);
  EXPECT_EQ(offset % 4096, 0u);
  // Random padding is not all zeros.
  EXPECT_NE(b.substr(p.length_before_padding, padding), std::string(padding, '\0'));

  // 5. The encrypted local index fills the gap up to the postamble; its IV
  //    is the content IV of the index bytes' hash.
  EXPECT_EQ(offset + length + n + 1, b.size());
  // The overhead is 28 bytes here: ciphertext length equals EncryptedLength of the plaintext
  // length.
  EXPECT_EQ(length, transforms().Encryptor().EncryptedLength(length - 28));
  std::string plain;
  Error err = transforms().Encryptor().Decrypt(b.substr(offset, length), iv, &plain);
  ASSERT_TRUE(err.ok()) << err.text();
  // The stored IV must match the hash of the decrypted index.
  EXPECT_EQ(ContentIV(*transforms().HashFunc().Sum(plain)), iv);
  EXPECT_EQ(plain[0], index::kVersion2);
  auto idx = index::OpenBytes(plain, 28);
  ASSERT_TRUE(idx.ok()) << idx.error().text();
  EXPECT_EQ((*idx)->ApproximateCount(), 5u);
  for (const Info& e : p.entries) {
    Info got;
    auto found = (*idx)->GetInfo(e.content_id, &got);
    ASSERT_TRUE(found.ok() && *found);
    EXPECT_EQ(got, e);
  }

  // ParsePostamble accepts the whole blob, since it reads only from the end.
  auto parsed = ParsePostamble(b);
  ASSERT_TRUE(parsed.ok()) << parsed.error().text();
  EXPECT_EQ(parsed->local_index_iv, iv);
  EXPECT_EQ(parsed->local_index_offset, offset);
  EXPECT_EQ(parsed->local_index_length, length);
}

TEST_F(PackLayout, AlignedLengthGetsAFullPaddingUnit) {
  // FillerToAlign chooses extra bytes that bring the pre-padding length to a multiple of 4096.
  const size_t filler = FillerToAlign(3, 50);
  BuiltPack p = Build(3, 50, filler);
  ASSERT_EQ(p.length_before_padding % 4096, 0);
  auto parsed = ParsePostamble(p.bytes);
  ASSERT_TRUE(parsed.ok()) << parsed.error().text();
  EXPECT_EQ(parsed->local_index_offset, static_cast<uint64_t>(p.length_before_padding) + 4096);

  // One byte more needs 4095.
  BuiltPack q = Build(3, 50, filler + 1);
  parsed = ParsePostamble(q.bytes);
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(parsed->local_index_offset, static_cast<uint64_t>(q.length_before_padding) + 4095);
}

TEST_F(PackLayout, PreamblePaddingAndIndexSuffixAreRandom) {
  velmora::gather::WriteBuffer a, b;
  StartPack(&a, format_bytes_);
  StartPack(&b, format_bytes_);
  EXPECT_EQ(a.Length(), static_cast<int64_t>(format_bytes_.size() + kPreambleLength));
  // Only the random preamble can differ, since both get the same format bytes.
  EXPECT_NE(a.ToString(), b.ToString());

  index::Builder entries;
  entries.Add(index::testing::Entry(index::testing::MakeID(1), "pack"));
  ASSERT_TRUE(FinishPack(&a, entries, index::kVersion2, transforms()).ok());
  ASSERT_TRUE(FinishPack(&b, entries, index::kVersion2, transforms()).ok());
  auto pa = ParsePostamble(a.ToString());
  auto pb = ParsePostamble(b.ToString());
  ASSERT_TRUE(pa.ok() && pb.ok());
  // Same offset and length, but the index bytes (random suffix) differ, so
  // their IVs do too.
  EXPECT_EQ(pa->local_index_offset, pb->local_index_offset);
  EXPECT_EQ(pa->local_index_length, pb->local_index_length);
  EXPECT_NE(pa->local_index_iv, pb->local_index_iv);
}

TEST_F(PackLayout, FinishPackFailureLeavesTheBufferAlone) {
  velmora::gather::WriteBuffer buf;
  StartPack(&buf, format_bytes_);
  const std::string before = buf.ToString();
  index::Builder entries;
  entries.Add(index::testing::Entry(index::testing::MakeID(1), "pack"));
  // An index version the builder cannot produce makes the first step fail, before any write.
  Error err = FinishPack(&buf, entries, 7, transforms());
  ASSERT_TRUE(err.failed());
  EXPECT_TRUE(err.text().starts_with("unable to build local index")) << err.text();
  EXPECT_EQ(buf.ToString(), before);
}

TEST(Postamble, RoundTrip) {
  // Offsets around varint width changes: 127 takes one byte, 128 two, and the maximum value ten.
  for (uint64_t v : {uint64_t{0}, uint64_t{127}, uint64_t{128}, uint64_t{1} << 32,
                     std::numeric_limits<uint64_t>::max()}) {
    Postamble p{std::string(16, 'i'), v, v / 3};
    auto bytes = EncodePostamble(p);
    ASSERT_TRUE(bytes.ok()) << bytes.error().text();
    // The length byte counts all bytes but itself.
    EXPECT_EQ(static_cast<uint8_t>(bytes->back()), bytes->size() - 1);
    // Leading bytes show the parser works from the end and ignores what comes before.
    auto back = ParsePostamble("leading bytes" + *bytes);
    ASSERT_TRUE(back.ok()) << back.error().text();
    EXPECT_EQ(back->local_index_iv, p.local_index_iv);
    EXPECT_EQ(back->local_index_offset, v);
    EXPECT_EQ(back->local_index_length, v / 3);
  }
}

TEST(Postamble, ByteForByte) {
  Postamble p{"0123456789abcdef", 8192, 300};
  auto bytes = EncodePostamble(p);
  ASSERT_TRUE(bytes.ok());
  // 0x01 version, 0x10 is IV length 16, 8192 = 64*128 encodes as 0x80 0x40, and 300 as 0xac 0x02;
  // 22 body bytes plus 4 CRC give a length byte of 26.
  std::string body = std::string("\x01\x10", 2) + "0123456789abcdef" + "\x80\x40" + "\xac\x02";
  EXPECT_EQ(*bytes, body + BigEndian32(Crc(body)) + char(body.size() + 4));
}

TEST(Postamble, LongestThatFits) {
  // version 1 + IV length 2 (a two-byte varint) + IV + offset 1 + length 1
  // + CRC 4 = IV + 9 bytes before the length byte.
  auto fits = EncodePostamble({std::string(246, 'x'), 0, 0});
  ASSERT_TRUE(fits.ok()) << fits.error().text();
  EXPECT_EQ(fits->size(), 256u);
  EXPECT_EQ(static_cast<uint8_t>(fits->back()), 255);
  // A leading byte is needed because Find requires the tail to be longer than the length byte's
  // value.
  auto back = ParsePostamble(std::string("x") + *fits);
  ASSERT_TRUE(back.ok()) << back.error().text();
  EXPECT_EQ(back->local_index_iv, std::string(246, 'x'));

  auto too_long = EncodePostamble({std::string(247, 'x'), 0, 0});
  ASSERT_TRUE(too_long.failed());
  EXPECT_TRUE(too_long.error().Is(kPostambleTooLong));
  EXPECT_EQ(too_long.error().text(), "postamble too long: 256");
}

TEST(Postamble, DamagedOnesAreRefused) {
  const std::string iv(16, 'v');
  const std::string good = *EncodePostamble({iv, 4096, 200});
  std::string bad_crc = good;
  // size() - 2 is the CRC's last byte, just before the length byte.
  bad_crc[bad_crc.size() - 2] ^= 1;
  std::string bad_payload = good;
  // Byte 3 lies inside the IV, after the version and IV length bytes.
  bad_payload[3] ^= 1;
  struct Case {
    std::string name;
    std::string tail;
    std::string why;
  } cases[] = {
      {"empty", "", "no data"},
      {"length byte 0", std::string(20, 'x') + '\0', "invalid postamble length 0"},
      {"length byte 4", std::string(20, 'x') + '\x04', "invalid postamble length 4"},
      {"length byte equal to the data", good.substr(1), "exceeds"},
      {"length byte beyond the data", std::string(3, 'x') + '\x05', "exceeds"},
      {"CRC damaged", bad_crc, "postamble checksum mismatch"},
      {"payload damaged", bad_payload, "postamble checksum mismatch"},
      {"version 2", Seal("\x02\x10" + iv + "\x01\x01"), "unsupported postamble version 2"},
      {"version 0", Seal(std::string("\x00\x10", 2) + iv + "\x01\x01"),
       "unsupported postamble version 0"},
      {"version varint cut", Seal("\x81"), "invalid postamble version"},
      {"IV longer than the postamble", Seal("\x01\x40" + iv + "\x01\x01"),
       "invalid local index IV length"},
      {"no offset", Seal("\x01\x10" + iv), "invalid local index offset"},
      {"offset cut", Seal("\x01\x10" + iv + "\x80"), "invalid local index offset"},
      {"offset beyond 64 bits", Seal("\x01\x10" + iv + std::string(9, '\xff') + "\x02\x01"),
       "invalid local index offset"},
      {"no length", Seal("\x01\x10" + iv + "\x01"), "invalid local index length"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = ParsePostamble(c.tail);
    ASSERT_TRUE(p.failed());
    EXPECT_TRUE(p.error().Is(kInvalidPostamble));
    EXPECT_TRUE(p.error().text().starts_with("unable to find valid postamble: "))
        << p.error().text();
    EXPECT_NE(p.error().text().find(c.why), std::string::npos) << p.error().text();
  }
  // The smallest valid one: L = 5 (version byte and CRC... and nothing
  // else) is refused for the missing IV length, not for its size.
  auto tiny = ParsePostamble("x" + Seal("\x01"));
  ASSERT_TRUE(tiny.failed());
  EXPECT_NE(tiny.error().text().find("invalid local index IV length"), std::string::npos);
  // An empty IV and zero offset and length are well-formed.
  EXPECT_TRUE(ParsePostamble("x" + Seal(std::string("\x01\x00\x00\x00", 4))).ok());
}

// Wraps the repository store in RecordingStorage so each test can check which ranges were read.
class Recovery : public PackTest {
 protected:
  void SetUp() override {
    PackTest::SetUp();
    recording_ = std::make_shared<RecordingStorage>(repo_.storage());
  }

  // Recovers `p` (written to the store) and checks its entries.
  void ExpectRecovered(const BuiltPack& p, int64_t length, std::vector<std::string>* log) {
    // Clears earlier reads so reads() reflects only this recovery.
    recording_->clear();
    auto got = RecoverLocalIndex(ctx(), *recording_, p.id, length, transforms(),
                                 [&](std::string_view line) { log->emplace_back(line); });
    ASSERT_TRUE(got.ok()) << got.error().text();
    // Entries must match the built pack exactly and come sorted by content identifier.
    EXPECT_EQ(*got, p.entries);
    EXPECT_TRUE(std::is_sorted(got->begin(), got->end(), [](const Info& a, const Info& b) {
      return a.content_id < b.content_id;
    }));
  }

  std::shared_ptr<RecordingStorage> recording_;
};

// Below 8192 bytes there is no tail attempt: one whole-blob read and nothing logged.
TEST_F(Recovery, SmallPackIsReadWhole) {
  BuiltPack p = Build(4, 100);
  ASSERT_LT(p.bytes.size(), 8192u);
  Put(p.id, p.bytes);
  std::vector<std::string> log;
  ExpectRecovered(p, static_cast<int64_t>(p.bytes.size()), &log);
  EXPECT_TRUE(log.empty());
  auto reads = recording_->reads();
  ASSERT_EQ(reads.size(), 1u);
  EXPECT_EQ(reads[0].offset, 0);
  EXPECT_EQ(reads[0].length, -1);
}

// The index lies inside the last 8192 bytes, so the single tail read suffices.
TEST_F(Recovery, LargePackWithSmallIndexReadsOnlyItsTail) {
  BuiltPack p = Build(4, 4000);
  ASSERT_GT(p.bytes.size(), 8192u);
  Put(p.id, p.bytes);
  std::vector<std::string> log;
  ExpectRecovered(p, static_cast<int64_t>(p.bytes.size()), &log);
  EXPECT_TRUE(log.empty()) << log[0];
  auto reads = recording_->reads();
  ASSERT_EQ(reads.size(), 1u);
  EXPECT_EQ(reads[0].offset, static_cast<int64_t>(p.bytes.size()) - 8192);
  EXPECT_EQ(reads[0].length, 8192);
}

// An index over 8192 bytes must start before the tail, so the tail attempt logs its reason and a
// second, whole-blob read follows.
TEST_F(Recovery, IndexLargerThanTheTailFallsBackToTheWholeBlob) {
  BuiltPack p = Build(400, 10);
  auto post = ParsePostamble(p.bytes);
  ASSERT_TRUE(post.ok());
  ASSERT_GT(post->local_index_length, 8192u);
  Put(p.id, p.bytes);
  std::vector<std::string> log;
  ExpectRecovered(p, static_cast<int64_t>(p.bytes.size()), &log);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0], "not enough data read during optimized attempt " + p.id);
  auto reads = recording_->reads();
  ASSERT_EQ(reads.size(), 2u);
  EXPECT_EQ(reads[0].length, 8192);
  EXPECT_EQ(reads[1].offset, 0);
  EXPECT_EQ(reads[1].length, -1);
  EXPECT_EQ(p.entries.size(), 400u);
}

TEST_F(Recovery, IndexVersion1IsRecoveredWithTheEncryptionOverhead) {
  BuiltPack p = Build(5, 100, 0, index::kVersion1);
  Put(p.id, p.bytes);
  std::vector<std::string> log;
  // Version 1 keeps no original length: packed length minus the overhead
  // gives it back exactly.
  ExpectRecovered(p, static_cast<int64_t>(p.bytes.size()), &log);
}

TEST_F(Recovery, WrongOrUnknownLengthStillRecovers) {
  BuiltPack p = Build(4, 4000);
  Put(p.id, p.bytes);
  std::vector<std::string> log;
  // A length too long fails the tail read, then the whole blob is read.
  ExpectRecovered(p, static_cast<int64_t>(p.bytes.size()) + 100, &log);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_NE(log[0].find("optimized attempt could not read the last 8192 bytes of " + p.id),
            std::string::npos)
      << log[0];
  // A length too short reads a tail that does not end with the postamble.
  log.clear();
  // One byte too short moves the tail window back, so its last byte is not the length byte.
  ExpectRecovered(p, static_cast<int64_t>(p.bytes.size()) - 1, &log);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_NE(log[0].find("unable to find valid postamble in file " + p.id), std::string::npos);
  // No length: straight to the whole blob.
  log.clear();
  ExpectRecovered(p, -1, &log);
  EXPECT_TRUE(log.empty());
  EXPECT_EQ(recording_->reads().size(), 1u);
}

TEST_F(Recovery, BlobOfExactlyTheTailLength) {
  // A real pack is a multiple of 4096 plus its index and postamble, so move
  // a real local index to the end of a blob of exactly 8192 bytes.
  const BuiltPack p = Build(4, 100);
  const Postamble post = *ParsePostamble(p.bytes);
  const std::string index = p.bytes.substr(post.local_index_offset, post.local_index_length);
  const size_t postamble_size = EncodePostamble(post)->size();
  // The index goes just before the postamble so the blob ends at exactly 8192 bytes; the assert
  // confirms the offset's varint width did not change the postamble size.
  const uint64_t offset = 8192 - postamble_size - index.size();
  const std::string blob = std::string(offset, 'z') + index +
                           *EncodePostamble({post.local_index_iv, offset, index.size()});
  ASSERT_EQ(blob.size(), 8192u);

  auto memory = std::make_shared<MemoryReads>(repo_.storage());
  memory->blobs[p.id] = blob;
  RecordingStorage recording(memory);
  std::vector<std::string> log;
  // With length equal to kLocalIndexTailLength the tail read starts at 0 and covers the whole
  // blob.
  auto got = RecoverLocalIndex(ctx(), recording, p.id, 8192, transforms(),
                               [&](std::string_view line) { log.emplace_back(line); });
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(*got, p.entries);
  EXPECT_TRUE(log.empty());
  auto reads = recording.reads();
  ASSERT_EQ(reads.size(), 1u);
  EXPECT_EQ(reads[0].offset, 0);
  EXPECT_EQ(reads[0].length, 8192);

  // One byte shorter: the whole blob at once.
  memory->blobs[p.id] = blob.substr(1);
  recording.clear();
  // At 8191 the length is below the tail size, so only the whole-blob read happens.
  got = RecoverLocalIndex(ctx(), recording, p.id, 8191, transforms());
  EXPECT_TRUE(got.failed());  // the offset now points one byte too far
  reads = recording.reads();
  ASSERT_EQ(reads.size(), 1u);
  EXPECT_EQ(reads[0].length, -1);
}

// Each damage runs on a pack below and one above 8192 bytes. The large one also takes the tail
// path, but the error checked is the one from the whole-blob read.
TEST_F(Recovery, DamagedBlobsGiveClearErrors) {
  auto memory = std::make_shared<MemoryReads>(repo_.storage());
  const BuiltPack small = Build(4, 100);
  const BuiltPack large = Build(4, 4000);
  ASSERT_LT(small.bytes.size(), 8192u);
  ASSERT_GT(large.bytes.size(), 8192u);

  struct Damage {
    std::string name;
    std::function<std::string(const std::string& blob, const Postamble& p)> apply;
    std::string text;  // followed by the blob identifier
    const velmora::ErrorKind* kind;
  } damages[] = {
      {"cut by one byte",
       [](const std::string& b, const Postamble&) { return b.substr(0, b.size() - 1); },
       "unable to find valid postamble in file ", &kInvalidPostamble},
      {"length byte zero",
       [](const std::string& b, const Postamble&) { return b.substr(0, b.size() - 1) + '\0'; },
       "unable to find valid postamble in file ", &kInvalidPostamble},
      {"CRC damaged",
       [](std::string b, const Postamble&) {
         // size() - 3 falls inside the 4 CRC bytes.
         b[b.size() - 3] ^= 0x10;
         return b;
       },
       "unable to find valid postamble in file ", &kInvalidPostamble},
      {"version 2",
       [](const std::string& b, const Postamble& p) {
         // A correctly sealed postamble with version 2 fails on the version alone.
         return WithPostamble(b, Seal("\x02" + Varint(p.local_index_iv.size()) + p.local_index_iv +
                                      Varint(p.local_index_offset) + Varint(p.local_index_length)));
       },
       "unable to find valid postamble in file ", &kInvalidPostamble},
      {"offset beyond the blob",
       [](const std::string& b, const Postamble& p) {
         return WithPostamble(b, *EncodePostamble({p.local_index_iv, b.size() + 1, 10}));
       },
       "unable to find valid local index in file ", &kInvalidLocalIndex},
      {"length beyond the blob",
       [](const std::string& b, const Postamble& p) {
         return WithPostamble(b,
                              *EncodePostamble({p.local_index_iv, p.local_index_offset, b.size()}));
       },
       "unable to find valid local index in file ", &kInvalidLocalIndex},
      {"offset plus length overflows",
       [](const std::string& b, const Postamble& p) {
         // Offset plus length would wrap past 2^64; the difference checks reject it instead.
         return WithPostamble(
             b, *EncodePostamble({p.local_index_iv, std::numeric_limits<uint64_t>::max() - 1, 4}));
       },
       "unable to find valid local index in file ", &kInvalidLocalIndex},
      {"length overflows",
       [](const std::string& b, const Postamble& p) {
         return WithPostamble(b, *EncodePostamble({p.local_index_iv, p.local_index_offset,
                                                   std::numeric_limits<uint64_t>::max()}));
       },
       "unable to find valid local index in file ", &kInvalidLocalIndex},
      {"index byte flipped",
       [](std::string b, const Postamble& p) {
         // Flipping a byte 40 bytes into the ciphertext must make decryption fail.
         b[p.local_index_offset + 40] ^= 1;
         return b;
       },
       "unable to decrypt local index in file ", &encryption::kDecryptFailed},
      {"index shortened by one byte",
       [](const std::string& b, const Postamble& p) {
         return WithPostamble(b, *EncodePostamble({p.local_index_iv, p.local_index_offset,
                                                   p.local_index_length - 1}));
       },
       "unable to decrypt local index in file ", &encryption::kDecryptFailed},
      {"empty index",
       [](const std::string& b, const Postamble& p) {
         // A zero-length index is too short for the encryptor to accept.
         return WithPostamble(b, *EncodePostamble({p.local_index_iv, p.local_index_offset, 0}));
       },
       "unable to decrypt local index in file ", &encryption::kCiphertextTooShort},
      {"wrong IV",
       [](const std::string& b, const Postamble& p) {
         std::string iv = p.local_index_iv;
         iv[0] ^= 1;
         return WithPostamble(b,
                              *EncodePostamble({iv, p.local_index_offset, p.local_index_length}));
       },
       "unable to decrypt local index in file ", &encryption::kDecryptFailed},
      {"only a postamble",
       [](const std::string& b, const Postamble&) {
         // Keeps only the postamble, so its offset points past the remaining bytes.
         return b.substr(b.size() - 1 - static_cast<uint8_t>(b.back()));
       },
       "unable to find valid local index in file ", &kInvalidLocalIndex},
      {"empty blob", [](const std::string&, const Postamble&) { return std::string(); },
       "unable to find valid postamble in file ", &kInvalidPostamble},
  };

  for (const BuiltPack* base : {&small, &large}) {
    const Postamble p = *ParsePostamble(base->bytes);
    for (const Damage& d : damages) {
      SCOPED_TRACE(d.name + (base == &small ? " (small)" : " (large)"));
      // The pointer difference gives each damage its own blob name, so no stored bytes are reused.
      const std::string id = base->id + "-" + std::to_string(&d - damages);
      const std::string bytes = d.apply(base->bytes, p);
      memory->blobs[id] = bytes;
      auto got =
          RecoverLocalIndex(ctx(), *memory, id, static_cast<int64_t>(bytes.size()), transforms());
      ASSERT_TRUE(got.failed());
      EXPECT_TRUE(got.error().text().starts_with(d.text + id)) << got.error().text();
      EXPECT_TRUE(got.error().Is(*d.kind)) << got.error().text();
    }
  }

  // Encrypted properly, but not an index.
  const std::string garbage = "this is not an index at all";
  auto digest = transforms().HashFunc().Sum(garbage);
  std::string sealed;
  ASSERT_TRUE(transforms().Encryptor().Encrypt(garbage, ContentIV(*digest), &sealed).ok());
  std::string blob = format_bytes_ + std::string(kPreambleLength + 4000, 'x');
  // The offset is the blob's size before the sealed bytes are appended, so it points at them.
  Postamble p{std::string(ContentIV(*digest)), blob.size(), sealed.size()};
  blob += sealed + *EncodePostamble(p);
  memory->blobs["pnotindex"] = blob;
  auto got = RecoverLocalIndex(ctx(), *memory, "pnotindex", static_cast<int64_t>(blob.size()),
                               transforms());
  ASSERT_TRUE(got.failed());
  EXPECT_TRUE(got.error().text().starts_with("unable to open local index in file pnotindex"))
      << got.error().text();
  EXPECT_TRUE(got.error().Is(kInvalidLocalIndex));
  EXPECT_TRUE(got.error().Is(index::kInvalidIndex));

  // A blob that is not there.
  got = RecoverLocalIndex(ctx(), *repo_.storage(), "pmissing", 10000, transforms());
  ASSERT_TRUE(got.failed());
  EXPECT_TRUE(got.error().text().starts_with("unable to read pack blob pmissing"))
      << got.error().text();
  EXPECT_TRUE(got.error().Is(blob::kBlobNotFound));
}

TEST_F(Recovery, EveryDamagedOrCutTailFailsCleanly) {
  auto memory = std::make_shared<MemoryReads>(repo_.storage());
  for (const BuiltPack& base : {Build(4, 100), Build(4, 4000)}) {
    const std::string& b = base.bytes;
    const size_t from = ParsePostamble(b)->local_index_offset;  // padding is not checked
    // Every byte from the index start to the end is covered, whether by decryption or by the
    // postamble's CRC and bounds checks.
    for (size_t i = from; i < b.size(); ++i) {
      for (uint8_t mask : {uint8_t{0x01}, uint8_t{0x80}, uint8_t{0xff}}) {
        std::string bytes = b;
        bytes[i] = static_cast<char>(bytes[i] ^ mask);
        memory->blobs["pdamaged"] = bytes;
        auto got = RecoverLocalIndex(ctx(), *memory, "pdamaged", static_cast<int64_t>(bytes.size()),
                                     transforms());
        EXPECT_TRUE(got.failed()) << "byte " << i << " mask " << int(mask);
      }
    }
    // Every byte count is tried near the start and from the index start on, every 97th in between;
    // any blob shorter than the full pack must fail.
    for (size_t cut = 0; cut < b.size(); cut += (cut < 64 || cut >= from ? 1 : 97)) {
      memory->blobs["pcut"] = b.substr(0, cut);
      auto got = RecoverLocalIndex(ctx(), *memory, "pcut", static_cast<int64_t>(cut), transforms());
      EXPECT_TRUE(got.failed()) << "cut at " << cut;
    }
  }
}

}  // namespace
}  // namespace tavro::content::pack
