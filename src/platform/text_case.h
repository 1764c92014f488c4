// Letter case of Unicode text, for comparing what people type (e-mail
// addresses) rather than what machines match (schemes, host names: those
// stay ASCII, see EqualsIgnoreCaseAscii).
//
// Linux: GLib's normalisation and full case folding. A Windows port swaps in
// the system's own (NormalizeString and LCMapStringEx with LCMAP_LOWERCASE
// are not enough there: full folding maps "ß" to "ss").
#pragma once

#include <string>
#include <string_view>

namespace velmora::platform {

// The canonical caseless form of UTF-8 text: decomposed, fully case folded
// (independent of the user's language: "I" folds to "i", "ß" to "ss", final
// "ς" to "σ"), decomposed again. Text that is not valid UTF-8 folds its ASCII
// letters only.
std::string FoldCase(std::string_view text);

// Whether `a` and `b` are the same text apart from letter case and
// composition ("ö" precomposed or as "o" with a combining diaeresis).
bool EqualsIgnoreCase(std::string_view a, std::string_view b);

}  // namespace velmora::platform
