// Wildcard patterns in the style of gitignore files, compiled once into a
// token list and matched against paths from the snapshot root ("/docs/a.tmp").
//
//   *.tmp         any depth (a pattern without an inner "/" may start anywhere)
//   /build        only at the base directory (a leading "/" anchors)
//   docs/*.md     anchored too: a "/" inside the pattern anchors it
//   a/**/b        "**" between separators spans zero or more directories
//   build/        directories only
//   !keep.log     re-includes what an earlier rule excluded
//   \!x \#x \*    a backslash makes the next character literal
//   [a-z] [!0-9] [[:alpha:]]   sequences with ranges and Unicode classes
//
// A single "*" or "?" never matches "/". Matching is by code point; bytes
// that are not UTF-8 count as one character each.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "tavro/ignore/char_class.h"

namespace tavro::ignore {

using velmora::Error;
using velmora::Result;

struct WildcardOptions {
  // Compare letters case-insensitively (simple lower-casing of both sides).
  bool ignore_case = false;
  // The directory the pattern belongs to, from the snapshot root with a
  // leading "/" ("" for the root itself). Patterns are anchored below it.
  std::string base_dir;
};

class WildcardMatcher {
 public:
  // Compiles `pattern`; malformed ones fail with kInvalidPattern.
  static Result<WildcardMatcher> New(std::string_view pattern, const WildcardOptions& options = {});

  // Whether this rule excludes `path` ("/" followed by the path relative to
  // the snapshot root): for a directory-only rule and a non-directory, the
  // negation flag; otherwise "the path matches" exclusive-or the negation.
  bool Match(std::string_view path, bool is_dir) const;

  // Whether the tokens match the whole of `path`, ignoring negation and the
  // directory-only flag.
  bool Matches(std::string_view path) const;

  const std::string& pattern() const { return pattern_; }
  const WildcardOptions& options() const { return options_; }
  bool negated() const { return negated_; }
  bool dir_only() const { return dir_only_; }

 private:
  enum class TokenKind : uint8_t { kLiteral, kSeparator, kAny, kStar, kDoubleStar, kSequence };
  struct SequenceItem {
    bool is_class = false;
    CharClass cls = CharClass::kAlnum;
    char32_t lo = 0;  // a single character is the range lo..lo
    char32_t hi = 0;
  };
  struct Token {
    TokenKind kind = TokenKind::kLiteral;
    std::string literal;   // kLiteral: a run of literal characters, UTF-8
    bool negated = false;  // kSequence
    std::vector<SequenceItem> items;
  };
  enum class Outcome : uint8_t { kMatch, kMismatch, kTextEnded, kDoNotCross };

  WildcardMatcher() = default;
  Error Tokenize(std::string_view text);
  Error ParseSequence(std::string_view text, size_t* pos);
  void AddLiteral(char32_t c);
  void AddToken(TokenKind kind);
  bool InSequence(const Token& token, char32_t c) const;
  Outcome MatchFrom(size_t token, std::string_view text, size_t pos) const;
  // Matches on text already lowered when letters compare without case.
  bool MatchesText(std::string_view text) const;

  std::string pattern_;
  WildcardOptions options_;
  bool negated_ = false;
  bool dir_only_ = false;
  std::vector<Token> tokens_;
  // Every match ends with this text when the last token is a literal: a
  // cheap test that rejects most paths before any token is tried.
  std::string tail_;
  // The longest other literal run, which every match contains somewhere.
  std::string required_;
};

}  // namespace tavro::ignore
