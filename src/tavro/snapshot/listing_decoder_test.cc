// The listing decoder against the general JSON library: for generated
// listings (escapes, non-ASCII names, nulls, unknown fields, spacing) and
// for thousands of damaged copies of them, both must agree on whether the
// text is a listing and on what it holds.
#include <gtest/gtest.h>

#include <limits>
#include <random>

#include "common/json.h"
#include "common/strings.h"
#include "tavro/snapshot/dir_entry.h"
#include "tavro/snapshot/manifest.h"

namespace tavro::snapshot {
namespace {

using velmora::Json;

// The listing as the general library reads it, field by field.
Result<DirManifest> Reference(std::string_view text) {
  // These are the same byte and depth limits as the decoder's kMaxBytes and kMaxDepth.
  ASSIGN_OR_RETURN(Json j,
                   velmora::ParseJson(text, {.max_bytes = size_t{1} << 30, .max_depth = 16}));
  if (!j.is_object()) return Error::New("not an object");
  DirManifest m;
  m.stream_type.clear();
  bool has_stream = false;
  for (const auto& [key, v] : j.items()) {
    if (v.is_null()) continue;
    if (key == "stream") {
      if (!v.is_string()) return Error::New("invalid directory stream type");
      m.stream_type = v.get<std::string>();
      has_stream = true;
    } else if (key == "entries") {
      if (!v.is_array()) return Error::New("entries are not an array");
      m.entries.clear();
      // Each element is copied, so erasing a bad obj leaves the parsed document unchanged.
      for (Json e : v) {
        // An object ID that does not parse marks only its entry.
        std::string malformed;
        // The bad ID is removed before DirEntryFromJson, which would otherwise fail the whole
        // entry. As in the decoder, the entry then keeps a default ID along with the malformed
        // text.
        if (e.is_object() && e.contains("obj") && e["obj"].is_string()) {
          auto id = object::ID::Parse(e["obj"].get<std::string>());
          if (id.failed()) {
            malformed = id.error().Wrap("invalid object ID").text();
            e.erase("obj");
          }
        }
        ASSIGN_OR_RETURN(DirEntry d, DirEntryFromJson(e));
        d.malformed = malformed;
        m.entries.push_back(std::move(d));
      }
    } else if (key == "summary") {
      ASSIGN_OR_RETURN(DirectorySummary s, SummaryFromJson(v));
      m.summary = std::move(s);
    }
  }
  if (!has_stream || m.stream_type != kDirectoryStreamType) {
    return Error::New("invalid directory stream type");
  }
  // This is the same name check as DecodeDirManifest's, but over owned copies of the names.
  std::set<std::string> names;
  for (DirEntry& e : m.entries) {
    if (!e.malformed.empty()) continue;
    if (e.name.empty()) {
      e.malformed = "entry without a name";
    } else if (!names.insert(e.name).second) {
      e.malformed = "duplicate entry " + velmora::Quote(e.name);
    }
  }
  return m;
}

// DirEntry's comparison includes malformed, so the two readers must also agree on each entry's
// message.
bool Same(const DirManifest& a, const DirManifest& b) {
  return a.stream_type == b.stream_type && a.entries == b.entries && a.summary == b.summary;
}

// The one-digit index prefix keeps names distinct, because fewer than six entries are made. The
// pieces add characters that need escaping, a control byte, non-ASCII text and a combining accent.
std::string RandomName(std::mt19937_64& rng, int i) {
  static const std::vector<std::string> pieces = {
      "a", "Z", "dosya", "ğüşiöç", "日本", "😀", "\"", "\\", "/", "\t", "\x01", " ", ".", "e\u0301"};
  std::string s = std::to_string(i);
  for (size_t n = rng() % 4; n > 0; --n) s += pieces[rng() % pieces.size()];
  return s;
}

DirectorySummary RandomSummary(std::mt19937_64& rng) {
  DirectorySummary s;
  s.total_file_size = static_cast<int64_t>(rng() % 1000000);
  s.total_file_count = static_cast<int64_t>(rng() % 100);
  s.total_dir_count = 1;
  // Nanoseconds since 1970, counted from 1700000000 seconds, well inside the int64 nanosecond
  // range.
  s.max_mod_time = 1700000000LL * 1000000000 + static_cast<int64_t>(rng() % 1000000000);
  if (rng() % 3 == 0) {
    s.num_failed = 1;
    // The path holds quotes, so the failure list exercises escaping inside a summary.
    s.failed_entries.push_back({"a/\"b\"", "permission denied"});
  }
  return s;
}

// A listing's text, re-spaced and with unknown members and nulls added
// through the general library so that the decoder meets every form.
std::string RandomListing(std::mt19937_64& rng) {
  DirManifest m;
  // Zero to five entries, so the empty listing is generated too.
  const int n = static_cast<int>(rng() % 6);
  for (int i = 0; i < n; ++i) {
    DirEntry e;
    e.name = RandomName(rng, i);
    e.type = rng() % 3 == 0 ? "d" : "f";
    e.mode = rng() % 2 ? 0644 : 0;
    e.size = static_cast<int64_t>(rng() % 100000);
    e.mtime = 1600000000LL * 1000000000 + static_cast<int64_t>(rng() % 100000000000);
    e.uid = static_cast<uint32_t>(rng() % 2000);
    e.gid = e.uid;
    // Both ID texts parse, so a listing has no malformed entries until it is damaged.
    e.object_id = *object::ID::Parse(rng() % 2 ? "00112233445566778899aabbccddeeff"
                                               : "Ix00112233445566778899aabbccddeeff");
    if (e.IsDirectory()) e.summary = RandomSummary(rng);
    m.entries.push_back(std::move(e));
  }
  SortEntries(m.entries);
  if (rng() % 2) m.summary = RandomSummary(rng);
  std::string text = EncodeDirManifest(m);
  // Half the listings are the encoder's compact text as written. The rest are re-read and
  // re-written by the general library, with additions.
  if (rng() % 2 == 0) return text;
  auto j = velmora::ParseJson(text);
  EXPECT_TRUE(j.ok());
  (*j)["extra"] = Json::parse(R"({"a":[1,2.5,-3e2,true,false,null,"x\u00e9"],"b":{}})");
  for (Json& e : (*j)["entries"]) {
    // A null uid must read as absent, which is 0, in both readers.
    if (rng() % 2) e["uid"] = nullptr;
    if (rng() % 2) e["future"] = Json::array({Json::object({{"k", "v"}})});
  }
  // An indent argument of -1, 0 or 1 varies the spacing between tokens.
  return velmora::DumpJson(*j, static_cast<int>(rng() % 3) - 1);
}

TEST(ListingDecoderTest, AgreesWithTheGeneralLibraryOnListingsAndDamagedCopies) {
  // A fixed seed, so any failure repeats with the same texts.
  std::mt19937_64 rng(20261216);
  int accepted = 0, refused = 0;
  for (int round = 0; round < 300; ++round) {
    const std::string text = RandomListing(rng);
    auto want = Reference(text);
    auto got = DecodeDirManifest(text);
    ASSERT_TRUE(want.ok()) << text << ": " << want.error().text();
    ASSERT_TRUE(got.ok()) << text << ": " << got.error().text();
    ASSERT_TRUE(Same(*got, *want)) << text;
    // Each listing gets twenty damaged copies, 6000 in all. For every copy the two readers must
    // agree on acceptance, and when both accept, on the content.
    for (int m = 0; m < 20; ++m) {
      std::string bad = text;
      // at is below the size, and listing texts are never empty, so every mutation has a valid
      // position.
      const size_t at = rng() % bad.size();
      switch (rng() % 4) {
        case 0:
          bad[at] = static_cast<char>(rng());
          break;
        case 1:
          bad.erase(at, 1 + rng() % 3);
          break;
        case 2:
          // The pool has 16 bytes, matching the modulus: JSON punctuation, escape and number
          // characters, a space, and 0x80 and 0xFF, neither of which can start a UTF-8 character.
          bad.insert(at, 1, "{}[],:\"\\0-e.x \x80\xff"[rng() % 16]);
          break;
        default:
          bad.resize(at);
      }
      auto w = Reference(bad);
      auto g = DecodeDirManifest(bad);
      ASSERT_EQ(g.ok(), w.ok()) << "text: " << bad
                                << "\ndecoder: " << (g.ok() ? "accepted" : g.error().text())
                                << "\nlibrary: " << (w.ok() ? "accepted" : w.error().text());
      if (g.ok()) {
        ASSERT_TRUE(Same(*g, *w)) << bad;
        accepted++;
      } else {
        refused++;
      }
    }
  }
  // Both outcomes were exercised.
  EXPECT_GT(accepted, 100);
  // These thresholds sit well below the 6000 mutations; they only show that both branches ran.
  EXPECT_GT(refused, 1000);
}

TEST(ListingDecoderTest, NumbersAndStringsAtTheEdges) {
  // Each case goes after a valid name member and is closed with "}]}", so only the field under
  // test can cause a failure.
  const std::string head = R"({"stream":"tavro:directory","entries":[{"name":"a",)";
  struct Case {
    std::string field;
    bool ok;
  };
  // uid is uint32_t and size is int64_t, so the numeric cases sit exactly at and just past each
  // type's range. 01 breaks the leading-zero rule, 0x7f is a plain byte, and a raw newline is a
  // control character inside a string.
  for (const Case& c : std::vector<Case>{
           {R"("uid":4294967295)", true},
           {R"("uid":4294967296)", false},
           {R"("uid":-0)", true},
           {R"("size":-9223372036854775808)", true},
           {R"("size":9223372036854775808)", false},
           {R"("size":1.0)", false},
           {R"("size":01)", false},
           {R"("type":"\ud83d\ude00")", true},
           {R"("type":"\ud83d")", false},
           {R"("type":"\u00")", false},
           {"\"type\":\"\x7f\"", true},
           {"\"type\":\"\xc3\x28\"", false},
           {"\"type\":\"a\nb\"", false},
       }) {
    const std::string text = head + c.field + "}]}";
    auto got = DecodeDirManifest(text);
    EXPECT_EQ(got.ok(), c.ok) << c.field << ": " << (got.ok() ? "accepted" : got.error().text());
    // Each case must also get the same outcome from the general library.
    EXPECT_EQ(got.ok(), Reference(text).ok()) << c.field;
  }
}

}  // namespace
}  // namespace tavro::snapshot

namespace tavro::snapshot {
namespace {

// Times of other writers outside 64-bit nanoseconds read and write back as
// they stand, never wrapped, and never make the listing or manifest
// unreadable.
TEST(ListingDecoderTest, TimesBeyondNanosecondsRoundTrip) {
  // 1600 lies before 1970, and the two later times lie beyond the reach of int64 nanoseconds, so
  // each must round-trip without a nanosecond count.
  const std::string late = "9999-12-31T23:59:59.999999999Z", early = "1600-01-01T00:00:00Z",
                    y2400 = "2400-02-29T12:00:00.5Z";
  const std::string text = R"({"stream":"tavro:directory","entries":[{"name":"d","type":"d",)"
                           R"("mtime":")" +
                           early +
                           R"(","obj":"k00112233445566778899aabbccddeeff",)"
                           R"("summ":{"size":0,"files":0,"symlinks":0,"dirs":1,"maxTime":")" +
                           late + R"(","numFailed":0}},{"name":"f","type":"f","mtime":")" + y2400 +
                           R"(","obj":"00112233445566778899aabbccddeeff"}],)"
                           R"("summary":{"size":0,"files":1,"symlinks":0,"dirs":2,"maxTime":")" +
                           late + R"(","numFailed":0}})" + "\n";
  auto m = DecodeDirManifest(text);
  ASSERT_TRUE(m.ok()) << m.error().text();
  ASSERT_EQ(m->entries.size(), 2u);
  EXPECT_EQ(TimestampText(m->entries[0].mtime), early);
  EXPECT_EQ(TimestampText(m->entries[0].summary->max_mod_time), late);
  EXPECT_EQ(TimestampText(m->entries[1].mtime), y2400);
  EXPECT_LT(m->entries[0].mtime, UTCTimestamp(int64_t{0}));
  EXPECT_GT(m->entries[1].mtime, UTCTimestamp(std::numeric_limits<int64_t>::max()));
  // Byte-for-byte equality with the input also shows that the hand-built text follows
  // EncodeDirManifest's key order and its final line feed.
  EXPECT_EQ(EncodeDirManifest(*m), text);

  // The same out-of-range times, passed through the snapshot manifest's JSON conversion.
  Manifest snap;
  snap.source = {"h", "u", "/p"};
  snap.start_time = *ParseTimestamp(early);
  snap.end_time = *ParseTimestamp(late);
  auto back = ManifestFromJson(ToJson(snap));
  ASSERT_TRUE(back.ok()) << back.error().text();
  EXPECT_EQ(TimestampText(back->start_time), early);
  EXPECT_EQ(TimestampText(back->end_time), late);
}

}  // namespace
}  // namespace tavro::snapshot
