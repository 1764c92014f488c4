/*
 * Checks ID's text form, its failure messages, building from raw digests, the sort order and use
 * as a hash key. Parse and String are checked as inverses: upper-case hex is accepted on input,
 * but output is always lower case. Error texts are compared exactly, since each kind has fixed
 * wording, except the too-short message, which quotes its input.
 */
#include "tavro/content/id.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <unordered_set>
#include <vector>

#include "tavro/content/errors.h"

namespace tavro::content {
namespace {

// 32 hex characters give a 16-byte digest; twice this text gives the 32-byte maximum.
const std::string kHex32 = "0123456789abcdef0123456789abcdef";

TEST(IDTest, ParsesWithAndWithoutPrefix) {
  auto plain = ID::Parse(kHex32);
  ASSERT_TRUE(plain.ok()) << plain.error().text();
  EXPECT_FALSE(plain->HasPrefix());
  EXPECT_EQ(plain->Prefix(), "");
  EXPECT_EQ(plain->Hash().size(), 16u);
  EXPECT_EQ(plain->String(), kHex32);

  auto dir = ID::Parse("k" + kHex32);
  ASSERT_TRUE(dir.ok());
  EXPECT_EQ(dir->Prefix(), "k");
  EXPECT_EQ(dir->Hash(), plain->Hash());
  EXPECT_EQ(dir->String(), "k" + kHex32);

  // Upper-case hex is read; the text form is always lower case.
  auto upper = ID::Parse("xABCDEF");
  ASSERT_TRUE(upper.ok());
  EXPECT_EQ(upper->String(), "xabcdef");

  auto longest = ID::Parse("m" + kHex32 + kHex32);
  ASSERT_TRUE(longest.ok());
  EXPECT_EQ(longest->Hash().size(), 32u);
}

TEST(IDTest, ParseFailures) {
  const std::pair<std::string, std::string> cases[] = {
      {"a" + kHex32, "invalid content prefix"},  // odd length, prefix a hex digit
      {"f" + kHex32, "invalid content prefix"},
      {"{" + kHex32, "invalid content prefix"},
      {"K" + kHex32, "invalid content prefix"},
      {kHex32 + kHex32 + "00", "hash too long"},
      {"k" + kHex32 + kHex32 + "00", "hash too long"},
      {"0123456789abcdeg", "invalid content hash"},
      {"k01zz", "invalid content hash"},
      {"", "id too short: \"\""},
      {"k", "id too short: \"k\""},
  };
  for (const auto& [text, error] : cases) {
    auto id = ID::Parse(text);
    ASSERT_TRUE(id.failed()) << text;
    EXPECT_EQ(id.error().text(), error) << text;
  }
  // Even length, so 'a' is read as a hex digit rather than a prefix.
  EXPECT_TRUE(ID::Parse("a0").ok());  // even length: no prefix at all
  EXPECT_TRUE(ID::Parse("a" + kHex32).error().Is(kInvalidContentPrefix));
  EXPECT_TRUE(ID::Parse("k").error().Is(kIDTooShort));
}

TEST(IDTest, FromHash) {
  std::string digest(16, '\x5a');
  auto id = ID::FromHash("m", digest);
  ASSERT_TRUE(id.ok());
  // Sixteen 0x5a bytes print as "5a" sixteen times after the prefix.
  EXPECT_EQ(id->String(), "m5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a");
  auto back = ID::Parse(id->String());
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, *id);

  EXPECT_EQ(ID::FromHash("", std::string(33, 'x')).error().text(), "hash too long");
  EXPECT_EQ(ID::FromHash("", "").error().text(), "hash too short");
  // Two letters, upper case and characters outside 'g'..'z' are all refused with the same message.
  for (std::string_view bad : {"a", "f", "kk", "G", "{"}) {
    auto r = ID::FromHash(bad, digest);
    ASSERT_TRUE(r.failed()) << bad;
    EXPECT_EQ(r.error().text(),
              "invalid prefix, must be empty or a single letter between 'g' and 'z'");
  }
  for (std::string_view good : {"", "g", "k", "m", "x", "z"}) {
    EXPECT_TRUE(ValidatePrefix(good).ok()) << good;
  }
}

TEST(IDTest, SortOrder) {
  auto id = [](std::string_view text) { return *ID::Parse(text); };
  // Expected order: no prefix first (by digest bytes, a shorter digest before
  // its extensions), then k, m, x.
  std::vector<ID> expected = {id("00"),  id("0000"), id("01"),  id("ff"),   id("k00"),
                              id("kff"), id("m00"),  id("x00"), id("xff00")};
  std::vector<ID> shuffled = {expected[6], expected[2], expected[8], expected[0], expected[4],
                              expected[7], expected[1], expected[5], expected[3]};
  std::sort(shuffled.begin(), shuffled.end());
  EXPECT_EQ(shuffled, expected);
  // Any ID without a prefix sorts before every prefixed one, whatever its digest.
  EXPECT_LT(id("ffffffff"), id("k00"));
  EXPECT_NE(id("k00"), id("00"));
  EXPECT_EQ(id("k00"), id("k00"));
}

TEST(IDTest, UsableAsHashKey) {
  // "00" and "0000" differ only in length, and "k00" only in prefix, so all three are distinct
  // keys.
  std::unordered_set<ID> set = {*ID::Parse("00"), *ID::Parse("k00"), *ID::Parse("0000")};
  EXPECT_EQ(set.size(), 3u);
  EXPECT_EQ(set.count(*ID::Parse("k00")), 1u);
  EXPECT_EQ(set.count(*ID::Parse("m00")), 0u);
}

}  // namespace
}  // namespace tavro::content
