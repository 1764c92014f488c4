/*
 * Answers character-class questions for the wildcard matcher from GLib's Unicode general category
 * (g_unichar_type). CharClassByName maps a bracket-expression name to a CharClass regardless of
 * ASCII case. InCharClass tests a code point by grouping categories with the helper predicates,
 * and its "space" class uses IsSpace. ToLower lower-cases one code point with an ASCII fast path.
 * Every function is stateless.
 */
#include "tavro/ignore/char_class.h"

#include <glib.h>

#include <array>
#include <string>
#include <utility>

namespace tavro::ignore {

namespace {

bool IsLetter(GUnicodeType t) {
  return t == G_UNICODE_UPPERCASE_LETTER || t == G_UNICODE_LOWERCASE_LETTER ||
         t == G_UNICODE_TITLECASE_LETTER || t == G_UNICODE_MODIFIER_LETTER ||
         t == G_UNICODE_OTHER_LETTER;
}

bool IsMark(GUnicodeType t) {
  return t == G_UNICODE_SPACING_MARK || t == G_UNICODE_ENCLOSING_MARK ||
         t == G_UNICODE_NON_SPACING_MARK;
}

bool IsNumber(GUnicodeType t) {
  return t == G_UNICODE_DECIMAL_NUMBER || t == G_UNICODE_LETTER_NUMBER ||
         t == G_UNICODE_OTHER_NUMBER;
}

bool IsPunctuation(GUnicodeType t) {
  return t == G_UNICODE_CONNECT_PUNCTUATION || t == G_UNICODE_DASH_PUNCTUATION ||
         t == G_UNICODE_CLOSE_PUNCTUATION || t == G_UNICODE_FINAL_PUNCTUATION ||
         t == G_UNICODE_INITIAL_PUNCTUATION || t == G_UNICODE_OTHER_PUNCTUATION ||
         t == G_UNICODE_OPEN_PUNCTUATION;
}

bool IsSymbol(GUnicodeType t) {
  return t == G_UNICODE_CURRENCY_SYMBOL || t == G_UNICODE_MODIFIER_SYMBOL ||
         t == G_UNICODE_MATH_SYMBOL || t == G_UNICODE_OTHER_SYMBOL;
}

}  // namespace

std::optional<CharClass> CharClassByName(std::string_view name) {
  // The lookup is linear over 13 names; the array's declared size must equal the number of
  // entries.
  static constexpr std::array<std::pair<std::string_view, CharClass>, 13> kNames{{
      {"alnum", CharClass::kAlnum},
      {"alpha", CharClass::kAlpha},
      {"ascii", CharClass::kAscii},
      {"blank", CharClass::kBlank},
      {"cntrl", CharClass::kCntrl},
      {"digit", CharClass::kDigit},
      {"graph", CharClass::kGraph},
      {"lower", CharClass::kLower},
      {"print", CharClass::kPrint},
      {"punct", CharClass::kPunct},
      {"space", CharClass::kSpace},
      {"upper", CharClass::kUpper},
      {"xdigit", CharClass::kXdigit},
  }};
  // Only ASCII A–Z are lowered, so "ALPHA" and "Alpha" both give kAlpha; any other byte stays as
  // is and matches no name.
  std::string lowered(name);
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (const auto& [n, cls] : kNames) {
    if (n == lowered) return cls;
  }
  return std::nullopt;
}

bool IsSpace(char32_t c) {
  switch (c) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    // U+0085 is a control character by category, so the separator test below would miss it; it is
    // listed explicitly.
    case 0x85:
      return true;
    default:
      break;
  }
  // Below 0x80 only the six characters above count as space. Above it, the separator categories
  // decide; for example U+00A0 is a space separator.
  if (c < 0x80) return false;
  GUnicodeType t = g_unichar_type(c);
  return t == G_UNICODE_SPACE_SEPARATOR || t == G_UNICODE_LINE_SEPARATOR ||
         t == G_UNICODE_PARAGRAPH_SEPARATOR;
}

bool InCharClass(CharClass cls, char32_t c, bool ignore_case) {
  GUnicodeType t = g_unichar_type(c);
  switch (cls) {
    case CharClass::kAlnum:
      // Only decimal digits join the letters here, so U+00B2 (superscript two), an other-number,
      // is not alnum.
      return IsLetter(t) || t == G_UNICODE_DECIMAL_NUMBER;
    case CharClass::kAlpha:
      return IsLetter(t);
    case CharClass::kAscii:
      return c < 0x80;
    case CharClass::kBlank:
      // Tab plus the space-separator category: ' ' and U+00A0 match, while '\n' does not.
      return c == '\t' || t == G_UNICODE_SPACE_SEPARATOR;
    case CharClass::kCntrl:
      return t == G_UNICODE_CONTROL;
    case CharClass::kDigit:
      return t == G_UNICODE_DECIMAL_NUMBER;
    case CharClass::kGraph:
      return IsLetter(t) || IsMark(t) || IsNumber(t) || IsPunctuation(t) || IsSymbol(t) ||
             t == G_UNICODE_SPACE_SEPARATOR;
    case CharClass::kLower:
      return t == G_UNICODE_LOWERCASE_LETTER;
    case CharClass::kPrint:
      // Controls, format characters and unassigned code points are never printable; ' ' is the
      // only separator accepted.
      return IsLetter(t) || IsMark(t) || IsNumber(t) || IsPunctuation(t) || IsSymbol(t) || c == ' ';
    case CharClass::kPunct:
      // Symbols count as punctuation, so '+', '$' and '^' match "punct".
      return IsPunctuation(t) || IsSymbol(t);
    case CharClass::kSpace:
      return IsSpace(c);
    case CharClass::kUpper:
      // With ignore_case, lower- and title-case letters also count, so [[:upper:]] matches 'a';
      // kLower is not widened.
      if (ignore_case) {
        return t == G_UNICODE_UPPERCASE_LETTER || t == G_UNICODE_LOWERCASE_LETTER ||
               t == G_UNICODE_TITLECASE_LETTER;
      }
      return t == G_UNICODE_UPPERCASE_LETTER;
    case CharClass::kXdigit:
      // ASCII only: full-width digits and letters never match.
      return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  }
  // Reached only for a value outside the enumerators.
  return false;
}

char32_t ToLower(char32_t c) {
  // ASCII avoids the GLib call; other code points use GLib's single-code-point lower-case mapping.
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c;
  return g_unichar_tolower(c);
}

}  // namespace tavro::ignore
