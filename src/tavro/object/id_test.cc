/*
 * Tests object IDs and indirect indexes. The ID cases check round trips through text and JSON, the
 * older "D" form and error texts. The index cases check the compact encoding of chunk entries and
 * the refusal of gaps, overlaps, overflows and bad object references.
 */
#include "tavro/object/id.h"

#include <gtest/gtest.h>

#include "common/json.h"
#include "tavro/object/errors.h"
#include "tavro/object/indirect.h"

namespace tavro::object {
namespace {

// Thirty-two hex characters, usable as a content hash.
const std::string kHex = "0123456789abcdef0123456789abcdef";

TEST(ObjectIDTest, TextFormsRoundTrip) {
  struct Case {
    std::string text;
    int indirection;
    bool compressed;
    std::string content;
  };
  // Letters such as "k" and "x" are content prefixes and stay inside the content ID. Only the
  // leading 'I's and 'Z' belong to the object ID.
  const Case cases[] = {
      {kHex, 0, false, kHex},
      {"Z" + kHex, 0, true, kHex},
      {"k" + kHex, 0, false, "k" + kHex},
      {"Ix" + kHex, 1, false, "x" + kHex},
      {"IIk" + kHex, 2, false, "k" + kHex},
  };
  for (const Case& c : cases) {
    auto id = ID::Parse(c.text);
    ASSERT_TRUE(id.ok()) << c.text << ": " << id.error().text();
    EXPECT_EQ(id->indirection(), c.indirection) << c.text;
    EXPECT_EQ(id->compressed(), c.compressed) << c.text;
    EXPECT_EQ(id->content_id().String(), c.content) << c.text;
    EXPECT_EQ(id->String(), c.text);
    EXPECT_EQ(id->ContentID().has_value(), c.indirection == 0) << c.text;
    auto index = id->IndexObjectID();
    ASSERT_EQ(index.has_value(), c.indirection > 0) << c.text;
    if (index) EXPECT_EQ(index->indirection(), c.indirection - 1);

    // The JSON form is the text, so it must parse back to an equal ID.
    auto from_json = IDFromJson(ToJson(*id));
    ASSERT_TRUE(from_json.ok());
    EXPECT_EQ(*from_json, *id);
  }
  // The older "D" form reads as the plain direct ID.
  auto legacy = ID::Parse("D" + kHex);
  ASSERT_TRUE(legacy.ok());
  EXPECT_EQ(legacy->String(), kHex);
  auto zero = ID::Parse("");
  ASSERT_TRUE(zero.ok());
  EXPECT_TRUE(zero->empty());
  EXPECT_EQ(zero->String(), "");
}

TEST(ObjectIDTest, MalformedTextsAreRefused) {
  // A bare "I" leaves an empty content text. "Zf…" fails inside content::ID::Parse because "f" is
  // not accepted as a content prefix.
  const std::pair<std::string, std::string> cases[] = {
      {"IZ" + kHex, "malformed object ID - compression and indirection are mutually exclusive"},
      {std::string(17, 'I') + "x" + kHex,
       "malformed object ID - more than 16 levels of indirection"},
      {std::string(300, 'I') + "x" + kHex,
       "malformed object ID - more than 16 levels of indirection"},
      {"I", "malformed content ID: \"\": id too short: \"\""},
      {"Ixyz", "malformed content ID: \"xyz\": invalid content hash"},
      {"Zf" + kHex, "malformed content ID: \"f" + kHex + "\": invalid content prefix"},
  };
  for (const auto& [text, error] : cases) {
    auto id = ID::Parse(text);
    ASSERT_TRUE(id.failed()) << text;
    EXPECT_TRUE(id.error().Is(kMalformedObjectID)) << text;
    EXPECT_EQ(id.error().text(), error);
  }
  EXPECT_EQ(IDFromJson(velmora::Json(5)).error().text(), "unable to unmarshal object ID");
  EXPECT_EQ(IDFromJson(velmora::Json("IZ" + kHex)).error().text(),
            "invalid object ID: malformed object ID - compression and indirection are mutually "
            "exclusive");

  // Levels are capped on the way up as well.
  ID id = *ID::Parse("x" + kHex);
  // Sixteen steps reach kMaxIndirection; a seventeenth must fail, as must indirection over a
  // compressed ID.
  for (int i = 0; i < kMaxIndirection; ++i) id = *ID::IndirectTo(id);
  EXPECT_TRUE(ID::IndirectTo(id).error().Is(kMalformedObjectID));
  EXPECT_TRUE(ID::IndirectTo(*ID::Parse("Z" + kHex)).failed());
}

TEST(IndirectIndexTest, EncodesEntriesCompactly) {
  // Each entry is start, length and object. The encoding omits a start or length of zero, which is
  // why the first entry has no "s" and the second has no "l". The stream length is 4194304 + 0 +
  // 12 = 4194316.
  const std::vector<IndirectEntry> entries = {
      {0, 4194304, *ID::Parse(kHex)},
      {4194304, 0, *ID::Parse("Z" + kHex)},
      {4194304, 12, *ID::Parse("k" + kHex)},
  };
  const std::string text = EncodeIndirectIndex(entries);
  EXPECT_EQ(text, R"({"stream":"tavro:indirect","entries":[{"l":4194304,"o":")" + kHex +
                      R"("},{"s":4194304,"o":"Z)" + kHex + R"("},{"s":4194304,"l":12,"o":"k)" +
                      kHex + "\"}]}\n");
  auto back = DecodeIndirectIndex(text);
  ASSERT_TRUE(back.ok()) << back.error().text();
  EXPECT_EQ(*back, entries);
  EXPECT_EQ(StreamLength(*back), 4194316);
}

TEST(IndirectIndexTest, MalformedIndexesAreRefused) {
  auto doc = [](const std::string& entries) {
    return R"({"stream":"tavro:indirect","entries":[)" + entries + "]}";
  };
  const std::string o = R"("o":")" + kHex + "\"";
  // Entries must start exactly where the previous one ended, beginning at 0. A length of
  // 9223372036854775807 followed by one more byte exceeds the 64-bit range, and
  // 18446744073709551615, 1.5 and a quoted number are not 64-bit integers.
  const std::pair<std::string, std::string> cases[] = {
      {"not json", "invalid indirect object: "},
      {"[]", "not a JSON object"},
      {R"({"stream":"tavro:directory","entries":[{"l":1,)" + o + "}]}", "not a \"tavro:indirect\""},
      {doc(""), "no entries"},
      {doc(R"({"s":5,"l":10,)" + o + "}"), "entry 0 starts at 5, expected 0"},
      {doc(R"({"l":10,)" + o + R"(},{"s":11,"l":1,)" + o + "}"),
       "entry 1 starts at 11, expected 10"},
      {doc(R"({"l":10,)" + o + R"(},{"s":9,"l":1,)" + o + "}"), "entry 1 starts at 9, expected 10"},
      {doc(R"({"l":-1,)" + o + "}"), "entry 0 has negative length -1"},
      {doc(R"({"l":9223372036854775807,)" + o + R"(},{"s":9223372036854775807,"l":1,)" + o + "}"),
       "entry 1 ends past the largest stream length"},
      {doc(R"({"l":18446744073709551615,)" + o + "}"), "not a 64-bit integer"},
      {doc(R"({"l":1.5,)" + o + "}"), "not a 64-bit integer"},
      {doc(R"({"l":"10",)" + o + "}"), "not a 64-bit integer"},
      {doc(R"({"l":10})"), "entry 0 has no object"},
      {doc(R"({"l":10,"o":"IZ00"})"), "entry 0: invalid object ID"},
      {doc(R"({"l":10,"o":""})"), "entry 0 has an empty object ID"},
      {doc(R"({"l":10,"o":"Ix)" + kHex + "\"}"), "entry 0 names an indirect object"},
  };
  for (const auto& [text, why] : cases) {
    auto entries = DecodeIndirectIndex(text);
    ASSERT_TRUE(entries.failed()) << text;
    EXPECT_TRUE(entries.error().Is(kInvalidIndirectObject)) << text;
    EXPECT_NE(entries.error().text().find(why), std::string::npos)
        << text << " gave " << entries.error().text();
  }
}

}  // namespace
}  // namespace tavro::object
