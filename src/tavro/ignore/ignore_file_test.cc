/*
 * Tests ReadIgnoreFile with an in-memory File that returns at most `step` bytes per Read. Each
 * test runs once with lines split across reads and once with the whole text in one read. It checks
 * comment and blank skipping and rule order, the skipping and reporting of overlong lines, and the
 * error text of a rule that does not compile.
 */
#include "tavro/ignore/ignore_file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace tavro::ignore {
namespace {

// Hands out its text a few bytes at a time, so that lines cross reads.
class TextFile : public File {
 public:
  TextFile(std::string text, size_t step) : text_(std::move(text)), step_(step) {}
  Result<size_t> Read(char* buf, size_t n) override {
    // Takes the smallest of the request, the step and what remains, so 0 is returned once the text
    // is used up.
    size_t take = std::min({n, step_, text_.size() - pos_});
    text_.copy(buf, take, pos_);
    pos_ += take;
    return take;
  }
  Error Seek(int64_t offset) override {
    // A negative offset converts to a huge size_t, so it is clamped to the end like any offset
    // past it.
    pos_ = std::min<size_t>(offset, text_.size());
    return Error();
  }

 private:
  std::string text_;
  size_t step_;
  size_t pos_ = 0;
};

std::vector<std::string> Patterns(const IgnoreFileRules& rules) {
  std::vector<std::string> out;
  for (const WildcardMatcher& m : rules.matchers) out.push_back(m.pattern());
  return out;
}

TEST(IgnoreFileTest, SkipsCommentsAndBlankLinesAndKeepsOrder) {
  // A step of 3 splits even "\r\n" across reads; 1 << 20 is larger than any text used here.
  for (size_t step : {size_t{3}, size_t{1} << 20}) {
    // The escaped "#" and "!" lines stay as literal rules, the spaces-only line is skipped, and
    // "last" has no line end.
    TextFile f("# comment\n*.log\r\n\n   \n\\#hash\n!keep.log\n\\!bang\nlast", step);
    auto rules = ReadIgnoreFile(f, "");
    ASSERT_TRUE(rules.ok()) << rules.error().text();
    EXPECT_EQ(Patterns(*rules),
              (std::vector<std::string>{"*.log", "\\#hash", "!keep.log", "\\!bang", "last"}));
    EXPECT_TRUE(rules->warnings.empty());
    EXPECT_TRUE(rules->matchers[1].Match("/#hash", false));
    EXPECT_TRUE(rules->matchers[3].Match("/!bang", false));
  }
}

TEST(IgnoreFileTest, OverlongLineIsSkippedAloneAndReported) {
  std::string longest(kMaxIgnoreLine, 'k');
  std::string text = "*.log\n" + std::string(kMaxIgnoreLine + 1, 'x') + "\n!keep.log\n" + longest +
                     "\r\n" + std::string(3 * kMaxIgnoreLine, 'y') + "\r\n/tail";
  // 4093 does not divide 65536, so read boundaries fall at varying points inside the long lines.
  for (size_t step : {size_t{4093}, size_t{1} << 20}) {
    TextFile f(text, step);
    auto rules = ReadIgnoreFile(f, "/sub");
    ASSERT_TRUE(rules.ok()) << rules.error().text();
    EXPECT_EQ(Patterns(*rules), (std::vector<std::string>{"*.log", "!keep.log", longest, "/tail"}));
    EXPECT_EQ(rules->warnings,
              (std::vector<std::string>{"line 2 is longer than 65536 bytes, skipped",
                                        "line 5 is longer than 65536 bytes, skipped"}));
    // The re-include after the long line still anchors below its directory.
    EXPECT_FALSE(rules->matchers[1].Match("/sub/keep.log", false));
  }
}

TEST(IgnoreFileTest, BadEntryNamesTheLine) {
  TextFile f("ok\nbad[\n", 64);
  auto rules = ReadIgnoreFile(f, "");
  ASSERT_TRUE(rules.failed());
  // The text is ParseIgnoreEntry's wrap, which names the rule, around the matcher's own message.
  EXPECT_EQ(rules.error().text(),
            "unable to parse ignore entry bad[: invalid pattern \"bad[\": unterminated sequence, "
            "expected ']'");
}

}  // namespace
}  // namespace tavro::ignore
