/*
 * Tests the wildcard matcher through its public calls. The calls cover a table of rule, base
 * directory, path and kind checked with Match; the flags kept from a padded pattern;
 * case-insensitive matching through Matches; the exact error text of malformed patterns; and
 * characters made of single invalid bytes. Each table row compiles its own matcher, so rows do not
 * affect one another.
 */
#include "tavro/ignore/wildcard.h"

#include <gtest/gtest.h>

#include <string>

#include "tavro/ignore/errors.h"

namespace tavro::ignore {
namespace {

// One row: the pattern, the base_dir it is defined in, a path from the snapshot root, whether that
// path is a directory, and the expected result of Match, where true means excluded.
struct Case {
  const char* pattern;
  const char* base_dir;
  const char* path;
  bool is_dir;
  bool excluded;
};

// Each row: does the rule, defined in base_dir, exclude the path?
const Case kCases[] = {
    // A name without an inner "/" matches at any depth.
    {"*.tmp", "", "/a.tmp", false, true},
    {"*.tmp", "", "/x/y/b.tmp", false, true},
    {"*.tmp", "", "/a.tmpx", false, false},
    {"*.tmp", "", "/a.tmp/b", false, false},
    // A leading "/" anchors at the base.
    {"/build", "", "/build", true, true},
    {"/build", "", "/x/build", true, false},
    // A "/" in the middle anchors too.
    {"docs/*.md", "", "/docs/a.md", false, true},
    {"docs/*.md", "", "/x/docs/a.md", false, false},
    {"docs/*.md", "", "/docs/sub/a.md", false, false},
    // Directory-only rules never exclude files.
    {"build/", "", "/build", true, true},
    {"build/", "", "/a/b/build", true, true},
    {"build/", "", "/build", false, false},
    {"/out/", "", "/out", false, false},
    // A negated directory-only rule leaves files excluded.
    {"!build/", "", "/build", false, true},
    {"!build/", "", "/build", true, false},
    // "**/" prefix: zero or more directories.
    {"**/foo", "", "/foo", false, true},
    {"**/foo", "", "/a/b/foo", false, true},
    {"**/foo", "", "/a/xfoo", false, false},
    {"**/foo/bar", "", "/a/foo/bar", false, true},
    // Trailing "/**": everything inside, not the directory itself.
    {"abc/**", "", "/abc/x", false, true},
    {"abc/**", "", "/abc/x/y", false, true},
    {"abc/**", "", "/abc", true, false},
    {"abc/**", "", "/z/abc/x", false, false},
    // "a/**/b" spans zero or more directories.
    {"a/**/b", "", "/a/b", false, true},
    {"a/**/b", "", "/a/x/b", false, true},
    {"a/**/b", "", "/a/x/y/b", false, true},
    {"a/**/b", "", "/a/xb", false, false},
    // "**" alone matches everything; next to other text it is a single star.
    {"**", "", "/a/b/c", false, true},
    {"a**b", "", "/axxb", false, true},
    {"a**b", "", "/ax/xb", false, false},
    // A single star never crosses "/".
    {"a*b", "", "/axxb", false, true},
    {"a*b", "", "/ab", false, true},
    {"a*b", "", "/ax/xb", false, false},
    {"x/*/z", "", "/x/y/z", false, true},
    {"x/*/z", "", "/x/y/w/z", false, false},
    // "?" is one character, never "/"; characters are code points.
    {"?.txt", "", "/a.txt", false, true},
    {"?.txt", "", "/ab.txt", false, false},
    {"?.txt", "", "/ö.txt", false, true},
    {"a?b", "", "/a/b", false, false},
    // Sequences, ranges, negation, escapes and classes.
    {"[abc].o", "", "/b.o", false, true},
    {"[abc].o", "", "/d.o", false, false},
    {"[a-c]x", "", "/bx", false, true},
    {"[!a-c]x", "", "/dx", false, true},
    {"[!a-c]x", "", "/bx", false, false},
    {"[a-]x", "", "/-x", false, true},
    {"[\\]]x", "", "/]x", false, true},
    {"[[:digit:]]*", "", "/7up", false, true},
    {"[[:digit:]]*", "", "/up", false, false},
    {"[[:DIGIT:]]", "", "/5", false, true},
    {"[[:upper:]]*", "", "/Ädam", false, true},
    {"[[:upper:]]*", "", "/ädam", false, false},
    {"[[:alpha:]]", "", "/ş", false, true},
    {"[[:space:]]x", "", "/ x", false, true},
    {"[[:punct:]]", "", "/$", false, true},
    {"[[:xdigit:]]", "", "/F", false, true},
    {"[[:xdigit:]]", "", "/g", false, false},
    {"[[:al]x", "", "/:x", false, true},  // "[:" without ":]" is a "["
    {"[[:al]x", "", "/[x", false, true},
    // Escapes keep "!", "#", "*" and a trailing space literal.
    {"\\!keep", "", "/!keep", false, true},
    {"\\#note", "", "/#note", false, true},
    {"a\\*", "", "/a*", false, true},
    {"a\\*", "", "/ab", false, false},
    {"a\\ ", "", "/a ", false, true},
    {"  name  ", "", "/name", false, true},
    // Case-sensitive; the default list's "~$*" only at a name's start.
    {"Thumbs.db", "", "/thumbs.db", false, false},
    {"Thumbs.db", "", "/x/Thumbs.db", false, true},
    {"~$*", "", "/~$report.docx", false, true},
    {"~$*", "", "/a~$b", false, false},
    // Negation flips the result.
    {"!keep.log", "", "/keep.log", false, false},
    {"!keep.log", "", "/other.log", false, true},
    // Rules of a subdirectory apply only below it.
    {"*.tmp", "/sub", "/sub/a.tmp", false, true},
    {"*.tmp", "/sub", "/sub/x/a.tmp", false, true},
    {"*.tmp", "/sub", "/a.tmp", false, false},
    {"/only", "/sub", "/sub/only", false, true},
    {"/only", "/sub", "/sub/x/only", false, false},
    {"d/*.md", "/sub", "/sub/d/a.md", false, true},
    {"d/*.md", "/sub", "/sub/x/d/a.md", false, false},
    {"**", "/sub", "/sub/a/b", false, true},
    {"**", "/sub", "/other/a", false, false},
    {"*.tmp", "/sub/", "/sub/a.tmp", false, true},
};

// ASSERT_TRUE ends the whole test at the first pattern that fails to compile, while a wrong result
// only marks its row and the loop goes on.
TEST(WildcardMatcherTest, RuleTable) {
  for (const Case& c : kCases) {
    WildcardOptions options;
    // A fresh options value per row, so one row's base_dir never reaches the next.
    options.base_dir = c.base_dir;
    auto m = WildcardMatcher::New(c.pattern, options);
    ASSERT_TRUE(m.ok()) << c.pattern << ": " << m.error().text();
    EXPECT_EQ(m->Match(c.path, c.is_dir), c.excluded)
        << "pattern " << c.pattern << " base " << c.base_dir << " path " << c.path
        << (c.is_dir ? " (dir)" : "");
  }
}

// pattern() returns the raw text with its spaces, while both flags come from the trimmed "!logs/".
TEST(WildcardMatcherTest, FlagsOfCompiledPattern) {
  auto m = WildcardMatcher::New("  !logs/  ");
  ASSERT_TRUE(m.ok());
  EXPECT_TRUE(m->negated());
  EXPECT_TRUE(m->dir_only());
  EXPECT_EQ(m->pattern(), "  !logs/  ");
}

// Matches ignores negation and the directory flag, so these rows test only lowering. "[A-C]*"
// becomes the range a..c and "ÇAY" the literal "çay". "[[:upper:]]" accepts "q" because the class
// test is also told to ignore case.
TEST(WildcardMatcherTest, IgnoreCaseLowersBothSides) {
  WildcardOptions options;
  options.ignore_case = true;
  struct {
    const char* pattern;
    const char* path;
    bool match;
  } cases[] = {
      {"Thumbs.DB", "/x/thumbs.db", true}, {"[A-C]*", "/bob", true}, {"ÇAY", "/çay", true},
      {"[[:upper:]]", "/q", true},         {"abc", "/abd", false},
  };
  for (const auto& c : cases) {
    auto m = WildcardMatcher::New(c.pattern, options);
    ASSERT_TRUE(m.ok()) << c.pattern;
    EXPECT_EQ(m->Matches(c.path), c.match) << c.pattern << " " << c.path;
  }
}

// Texts are compared whole. "a[b\\" ends inside the sequence and is quoted with its backslash
// escaped. "[[:alpha:]" ends right after a class, so it is quoted as it stands. "[[::]]" names an
// empty class.
TEST(WildcardMatcherTest, MalformedPatternsFailWithClearText) {
  struct {
    const char* pattern;
    const char* text;
  } cases[] = {
      {"a[bc", "invalid pattern \"a[bc\": unterminated sequence, expected ']'"},
      {"a[b\\", "invalid pattern \"a[b\\\\\": unterminated sequence, expected ']'"},
      {"[[:alpha:]", "invalid pattern \"[[:alpha:]\": unterminated sequence, expected ']'"},
      {"[[:word:]]", "invalid pattern \"[[:word:]]\": unrecognized character class [:word:]"},
      {"[[::]]", "invalid pattern \"[[::]]\": unrecognized character class [::]"},
      {"abc\\",
       "invalid pattern \"abc\\\": end of line found after '\\' character. Use '\\\\' to "
       "indicate a literal backslash in a pattern"},
  };
  for (const auto& c : cases) {
    // Default options: no base directory, and letters compare with case.
    auto m = WildcardMatcher::New(c.pattern);
    ASSERT_TRUE(m.failed()) << c.pattern;
    EXPECT_TRUE(m.error().Is(kInvalidPattern));
    EXPECT_EQ(m.error().text(), c.text);
  }
}

// 0xFF starts no UTF-8 sequence, so it is one character and "?" takes it; 0xFF 0xFE is two such
// characters, one more than "?" allows. The literals are split because "\xffb" would be read as a
// single hex escape.
TEST(WildcardMatcherTest, NotUtf8BytesAreCharactersOfTheirOwn) {
  auto m = WildcardMatcher::New("a?b");
  ASSERT_TRUE(m.ok());
  EXPECT_TRUE(
      m->Matches("/a\xff"
                 "b"));
  EXPECT_FALSE(
      m->Matches("/a\xff\xfe"
                 "b"));
}

}  // namespace
}  // namespace tavro::ignore
