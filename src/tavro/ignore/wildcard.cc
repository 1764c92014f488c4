/*
 * Compiles a gitignore-style pattern into a flat token list and matches paths against it. New
 * trims the pattern, turns a leading "!" and a trailing "/" into flags, and adds tokens for the
 * base directory and for unanchored names. It then hands the rest to Tokenize, which calls
 * ParseSequence for each "[...]". MatchFrom walks the tokens over the text, backtracking at stars,
 * and its outcome tells an enclosing star whether to try further positions. MatchesText first
 * rejects paths by the cached tail_ and required_ literals. Under ignore_case, both the stored
 * literals and the path are lowered.
 */
#include "tavro/ignore/wildcard.h"

#include <algorithm>
#include <cstring>

#include "common/strings.h"
#include "common/utf8.h"
#include "tavro/ignore/errors.h"

namespace tavro::ignore {

namespace {

using velmora::Quote;
using velmora::StrCat;

// The Unicode replacement character, which DecodeRune reports for a byte that does not start valid
// UTF-8.
constexpr char32_t kInvalidRune = 0xFFFD;

// Decodes the character at `pos` into `*c` and returns its width in bytes; a
// byte that does not start valid UTF-8 is one character of its own.
size_t DecodeRune(std::string_view s, size_t pos, char32_t* c) {
  auto b0 = static_cast<unsigned char>(s[pos]);
  if (b0 < 0x80) {
    *c = b0;
    return 1;
  }
  size_t width = 0;
  char32_t value = 0;
  char32_t min = 0;
  // The lead byte's high bits give the width; a continuation byte or 0xF8 and above falls to the
  // invalid branch. Example: "é" is C3 A9, so width 2 and value 0x03, and the loop makes (0x03 <<
  // 6) | 0x29 = 0xE9.
  if ((b0 & 0xE0) == 0xC0) {
    width = 2, value = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    width = 3, value = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    width = 4, value = b0 & 0x07, min = 0x10000;
  } else {
    *c = kInvalidRune;
    return 1;
  }
  if (pos + width > s.size()) {
    *c = kInvalidRune;
    return 1;
  }
  for (size_t i = 1; i < width; ++i) {
    auto b = static_cast<unsigned char>(s[pos + i]);
    if ((b & 0xC0) != 0x80) {
      *c = kInvalidRune;
      return 1;
    }
    value = (value << 6) | (b & 0x3F);
  }
  // min rejects overlong forms: C0 80 gives value 0, below 0x80. Each rejection consumes one byte,
  // so the following bytes are decoded afresh.
  if (value < min || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
    *c = kInvalidRune;
    return 1;
  }
  *c = value;
  return width;
}

// Lower-cases every valid character; other bytes stay as they are, so two
// different names never fold to the same text by accident of decoding.
std::string LowerText(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t pos = 0; pos < s.size();) {
    char32_t c;
    size_t w = DecodeRune(s, pos, &c);
    // A genuine U+FFFD in the text decodes with width 3, so only a one-byte invalid result is
    // copied raw.
    if (c == kInvalidRune && w == 1) {
      out.push_back(s[pos]);
    } else {
      velmora::AppendUtf8(out, ToLower(c));
    }
    pos += w;
  }
  return out;
}

std::string_view TrimLeftSpace(std::string_view s) {
  while (!s.empty()) {
    char32_t c;
    size_t w = DecodeRune(s, 0, &c);
    if (!IsSpace(c)) break;
    s.remove_prefix(w);
  }
  return s;
}

std::string_view TrimRightSpace(std::string_view s) {
  size_t keep = 0;
  for (size_t pos = 0; pos < s.size();) {
    char32_t c;
    pos += DecodeRune(s, pos, &c);
    if (!IsSpace(c)) keep = pos;
  }
  return s.substr(0, keep);
}

Error Unterminated(std::string_view pattern, bool after_class) {
  // After a class name the pattern is quoted as it stands.
  std::string quoted = after_class ? StrCat("\"", pattern, "\"") : Quote(pattern);
  return Error::New(kInvalidPattern,
                    StrCat("invalid pattern ", quoted, ": unterminated sequence, expected ']'"));
}

}  // namespace

Result<WildcardMatcher> WildcardMatcher::New(std::string_view pattern,
                                             const WildcardOptions& options) {
  WildcardMatcher m;
  m.pattern_ = std::string(pattern);
  m.options_ = options;
  std::string& base = m.options_.base_dir;
  // "/sub/" and "/sub" compile alike, while a base of "/" alone is kept.
  if (base.size() > 1 && base.back() == '/') base.pop_back();

  std::string_view p = pattern;
  // An escaped final character keeps the white space around it.
  if (p.size() > 2 && p[p.size() - 2] != '\\') p = TrimRightSpace(TrimLeftSpace(p));
  p = TrimLeftSpace(p);
  // Left trimming comes first, so "  !logs/  " is negated; "\\!keep" still starts with a backslash
  // and is not.
  if (!p.empty() && p.front() == '!') {
    m.negated_ = true;
    p.remove_prefix(1);
  }
  // Example: base "/sub" becomes a separator and the literal "sub". A pattern without a leading
  // "/" then gets one more separator, so "*.tmp" can only match below "/sub/".
  if (!base.empty() && !p.empty()) {
    for (size_t pos = 0; pos < base.size();) {
      char32_t c;
      size_t w = DecodeRune(base, pos, &c);
      if (c == '/') {
        m.AddToken(TokenKind::kSeparator);
      } else {
        m.AddLiteral(c);
      }
      pos += w;
    }
    if (p.front() != '/') m.AddToken(TokenKind::kSeparator);
  }
  if (!p.empty() && p.front() != '/' && p != "**") {
    size_t slash = p.find('/');
    // The trailing "/" is still present here, so "build/" counts as a bare name. Example: "*.tmp"
    // at the root compiles to **, separator, *, ".tmp". With an inner "/" and an empty base, only
    // a separator is added, anchoring the pattern at the root.
    if (slash == std::string_view::npos || slash == p.size() - 1) {
      // A bare name matches at any depth below the base.
      m.AddToken(TokenKind::kDoubleStar);
      m.AddToken(TokenKind::kSeparator);
    } else if (base.empty()) {
      m.AddToken(TokenKind::kSeparator);
    }
  }
  if (!p.empty() && p.back() == '/') {
    m.dir_only_ = true;
    p.remove_suffix(1);
  }
  RETURN_IF_ERROR(m.Tokenize(p));
  size_t others = m.tokens_.size();
  if (!m.tokens_.empty() && m.tokens_.back().kind == TokenKind::kLiteral) {
    m.tail_ = m.tokens_.back().literal;
    --others;
  }
  for (size_t i = 0; i < others; ++i) {
    const Token& t = m.tokens_[i];
    if (t.kind == TokenKind::kLiteral && t.literal.size() > m.required_.size()) {
      m.required_ = t.literal;
    }
  }
  return m;
}

void WildcardMatcher::AddToken(TokenKind kind) {
  Token t;
  t.kind = kind;
  tokens_.push_back(std::move(t));
}

void WildcardMatcher::AddLiteral(char32_t c) {
  if (tokens_.empty() || tokens_.back().kind != TokenKind::kLiteral) AddToken(TokenKind::kLiteral);
  velmora::AppendUtf8(tokens_.back().literal, options_.ignore_case ? ToLower(c) : c);
}

Error WildcardMatcher::Tokenize(std::string_view text) {
  for (size_t pos = 0; pos < text.size();) {
    char ch = text[pos];
    if (ch == '*') {
      size_t end = pos;
      while (end < text.size() && text[end] == '*') ++end;
      // A run of two or more stars is "**" only at the start of the text, or when preceded by "/"
      // and followed by "/" or the end; otherwise, as in "a**b", it acts as one star.
      bool run = end - pos >= 2;
      bool alone = pos > 0 && text[pos - 1] == '/' && (end == text.size() || text[end] == '/');
      AddToken(run && (pos == 0 || alone) ? TokenKind::kDoubleStar : TokenKind::kStar);
      pos = end;
    } else if (ch == '/') {
      AddToken(TokenKind::kSeparator);
      ++pos;
    } else if (ch == '?') {
      AddToken(TokenKind::kAny);
      ++pos;
    } else if (ch == '[') {
      ++pos;
      RETURN_IF_ERROR(ParseSequence(text, &pos));
    } else if (ch == '\\') {
      if (pos + 1 == text.size()) {
        return Error::New(kInvalidPattern,
                          StrCat("invalid pattern \"", pattern_,
                                 "\": end of line found after '\\' character. Use '\\\\' to "
                                 "indicate a literal backslash in a pattern"));
      }
      char32_t c;
      pos += 1 + DecodeRune(text, pos + 1, &c);
      AddLiteral(c);
    } else {
      char32_t c;
      pos += DecodeRune(text, pos, &c);
      AddLiteral(c);
    }
  }
  return Error();
}

// Parses the items of a sequence from `*pos` (just after "[") through its "]".
Error WildcardMatcher::ParseSequence(std::string_view text, size_t* pos) {
  Token t;
  t.kind = TokenKind::kSequence;
  size_t i = *pos;
  if (i < text.size() && text[i] == '!') {
    t.negated = true;
    ++i;
  }
  bool after_class = false;
  // One character of an item, with its backslash escape; false at the end.
  auto next_char = [&](char32_t* c) {
    // At most one backslash is skipped, so "[\\]]" holds "]". A backslash at the very end leaves
    // nothing to read and reports the sequence unterminated.
    if (i < text.size() && text[i] == '\\') ++i;
    if (i >= text.size()) return false;
    i += DecodeRune(text, i, c);
    if (options_.ignore_case) *c = ToLower(*c);
    return true;
  };
  for (;;) {
    if (i >= text.size()) return Unterminated(pattern_, after_class);
    if (text[i] == ']') {
      ++i;
      break;
    }
    // Example: in "[[:digit:]]" the first "]" after "[:" follows ":", giving the name "digit"; in
    // "[[::]]" the name is empty.
    if (text.substr(i, 2) == "[:") {
      size_t close = text.find(']', i + 2);
      if (close != std::string_view::npos && close >= i + 3 && text[close - 1] == ':') {
        std::string_view name = text.substr(i + 2, close - 1 - (i + 2));
        std::optional<CharClass> cls = CharClassByName(name);
        if (!cls) {
          return Error::New(kInvalidPattern,
                            StrCat("invalid pattern ", Quote(pattern_),
                                   ": unrecognized character class [:", name, ":]"));
        }
        SequenceItem item;
        item.is_class = true;
        item.cls = *cls;
        t.items.push_back(item);
        i = close + 1;
        after_class = true;
        continue;
      }
      // No ":]" before the next "]": the "[" is a character of its own.
      t.items.push_back(SequenceItem{false, CharClass::kAlnum, '[', '['});
      ++i;
      continue;
    }
    SequenceItem item;
    if (!next_char(&item.lo)) return Unterminated(pattern_, after_class);
    item.hi = item.lo;
    // "x-y" is a range unless the "-" stands just before the closing "]".
    if (i + 1 < text.size() && text[i] == '-' && text[i + 1] != ']') {
      ++i;
      if (!next_char(&item.hi)) return Unterminated(pattern_, after_class);
    }
    t.items.push_back(item);
  }
  *pos = i;
  tokens_.push_back(std::move(t));
  return Error();
}

bool WildcardMatcher::InSequence(const Token& token, char32_t c) const {
  bool found = false;
  for (const SequenceItem& item : token.items) {
    if (item.is_class ? InCharClass(item.cls, c, options_.ignore_case)
                      : (c >= item.lo && c <= item.hi)) {
      found = true;
      break;
    }
  }
  return found != token.negated;
}

WildcardMatcher::Outcome WildcardMatcher::MatchFrom(size_t ti, std::string_view text,
                                                    size_t pos) const {
  const size_t n = tokens_.size();
  // kMismatch lets an enclosing star try its next position. kTextEnded means the text ran out with
  // tokens left; the star loops pass it up instead of trying later starts. kDoNotCross comes from
  // a single star that reached "/": an enclosing single star passes it up, while an enclosing "**"
  // keeps going.
  while (ti < n) {
    const Token& t = tokens_[ti];
    switch (t.kind) {
      case TokenKind::kLiteral: {
        size_t avail = text.size() - pos;
        size_t len = t.literal.size();
        // Bytes are compared first, so a literal that differs within the remaining text is a
        // mismatch rather than text-ended.
        if (std::memcmp(text.data() + pos, t.literal.data(), std::min(avail, len)) != 0) {
          return Outcome::kMismatch;
        }
        if (avail < len) return Outcome::kTextEnded;
        pos += len;
        break;
      }
      case TokenKind::kSeparator:
        if (pos >= text.size()) return Outcome::kTextEnded;
        if (text[pos] != '/') return Outcome::kMismatch;
        ++pos;
        break;
      case TokenKind::kAny:
      case TokenKind::kSequence: {
        if (pos >= text.size()) return Outcome::kTextEnded;
        char32_t c;
        size_t w = DecodeRune(text, pos, &c);
        bool ok = t.kind == TokenKind::kAny ? c != '/' : InSequence(t, c);
        if (!ok) return Outcome::kMismatch;
        pos += w;
        break;
      }
      case TokenKind::kStar: {
        if (ti + 1 == n) {
          return text.find('/', pos) == std::string_view::npos ? Outcome::kMatch
                                                               : Outcome::kMismatch;
        }
        if (tokens_[ti + 1].kind == TokenKind::kSeparator) {
          // The separator can only match at the next "/".
          size_t slash = text.find('/', pos);
          if (slash == std::string_view::npos) return Outcome::kMismatch;
          pos = slash;
          break;
        }
        while (pos < text.size()) {
          Outcome r = MatchFrom(ti + 1, text, pos);
          if (r != Outcome::kMismatch) return r;
          // A single star cannot stretch over "/"; only an enclosing "**"
          // may try further on.
          if (text[pos] == '/') return Outcome::kDoNotCross;
          char32_t c;
          pos += DecodeRune(text, pos, &c);
        }
        return Outcome::kTextEnded;
      }
      case TokenKind::kDoubleStar: {
        if (ti + 1 == n) return Outcome::kMatch;
        // "**/" spans zero directories too.
        if (tokens_[ti + 1].kind == TokenKind::kSeparator && ti + 2 < n &&
            MatchFrom(ti + 2, text, pos) == Outcome::kMatch) {
          return Outcome::kMatch;
        }
        while (pos < text.size()) {
          Outcome r = MatchFrom(ti + 1, text, pos);
          // A kDoNotCross from an inner single star only ends that start; "**" itself steps over
          // "/" too.
          if (r != Outcome::kMismatch && r != Outcome::kDoNotCross) return r;
          char32_t c;
          pos += DecodeRune(text, pos, &c);
        }
        return Outcome::kTextEnded;
      }
    }
    ++ti;
  }
  return pos == text.size() ? Outcome::kMatch : Outcome::kMismatch;
}

bool WildcardMatcher::MatchesText(std::string_view text) const {
  if (!velmora::EndsWith(text, tail_)) return false;
  if (!required_.empty() && text.find(required_) == std::string_view::npos) return false;
  return MatchFrom(0, text, 0) == Outcome::kMatch;
}

bool WildcardMatcher::Matches(std::string_view path) const {
  if (options_.ignore_case) return MatchesText(LowerText(path));
  return MatchesText(path);
}

bool WildcardMatcher::Match(std::string_view path, bool is_dir) const {
  if (dir_only_ && !is_dir) return negated_;
  return Matches(path) != negated_;
}

}  // namespace tavro::ignore
