/*
 * Exercises index writing and reading end to end. It covers golden byte layouts for both versions,
 * round trips of fields at their limits, and how the version 2 value size grows with the entries.
 * It also covers entries the writer must refuse, lookups that must hit or miss exactly, range
 * iteration, concurrent readers, opening through a memory mapping, and the random suffix Build
 * appends. Most tests serialize a Builder, reopen the bytes and compare every field with what was
 * added.
 */
#include "tavro/content/index/index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>
#include <vector>

#include "common/strings.h"
#include "tavro/content/index/builder.h"
#include "tavro/content/index/errors.h"
#include "tavro/content/index/mapped_file.h"
#include "tavro/content/index/test_entries.h"
#include "testing/temp_dir.h"

namespace tavro::content::index {
namespace {

using testing::Entry;
using testing::MakeID;
using testing::MustOpen;
using testing::Serialize;

// Decodes spaced hex; the spaces only group fields in the golden strings below.
std::string Unhex(std::string_view hex) {
  std::string out;
  std::string clean;
  for (char c : hex) {
    if (c != ' ') clean.push_back(c);
  }
  EXPECT_TRUE(velmora::HexDecode(clean, out)) << hex;
  return out;
}

// Two entries drawn byte by byte from the layouts.
Builder GoldenBuilder() {
  Builder b;
  // A two-byte digest gives a three-byte key, one more than the digest, just as SmallestKey's
  // one-byte digests give two-byte keys.
  Info e1 = Entry(*ID::FromHash("", "\x01\x02"), "p1", 0x01020304);
  e1.pack_offset = 5;
  e1.original_length = 0x0A0B0C;
  e1.packed_length = 0x000102;
  Info e2 = Entry(*ID::FromHash("k", std::string("\x00\xff", 2)), "p2", 7, true);
  e2.pack_offset = 0x10;
  e2.original_length = 3;
  e2.packed_length = 4;
  // Added in reverse order, so the golden bytes also show the builder's sorting.
  b.Add(e2);
  b.Add(e1);
  return b;
}

TEST(IndexFormatTest, Version2Bytes) {
  std::string want = Unhex(
      "02 03 0010 00000002 00000002 01 00000000"     // header
      "000102 01020304 00000005 0a0b0c 000102 0000"  // entry 1
      "6b00ff 00000007 80000010 000003 000004 0001"  // entry 2, deleted, pack 1
      "02 00000047 02 00000049"                      // pack records
      "00000000 02 00"                               // format record
      "70317032");                                   // "p1p2"
  // Comparing hex text makes a mismatch show the differing bytes.
  EXPECT_EQ(velmora::HexEncode(Serialize(GoldenBuilder(), kVersion2)), velmora::HexEncode(want));
}

TEST(IndexFormatTest, Version1Bytes) {
  std::string want = Unhex(
      "01 03 0014 00000002"                                 // header
      "000102 0000010203040202 00000036 00000005 00000102"  // entry 1
      "6b00ff 0000000000070202 00000038 80000010 00000004"  // entry 2, deleted
      "70317032");                                          // "p1p2"
  EXPECT_EQ(velmora::HexEncode(Serialize(GoldenBuilder(), kVersion1)), velmora::HexEncode(want));
}

size_t ValueSize(const std::string& bytes) {
  // Bytes 2 and 3 of either version's header, read big-endian.
  return size_t(uint8_t(bytes[2])) << 8 | uint8_t(bytes[3]);
}

// Reads back every entry of `b` from `bytes` and compares all fields.
void ExpectRoundTrip(const Builder& b, const std::string& bytes, uint32_t overhead = 0,
                     bool v1 = false) {
  auto idx = MustOpen(bytes, overhead);
  ASSERT_TRUE(idx);
  EXPECT_EQ(idx->ApproximateCount(), b.size());
  for (const Info* want : b.Sorted()) {
    Info got;
    auto found = idx->GetInfo(want->content_id, &got);
    ASSERT_TRUE(found.ok()) << found.error().text();
    ASSERT_TRUE(*found) << want->content_id.String();
    Info expect = *want;
    // Version 1 stores no original length, so the expected one is packed minus overhead, floored
    // at 0. Packed 27 with overhead 28 reads back as 0.
    if (v1) {
      expect.original_length = want->packed_length > overhead ? want->packed_length - overhead : 0;
    }
    EXPECT_EQ(got, expect) << InfoToJson(got) << "\n" << InfoToJson(expect);
  }
  // Iteration gives the same entries in order.
  std::vector<const Info*> sorted = b.Sorted();
  // Iteration must give exactly the builder's sorted order, with no extra or missing entries.
  size_t n = 0;
  Error err = idx->Iterate(IDRange::All(), [&](const InfoRef& ref) {
    EXPECT_LT(n, sorted.size());
    if (n < sorted.size()) EXPECT_EQ(ref.content_id, sorted[n]->content_id);
    ++n;
    return Error();
  });
  EXPECT_TRUE(err.ok()) << err.text();
  EXPECT_EQ(n, sorted.size());
}

TEST(IndexFormatTest, Version2FieldsAtTheirLimits) {
  Builder b;
  Info lo = Entry(MakeID(0, "", 32), "", 0);
  lo.pack_offset = 0;
  lo.original_length = 0;
  lo.packed_length = 0;
  lo.format_version = 0;
  lo.compression_header_id = 0;
  // Each of hi's values is the largest the version 2 writer accepts. EntriesThatCannotBeWritten
  // shows the next value up is rejected for the timestamp (0x100000000), the pack offset
  // (0x40000000) and the packed length (0x10000000).
  Info hi = Entry(MakeID(~0ull, "z", 32), std::string(255, 'q'), 0xFFFFFFFF, true);
  hi.pack_offset = 0x3FFFFFFF;
  hi.original_length = 0xFFFFFFF;
  hi.packed_length = 0xFFFFFFF;
  hi.format_version = 255;
  hi.compression_header_id = 0xFFFFFFFF;
  hi.encryption_key_id = 255;
  Info mid = Entry(MakeID(7, "k", 32), "p", 1);
  mid.original_length = 0x1000000;  // just past 24 bits
  mid.packed_length = 0xFFFFFF;     // just within
  b.Add(lo);
  b.Add(hi);
  b.Add(mid);
  std::string bytes = Serialize(b, kVersion2);
  EXPECT_EQ(bytes[1], 33);           // key length
  EXPECT_EQ(ValueSize(bytes), 19u);  // long lengths
  ExpectRoundTrip(b, bytes);
}

TEST(IndexFormatTest, SmallestKey) {
  Builder b;
  // One-byte digests give the shortest key, two bytes, and both versions accept it.
  b.Add(Entry(*ID::FromHash("", std::string(1, '\0')), "p", 5));
  b.Add(Entry(*ID::FromHash("", "\xff"), "p", 6));
  for (int v : {kVersion1, kVersion2}) {
    std::string bytes = Serialize(b, v);
    EXPECT_EQ(bytes[1], 2);
    ExpectRoundTrip(b, bytes, 0, v == kVersion1);
  }
}

TEST(IndexFormatTest, Version1FieldsAtTheirLimits) {
  Builder b;
  Info lo = Entry(MakeID(0), "p", 0);
  lo.pack_offset = 0;
  lo.packed_length = 0;
  lo.format_version = 0;
  // Timestamp 2^48 - 1 and pack offset 0x7FFFFFFF are the version 1 maxima;
  // EntriesThatCannotBeWritten refuses 2^48 and 0x80000000.
  Info hi = Entry(MakeID(~0ull, "z"), std::string(255, 'q'), (int64_t(1) << 48) - 1, true);
  hi.pack_offset = 0x7FFFFFFF;
  hi.packed_length = 0xFFFFFFFF;
  hi.format_version = 255;
  Info shorter = Entry(MakeID(3, "m"), "p", 9);
  shorter.packed_length = 27;  // below the overhead: original length 0
  b.Add(lo);
  b.Add(hi);
  b.Add(shorter);
  ExpectRoundTrip(b, Serialize(b, kVersion1), 28, true);
}

TEST(IndexFormatTest, ValueSizeFollowsTheEntries) {
  struct Case {
    const char* name;
    int formats;
    int packs;
    uint32_t length;
    size_t want;
  } cases[] = {
      {"one format, one pack", 1, 1, 100, 16},
      {"65536 packs", 1, 65536, 100, 16},
      {"two formats", 2, 1, 100, 17},
      {"65537 packs", 1, 65537, 100, 18},
      {"65537 packs, two formats", 2, 65537, 100, 18},
      {"length 0xFFFFFF", 1, 1, 0xFFFFFF, 16},
      {"length 0x1000000", 1, 1, 0x1000000, 19},
      {"all at once", 3, 65537, 0x1000000, 19},
  };
  // The cases show the rule. The base is 16 bytes, 17 with more than one format, and 18 once there
  // are more than 65536 packs (formats then fit too). It becomes 19 once any length reaches
  // 0x1000000.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Builder b;
    // There are enough entries to reach both the format count and the pack count. Identifiers are
    // spaced by 7919 so they differ, and entry i uses pack i % packs and format i % formats. Only
    // the last entry carries the case's length.
    int n = std::max(c.formats, c.packs);
    for (int i = 0; i < n; ++i) {
      Info e = Entry(MakeID(uint64_t(i) * 7919), "p" + std::to_string(i % c.packs));
      e.compression_header_id = uint32_t(i % c.formats);
      e.packed_length = i == n - 1 ? c.length : 10;
      b.Add(e);
    }
    std::string bytes = Serialize(b, kVersion2);
    EXPECT_EQ(ValueSize(bytes), c.want);
    ExpectRoundTrip(b, bytes);
  }
}

TEST(IndexFormatTest, TwoHundredFiftyFiveFormatsFitAndOneMoreDoesNot) {
  Builder b;
  // 255 distinct formats still fit in the version 2 layout.
  for (uint32_t i = 0; i < 255; ++i) {
    Info e = Entry(MakeID(i), "p");
    e.compression_header_id = i;
    b.Add(e);
  }
  ExpectRoundTrip(b, Serialize(b, kVersion2));
  Info e = Entry(MakeID(1000), "p");
  e.compression_header_id = 1000;
  b.Add(e);
  velmora::gather::WriteBuffer buf;
  // Calls WriteIndex directly, so the error comes back unwrapped and no suffix is attempted.
  Error err = WriteIndex(b.Sorted(), kVersion2, &buf);
  EXPECT_TRUE(err.Is(kCannotEncode));
  EXPECT_EQ(err.text(), "unsupported - too many unique formats 256 (max 255)");
}

TEST(IndexFormatTest, EntriesThatCannotBeWritten) {
  Info too_long = Entry(MakeID(1), "p");
  too_long.packed_length = 0x10000000;
  Info too_far = Entry(MakeID(1), "p");
  too_far.pack_offset = 0x40000000;
  Info v1_too_far = Entry(MakeID(1), "p");
  v1_too_far.pack_offset = 0x80000000;
  Info compressed = Entry(MakeID(1), "p");
  compressed.compression_header_id = 0x1100;
  struct Case {
    std::vector<Info> entries;
    int version;
    std::string want;
  } cases[] = {
      {{too_long},
       kVersion2,
       "maximum content length is too high: (packed 268435456, original 100, max 268435456)"},
      {{too_far}, kVersion2, "pack offset 1073741824 is too high"},
      {{v1_too_far}, kVersion1, "pack offset 2147483648 is too high"},
      {{Entry(MakeID(1), "p", -1)}, kVersion2, "timestamp -1 is out of range"},
      {{Entry(MakeID(1), "p", 0x100000000)}, kVersion2, "timestamp 4294967296 is out of range"},
      {{Entry(MakeID(1), "p", int64_t(1) << 48)},
       kVersion1,
       "timestamp 281474976710656 is out of range"},
      {{Entry(MakeID(1), "")},
       kVersion1,
       "empty pack content ID for 00000000000000000000000000000001"},
      {{Entry(MakeID(1), std::string(256, 'p'))},
       kVersion2,
       "pack blob ID too long: \"" + std::string(256, 'p') + "\""},
      {{compressed},
       kVersion1,
       "index version 1 cannot record compression of 00000000000000000000000000000001"},
      {{Entry(MakeID(1), "p"), Entry(MakeID(2, "", 32), "p")},
       kVersion2,
       "inconsistent key length: 17 vs 33"},
      {{Entry(ID(), "p")}, kVersion2, "invalid key length: 1 for "},
      {{Entry(MakeID(1), "p")}, 3, "unsupported index version 3"},
  };
  // Each case must fail as kCannotEncode with that exact text. ID() has a one-byte key, which the
  // writer rejects as an invalid key length.
  for (const Case& c : cases) {
    Builder b;
    for (const Info& e : c.entries) b.Add(e);
    velmora::gather::WriteBuffer buf;
    Error err = WriteIndex(b.Sorted(), c.version, &buf);
    EXPECT_TRUE(err.Is(kCannotEncode)) << c.want;
    EXPECT_EQ(err.text(), c.want);
  }
}

TEST(IndexLookupTest, FindsEveryEntryAndNothingElse) {
  Builder b;
  for (uint64_t i = 0; i < 3000; ++i) {
    // Only odd numbers are stored, with prefixes cycling through none, k and m, so each even
    // neighbour is a miss.
    b.Add(Entry(MakeID(i * 2 + 1, i % 3 == 0 ? "" : (i % 3 == 1 ? "k" : "m")), "p"));
  }
  // Both versions must answer the same lookups.
  for (int v : {kVersion1, kVersion2}) {
    auto idx = MustOpen(Serialize(b, v));
    for (uint64_t i = 0; i < 3000; ++i) {
      std::string_view prefix = i % 3 == 0 ? "" : (i % 3 == 1 ? "k" : "m");
      InfoRef ref;
      EXPECT_TRUE(*idx->Find(MakeID(i * 2 + 1, prefix), &ref));
      EXPECT_EQ(ref.content_id, MakeID(i * 2 + 1, prefix));
      // Between, below and above the stored identifiers.
      EXPECT_FALSE(*idx->Find(MakeID(i * 2, prefix), &ref));
      // No stored identifier has prefix x.
      EXPECT_FALSE(*idx->Find(MakeID(i * 2 + 1, "x"), &ref));
    }
    InfoRef ref;
    // This lies above every stored identifier.
    EXPECT_FALSE(*idx->Find(MakeID(9000, "z"), &ref));
  }
}

// Large enough for the sampled search: random heads, runs of equal heads
// across sample boundaries, and identifiers just beside stored ones.
TEST(IndexLookupTest, SampledSearchFindsWhatBinarySearchFinds) {
  // The seed is fixed, so the digests are the same on every run.
  std::mt19937_64 rng(7);
  Builder b;
  std::vector<ID> stored;
  for (int i = 0; i < 5000; ++i) {
    std::string digest(16, '\0');
    for (char& c : digest) c = char(rng());
    // Four in ten digests share their first eight bytes, producing long runs of equal key heads.
    if (i % 10 < 4) digest.replace(0, 8, "samehead");  // 2000 keys, one head
    ID id = *ID::FromHash(i % 7 == 0 ? "k" : "", digest);
    stored.push_back(id);
    b.Add(Entry(id, "p"));
  }
  for (int v : {kVersion1, kVersion2}) {
    auto idx = MustOpen(Serialize(b, v));
    InfoRef ref;
    for (const ID& id : stored) {
      ASSERT_TRUE(*idx->Find(id, &ref)) << id.String();
      EXPECT_EQ(ref.content_id, id);
      // The same digest with its last byte moved either way.
      for (int delta : {-1, 1}) {
        std::string d(id.Hash());
        d.back() = char(uint8_t(d.back()) + delta);
        ID near = *ID::FromHash(id.Prefix(), d);
        // A neighbour that happens to be stored is skipped, since it must be found.
        if (std::find(stored.begin(), stored.end(), near) == stored.end()) {
          EXPECT_FALSE(*idx->Find(near, &ref));
        }
      }
    }
    EXPECT_FALSE(*idx->Find(*ID::FromHash("", std::string(16, '\0')), &ref));
    EXPECT_FALSE(*idx->Find(*ID::FromHash("z", std::string(16, '\xff')), &ref));
  }
}

TEST(IndexLookupTest, OtherDigestLengthIsNeverFound) {
  Builder b;
  // A 32-byte digest makes 33-byte keys. The same number with a 16-byte digest has a different key
  // length and must miss.
  b.Add(Entry(MakeID(1, "", 32), "p"));
  auto idx = MustOpen(Serialize(b, kVersion2));
  InfoRef ref;
  EXPECT_TRUE(*idx->Find(MakeID(1, "", 32), &ref));
  EXPECT_FALSE(*idx->Find(MakeID(1, "", 16), &ref));
}

TEST(IndexLookupTest, DeletedEntryKeepsItsOffset) {
  Builder b;
  Info e = Entry(MakeID(1), "p", 100, true);
  // The largest version 2 offset, checked on a deleted entry in both versions.
  e.pack_offset = 0x3FFFFFFF;
  b.Add(e);
  for (int v : {kVersion1, kVersion2}) {
    auto idx = MustOpen(Serialize(b, v));
    InfoRef ref;
    ASSERT_TRUE(*idx->Find(MakeID(1), &ref));
    EXPECT_TRUE(ref.deleted);
    EXPECT_EQ(ref.pack_offset, 0x3FFFFFFFu);
  }
}

TEST(IndexLookupTest, EmptyIndex) {
  Builder b;
  for (int v : {kVersion1, kVersion2}) {
    // Zero entries still serialize to an index that opens.
    auto idx = MustOpen(Serialize(b, v));
    InfoRef ref;
    EXPECT_EQ(idx->ApproximateCount(), 0u);
    EXPECT_FALSE(*idx->Find(MakeID(1), &ref));
  }
}

TEST(IndexLookupTest, ConcurrentLookups) {
  Builder b;
  for (uint64_t i = 0; i < 5000; ++i) b.Add(Entry(MakeID(i), "p" + std::to_string(i % 7)));
  auto idx = MustOpen(Serialize(b, kVersion2));
  std::vector<std::thread> threads;
  std::atomic<int> misses{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      InfoRef ref;
      // Threads start at 0 to 3 and step by 2, so pairs of threads look up the same identifiers at
      // once.
      for (uint64_t i = t; i < 5000; i += 2) {
        // The pack name is checked too, since spreading entries over seven packs makes a wrong
        // entry visible.
        if (!*idx->Find(MakeID(i), &ref) || ref.pack_blob_id != "p" + std::to_string(i % 7))
          ++misses;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(misses.load(), 0);
}

TEST(IndexIterateTest, Ranges) {
  Builder b;
  // Ten entries under each of four prefixes, 40 in all.
  for (uint64_t i = 0; i < 10; ++i) {
    b.Add(Entry(MakeID(i), "p"));
    b.Add(Entry(MakeID(i, "k"), "p"));
    b.Add(Entry(MakeID(i, "m"), "p"));
    b.Add(Entry(MakeID(i, "x"), "p"));
  }
  std::string first_m = MakeID(0, "m").String();
  std::string fourth_m = MakeID(3, "m").String();
  struct Case {
    IDRange range;
    size_t want;
    std::string first;
  } cases[] = {
      {IDRange::All(), 40, MakeID(0).String()},
      {IDRange::Prefix("m"), 10, first_m},
      {IDRange::Prefix("k"), 10, MakeID(0, "k").String()},
      {IDRange::Prefix("z"), 0, ""},
      {{"", "g"}, 10, MakeID(0).String()},  // no prefix: hex only
      {{fourth_m, "m{"}, 7, fourth_m},      // start included
      {{first_m, fourth_m}, 3, first_m},    // end excluded
  };
  for (int v : {kVersion1, kVersion2}) {
    auto idx = MustOpen(Serialize(b, v));
    for (const Case& c : cases) {
      std::vector<std::string> seen;
      Error err = idx->Iterate(c.range, [&](const InfoRef& r) {
        // Contains must agree with what Scan returns for the range.
        EXPECT_TRUE(c.range.Contains(r.content_id));
        seen.push_back(r.content_id.String());
        return Error();
      });
      EXPECT_TRUE(err.ok());
      EXPECT_EQ(seen.size(), c.want) << c.range.start << ".." << c.range.end;
      // The first entry confirms where the range starts.
      if (!seen.empty()) EXPECT_EQ(seen[0], c.first);
    }
  }
}

TEST(IndexIterateTest, CallbackErrorStops) {
  Builder b;
  for (uint64_t i = 0; i < 10; ++i) b.Add(Entry(MakeID(i), "p"));
  auto idx = MustOpen(Serialize(b, kVersion2));
  int calls = 0;
  Error err = idx->Iterate(IDRange::All(), [&](const InfoRef&) {
    // The third call returns an error, and Iterate must stop and return it without a fourth call.
    return ++calls == 3 ? Error::New("stop here") : Error();
  });
  EXPECT_EQ(err.text(), "stop here");
  EXPECT_EQ(calls, 3);
}

TEST(IndexOpenTest, MappedFile) {
  Builder b;
  for (uint64_t i = 0; i < 100; ++i) b.Add(Entry(MakeID(i), "p"));
  velmora::testing::TempDir dir;
  std::string path = dir.path() + "/one.sndx";
  velmora::gather::WriteBuffer buf;
  // Build appends the random suffix, which the reader must ignore.
  ASSERT_TRUE(b.Build(&buf, kVersion2).ok());
  std::ofstream(path, std::ios::binary) << buf.ToString();
  auto file = MappedFile::Open(path);
  ASSERT_TRUE(file.ok()) << file.error().text();
  auto idx = Open((*file)->data(), *file, 0);
  ASSERT_TRUE(idx.ok()) << idx.error().text();
  // This overwrites the test's only handle on the mapping. The following lookup therefore proves
  // that the index keeps the mapping alive through the owner passed to Open.
  file = velmora::Error::New("the index keeps the mapping");
  InfoRef ref;
  EXPECT_TRUE(*(*idx)->Find(MakeID(42), &ref));
  EXPECT_EQ(ref.pack_blob_id, "p");

  EXPECT_FALSE(MappedFile::Open(dir.path() + "/missing").ok());
  std::ofstream(dir.path() + "/empty");
  // An empty file maps, but Open rejects zero bytes as a bad header.
  auto empty = MappedFile::Open(dir.path() + "/empty");
  ASSERT_TRUE(empty.ok());
  auto bad = Open((*empty)->data(), *empty, 0);
  EXPECT_EQ(bad.error().text(), "invalid header");
}

TEST(IndexBuildTest, TwoBuildsDifferOnlyInTheRandomSuffix) {
  Builder b;
  for (uint64_t i = 0; i < 10; ++i) b.Add(Entry(MakeID(i), "p"));
  velmora::gather::WriteBuffer one, two;
  ASSERT_TRUE(b.Build(&one, kVersion2).ok());
  ASSERT_TRUE(b.Build(&two, kVersion2).ok());
  std::string a = one.ToString(), c = two.ToString();
  std::string stable = Serialize(b, kVersion2);
  // Each Build is the stable serialization followed by kRandomSuffixSize random bytes.
  ASSERT_EQ(a.size(), stable.size() + kRandomSuffixSize);
  EXPECT_EQ(a.substr(0, stable.size()), stable);
  EXPECT_EQ(c.substr(0, stable.size()), stable);
  // Suffixes from two separate draws are expected to differ.
  EXPECT_NE(a.substr(stable.size()), c.substr(stable.size()));
  // Readers ignore the suffix.
  ExpectRoundTrip(b, a);
}

}  // namespace
}  // namespace tavro::content::index
