// Unicode character facts the wildcard matcher needs: the named classes of
// bracket expressions and simple lower-casing. Linux: GLib's tables.
#pragma once

#include <optional>
#include <string_view>

namespace tavro::ignore {

enum class CharClass {
  kAlnum,
  kAlpha,
  kAscii,
  kBlank,
  kCntrl,
  kDigit,
  kGraph,
  kLower,
  kPrint,
  kPunct,
  kSpace,
  kUpper,
  kXdigit,
};

// The class of a bracket name ("alpha", matched after lowering its case).
std::optional<CharClass> CharClassByName(std::string_view name);

// Whether `c` is in `cls`; `ignore_case` widens "upper" to every cased letter.
bool InCharClass(CharClass cls, char32_t c, bool ignore_case);

// Unicode white space.
bool IsSpace(char32_t c);

// The simple lower-case mapping of one character.
char32_t ToLower(char32_t c);

}  // namespace tavro::ignore
