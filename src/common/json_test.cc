#include "common/json.h"

#include <gtest/gtest.h>

#include <string>

namespace velmora {
namespace {

std::string Nested(int depth, const std::string& open, const std::string& close) {
  std::string s;
  for (int i = 0; i < depth; ++i) s += open;
  s += "1";
  for (int i = 0; i < depth; ++i) s += close;
  return s;
}

TEST(ParseJsonTest, NestingBeyondTheLimitIsRefusedWithoutRecursing) {
  const JsonLimits limits;
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {Nested(limits.max_depth, "[", "]"), true},
      {Nested(limits.max_depth + 1, "[", "]"), false},
      {Nested(limits.max_depth, "{\"a\":", "}"), true},
      {Nested(limits.max_depth + 1, "{\"a\":", "}"), false},
      // Strings that look like brackets are not levels.
      {"[\"" + std::string(100000, '[') + "\"]", true},
      // Large enough that copying or printing the parsed value would
      // overflow the stack; unclosed too, as a truncated bomb.
      {Nested(2000000, "[", "]"), false},
      {std::string(2000000, '['), false},
  };
  for (const auto& c : cases) {
    auto got = ParseJson(c.text);
    EXPECT_EQ(got.ok(), c.ok) << c.text.size();
    if (got.ok()) {
      Json copy = *got;  // recurses per level
      EXPECT_EQ(copy, *got);
    } else {
      EXPECT_TRUE(got.error().Is(kJsonTooDeep)) << got.error().text();
      EXPECT_NE(got.error().text().find("too deeply nested"), std::string::npos);
    }
  }
}

TEST(ParseJsonTest, SizeIsCheckedBeforeParsing) {
  JsonLimits small;
  small.max_bytes = 10;
  EXPECT_TRUE(ParseJson("[1,2,3,4]", small).ok());
  // Not even valid JSON: the size decides before the parser looks.
  auto got = ParseJson("[1,2,3,4,5,", small);
  ASSERT_TRUE(got.failed());
  EXPECT_TRUE(got.error().Is(kJsonTooLarge)) << got.error().text();
  EXPECT_TRUE(ParseJson(std::string(JsonLimits().max_bytes + 1, ' ')).error().Is(kJsonTooLarge));
}

TEST(ParseJsonTest, SyntaxErrorsStillNameTheProblem) {
  for (std::string text : {"", "[1,", "{\"a\" 1}", "[1] x"}) {
    auto got = ParseJson(text);
    ASSERT_TRUE(got.failed()) << text;
    EXPECT_NE(got.error().text().find("parse error"), std::string::npos) << got.error().text();
  }
  auto ok = ParseJson(R"({"b":[true,null,1.5,-2,"x"],"a":{}})");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(DumpJson(*ok), R"({"b":[true,null,1.5,-2,"x"],"a":{}})");
}

}  // namespace
}  // namespace velmora
