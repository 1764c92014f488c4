// Small text helpers shared by every layer.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

namespace velmora {

namespace internal {
inline void AppendPiece(std::string& out, std::string_view s) { out.append(s); }
inline void AppendPiece(std::string& out, const char* s) { out.append(s); }
inline void AppendPiece(std::string& out, const std::string& s) { out.append(s); }
inline void AppendPiece(std::string& out, char c) { out.push_back(c); }
inline void AppendPiece(std::string& out, bool b) { out.append(b ? "true" : "false"); }
template <typename T, typename = std::enable_if_t<std::is_integral_v<T>>>
void AppendPiece(std::string& out, T v) {
  out.append(std::to_string(v));
}
}  // namespace internal

// Concatenates strings, characters and integers.
template <typename... Args>
std::string StrCat(const Args&... args) {
  std::string out;
  (internal::AppendPiece(out, args), ...);
  return out;
}

// The text in double quotes, with backslash escapes for quotes, backslashes
// and control characters.
std::string Quote(std::string_view s);

// Lower-case hexadecimal, high nibble first.
std::string HexEncode(std::span<const uint8_t> bytes);
std::string HexEncode(std::string_view bytes);
// Decodes hexadecimal of either case; false on odd length or a non-hex digit.
bool HexDecode(std::string_view hex, std::string& out);

// Equal when compared with ASCII letters folded to lower case. For machine
// words (schemes, host names); text people type, such as e-mail addresses,
// compares with platform::EqualsIgnoreCase.
bool EqualsIgnoreCaseAscii(std::string_view a, std::string_view b);

// Whether `s` is well-formed UTF-8 (no overlong forms, surrogates or code
// points above U+10FFFF).
bool IsValidUtf8(std::string_view s);
// Characters (code points) in UTF-8 text: bytes that start one.
size_t Utf8CharCount(std::string_view s);

bool StartsWith(std::string_view s, std::string_view prefix);
bool EndsWith(std::string_view s, std::string_view suffix);
std::string_view TrimSpace(std::string_view s);

// Parses a boolean the way environment switches are read: 1, t, T, TRUE,
// true, True are true; 0, f, F, FALSE, false, False are false; else `fallback`.
bool ParseBoolOr(std::string_view s, bool fallback);

}  // namespace velmora
