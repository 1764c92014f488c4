// Truncated and corrupted indexes give errors, never crashes or reads
// outside the bytes (run under AddressSanitizer to see the latter).
#include <gtest/gtest.h>

#include <random>

#include "tavro/content/index/errors.h"
#include "tavro/content/index/index.h"
#include "tavro/content/index/merged.h"
#include "tavro/content/index/test_entries.h"

namespace tavro::content::index {
namespace {

using testing::Entry;
using testing::MakeID;
using testing::Serialize;

// Five entries: even numbers are unprefixed in pack0 and odd ones are prefixed k in pack1, so the
// index holds two packs and two format versions.
Builder Small() {
  Builder b;
  for (uint64_t i = 0; i < 5; ++i) {
    Info e = Entry(MakeID(i, i % 2 ? "k" : ""), "pack" + std::to_string(i % 2));
    e.format_version = uint8_t(1 + i % 2);  // two formats
    b.Add(e);
  }
  return b;
}

// Opens `bytes`; when that works, looks up and walks everything. Returns
// the first error.
Error Exercise(std::string bytes) {
  // The overhead of 28 only matters for version 1 bytes.
  auto idx = OpenBytes(std::move(bytes), 28);
  if (idx.failed()) return idx.error();
  InfoRef ref;
  // Only five of these twelve probes are stored, so misses are exercised as well as hits.
  for (uint64_t i = 0; i < 6; ++i) {
    for (const char* prefix : {"", "k"}) {
      auto found = (*idx)->Find(MakeID(i, prefix), &ref);
      if (found.failed()) return found.error();
    }
  }
  return (*idx)->Iterate(IDRange::All(), [](const InfoRef&) { return Error(); });
}

// Builds a bare 17-byte version 2 header with no sections after it. Byte 0 is the version 2, byte
// 1 the key length, bytes 2 and 3 the big-endian 16-bit value size, then big-endian 32-bit entry
// and pack counts, the format count at byte 12, and zeros after that.
std::string Header2(uint8_t key_length, uint16_t value_size, uint32_t count, uint32_t packs,
                    uint8_t formats) {
  std::string h(17, '\0');
  h[0] = 2;
  h[1] = char(key_length);
  h[2] = char(value_size >> 8);
  h[3] = char(value_size);
  for (int i = 0; i < 4; ++i) h[4 + i] = char(count >> (24 - 8 * i));
  for (int i = 0; i < 4; ++i) h[8 + i] = char(packs >> (24 - 8 * i));
  h[12] = char(formats);
  return h;
}

TEST(IndexCorruptTest, HeaderErrors) {
  std::string good = Serialize(Small(), kVersion2);
  // Two pack records, two format records, then "pack0pack1".
  const size_t packs_at = good.size() - 10 - 2 * 6 - 2 * 5;
  std::string pack_outside = good;
  pack_outside[packs_at + 1] = char(0x7f);  // first record's offset
  std::string pack_overlong = good;
  pack_overlong[packs_at + 5] = char(0xff);  // second record's length
  struct Case {
    const char* name;
    std::string bytes;
    std::string want;
  } cases[] = {
      {"empty", "", "invalid header"},
      {"unknown version", std::string("\x03", 1) + good.substr(1), "invalid header format: 3"},
      {"version 0", std::string(20, '\0'), "invalid header format: 0"},
      {"short v2 header", good.substr(0, 16), "invalid header"},
      {"key length 1", Header2(1, 16, 0, 0, 0), "invalid header"},
      {"value size 15", Header2(17, 15, 0, 0, 0), "invalid header"},
      {"value size 20", Header2(17, 20, 0, 0, 0), "invalid header"},
      {"stride 257", Header2(241, 16, 0, 0, 0), "invalid header - entry stride too big"},
      {"stride 256", Header2(240, 16, 0, 0, 0), ""},
      {"entries beyond the end", Header2(17, 16, 0xFFFFFFFF, 0, 0),
       "unable to read formats section"},
      {"packs beyond the end", Header2(17, 16, 0, 1, 0), "unable to read formats section"},
      {"formats beyond the end", Header2(17, 16, 0, 0, 255), "unable to read formats section"},
      {"pack outside", pack_outside, "unable to read pack blob IDs section - 1"},
      {"pack overlong", pack_overlong, "unable to read pack blob IDs section - 2"},
      {"short v1 header", std::string("\x01\x11\x00\x14\x00\x00\x00", 7), "invalid header"},
      {"v1 key length 1", std::string("\x01\x01\x00\x14\x00\x00\x00\x00", 8), "invalid header"},
      {"v1 value size 19", std::string("\x01\x11\x00\x13\x00\x00\x00\x00", 8),
       "invalid entry length: 19"},
      {"v1 entries beyond the end", std::string("\x01\x11\x00\x14\x00\x00\x00\x01", 8),
       "unable to read entries section"},
  };
  // An empty want marks a case that must open and walk without error. One example is a 256-byte
  // stride (240 + 16), where 257 (241 + 16) is rejected. Every other case must be kInvalidIndex
  // with exactly that text.
  for (const Case& c : cases) {
    Error err = Exercise(c.bytes);
    if (c.want.empty()) {
      EXPECT_TRUE(err.ok()) << c.name << ": " << err.text();
    } else {
      EXPECT_TRUE(err.Is(kInvalidIndex)) << c.name;
      EXPECT_EQ(err.text(), c.want) << c.name;
    }
  }
}

TEST(IndexCorruptTest, EveryTruncation) {
  for (int v : {kVersion1, kVersion2}) {
    std::string good = Serialize(Small(), v);
    ASSERT_TRUE(Exercise(good).ok());
    // Every proper prefix, from zero bytes up to one short of the full index, must fail as
    // kInvalidIndex rather than read past the cut.
    for (size_t n = 0; n < good.size(); ++n) {
      Error err = Exercise(good.substr(0, n));
      EXPECT_TRUE(err.failed()) << "version " << v << " cut at " << n;
      EXPECT_TRUE(err.Is(kInvalidIndex)) << err.text();
    }
  }
}

TEST(IndexCorruptTest, Version1PackOffsetOutsideIsAnErrorOfThatEntry) {
  Builder b;
  b.Add(Entry(MakeID(1), "p"));
  std::string bytes = Serialize(b, kVersion1);
  // The version 1 header is 8 bytes and the key 17, so this overwrites the top byte of the entry's
  // 4-byte offset field. The stored offset 45 (8 plus one 37-byte entry, where the name follows)
  // becomes 0x40 << 24 plus 45 = 1073741869.
  bytes[8 + 17 + 8] = char(0x40);  // the entry's pack identifier offset
  auto idx = OpenBytes(bytes, 0);
  // Opening still succeeds; the bad offset surfaces only when this entry is read.
  ASSERT_TRUE(idx.ok());
  InfoRef ref;
  auto found = (*idx)->Find(MakeID(1), &ref);
  EXPECT_TRUE(found.error().Is(kInvalidIndex));
  EXPECT_EQ(found.error().text(), "invalid pack blob ID offset 1073741869 of entry 0");
}

TEST(IndexCorruptTest, IndexesOutsideTheTablesAreErrorsOfThatEntry) {
  Builder b;
  Info e = Entry(MakeID(1), "p");
  e.compression_header_id = 1;
  b.Add(e);
  b.Add(Entry(MakeID(2), "p"));  // a second format: 17-byte values
  const std::string good = Serialize(b, kVersion2);
  // This is the 17-byte header, plus the first entry's 34-byte stride, plus the second entry's
  // 17-byte key. Within the 17-byte value, bytes 14 and 15 hold the big-endian pack index and byte
  // 16 the format index. So 0x12 in the high byte gives 4608, and 1 is one past the single pack.
  const size_t value = 17 + 17 + 34;  // second entry's value
  struct Case {
    const char* name;
    size_t at;
    char byte;
    std::string want;
  } cases[] = {
      {"pack index", value + 14, char(0x12), "invalid pack index 4608 of entry 1"},
      {"pack index one past the table", value + 15, char(0x01), "invalid pack index 1 of entry 1"},
      {"format index", value + 16, char(0x09), "invalid format index 9 of entry 1"},
      {"format index one past the table", value + 16, char(0x02),
       "invalid format index 2 of entry 1"},
  };
  for (const Case& c : cases) {
    std::string bytes = good;
    bytes[c.at] = c.byte;
    auto idx = OpenBytes(bytes, 0);
    ASSERT_TRUE(idx.ok()) << c.name;
    InfoRef ref;
    auto found = (*idx)->Find(MakeID(2), &ref);
    ASSERT_TRUE(found.failed()) << c.name;
    EXPECT_TRUE(found.error().Is(kInvalidIndex)) << c.name;
    EXPECT_EQ(found.error().text(), c.want) << c.name;
    // The walk stops at the damaged entry instead of handing it out.
    std::vector<ID> seen;
    Error err = (*idx)->Iterate(IDRange::All(), [&](const InfoRef& r) {
      seen.push_back(r.content_id);
      return Error();
    });
    EXPECT_EQ(err.text(), c.want) << c.name;
    EXPECT_EQ(seen, std::vector<ID>{MakeID(1)}) << c.name;
    // The undamaged entry still reads.
    ASSERT_TRUE(*(*idx)->Find(MakeID(1), &ref)) << c.name;
    EXPECT_EQ(ref.pack_blob_id, "p");
  }
}

// A part whose entries cannot all be walked gets no key filter, so a
// merged view still searches it and answers as it would without filters.
TEST(IndexCorruptTest, MergedViewsWithKeyFiltersAnswerAsWithout) {
  const std::string good = Serialize(Small(), kVersion2);
  std::string damaged = good;
  damaged[17 + 17 + 14] = char(0x7f);  // first entry's pack index
  std::string relabelled = good;
  relabelled[17] = '#';  // the first key's prefix byte: not a prefix letter
  std::vector<std::shared_ptr<const Index>> parts;
  std::vector<std::shared_ptr<const KeyFilter>> filters;
  // Filters come from each part as opened; the damaged and relabelled parts must yield none.
  for (const std::string& bytes : {good, damaged, relabelled}) {
    parts.push_back(testing::MustOpen(bytes));
    filters.push_back(KeyFilter::Of(*parts.back()));
  }
  ASSERT_NE(filters[0], nullptr);
  EXPECT_EQ(filters[1], nullptr);
  EXPECT_EQ(filters[2], nullptr);
  for (uint64_t i = 0; i < 5; ++i) {
    EXPECT_TRUE(filters[0]->MayContain(KeyFilter::Hash(MakeID(i, i % 2 ? "k" : ""))));
  }
  // Each leading slice of the parts is compared with and without filters: first the good part
  // alone, then with the damaged and relabelled parts added.
  for (size_t n = 1; n <= parts.size(); ++n) {
    std::vector<std::shared_ptr<const Index>> some(parts.begin(), parts.begin() + n);
    const Merged plain(some);
    const Merged filtered(some, {filters.begin(), filters.begin() + n});
    for (uint64_t i = 0; i < 6; ++i) {
      // Nothing stores prefix z, so those probes miss in every part.
      for (const char* prefix : {"", "k", "z"}) {
        InfoRef a, b;
        auto x = plain.Find(MakeID(i, prefix), &a), y = filtered.Find(MakeID(i, prefix), &b);
        // Errors must match too, so a filter cannot hide a damaged part's failure.
        ASSERT_EQ(x.ok(), y.ok()) << n << " " << i << prefix;
        if (!x.ok()) {
          EXPECT_EQ(x.error().text(), y.error().text());
          continue;
        }
        ASSERT_EQ(*x, *y) << n << " " << i << prefix;
        if (*x) {
          EXPECT_EQ(a.ToInfo(), b.ToInfo());
        }
      }
    }
  }
}

TEST(IndexCorruptTest, RandomDamage) {
  // The seed is fixed, so any failure reproduces.
  std::mt19937_64 rng(1);
  for (int v : {kVersion1, kVersion2}) {
    std::string good = Serialize(Small(), v);
    for (int round = 0; round < 2000; ++round) {
      std::string bad = good;
      int flips = 1 + int(rng() % 4);
      // One to four random positions get random bytes. A change can leave a valid index, so only
      // the kind of a failure is checked.
      for (int f = 0; f < flips; ++f) bad[rng() % bad.size()] = char(rng());
      Error err = Exercise(bad);
      if (err.failed()) EXPECT_TRUE(err.Is(kInvalidIndex)) << err.text();
    }
  }
}

// Large enough for the sampled search, with entries swapped out of order.
TEST(IndexCorruptTest, UnsortedLargeIndex) {
  Builder b;
  for (uint64_t i = 0; i < 3000; ++i) b.Add(Entry(MakeID(i * 0x0123456789abcdefull), "p"));
  std::mt19937_64 rng(3);
  for (int v : {kVersion1, kVersion2}) {
    std::string bytes = Serialize(b, v);
    // An entry's stride is the 17-byte key plus a 20-byte value in version 1, or a 16-byte value
    // in version 2.
    const size_t header = v == kVersion1 ? 8 : 17, stride = v == kVersion1 ? 37 : 33;
    for (int round = 0; round < 20; ++round) {
      std::string bad = bytes;
      for (int s = 0; s < 200; ++s) {
        size_t x = header + (rng() % 3000) * stride, y = header + (rng() % 3000) * stride;
        // Only the 17-byte keys are swapped and the values stay in place, so the table is out of
        // order yet each slot still parses.
        std::string tmp = bad.substr(x, 17);
        bad.replace(x, 17, bad.substr(y, 17));
        bad.replace(y, 17, tmp);
      }
      auto idx = OpenBytes(bad, 0);
      ASSERT_TRUE(idx.ok());
      InfoRef ref;
      for (uint64_t i = 0; i < 3000; ++i) {
        auto found = (*idx)->Find(MakeID(i * 0x0123456789abcdefull), &ref);
        // Only the absence of an error is required; whether each key is still found is not.
        EXPECT_TRUE(found.ok());
      }
    }
  }
}

}  // namespace
}  // namespace tavro::content::index
