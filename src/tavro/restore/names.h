// Entry names from a snapshot listing are outside input: anyone holding the
// repository key can write them. Only names that are one plain file name on
// every system we restore to (Windows included) are written.
#pragma once

#include <string_view>
#include <vector>

#include "common/error.h"

namespace tavro::restore {

inline constexpr velmora::ErrorKind kInvalidEntryName{"invalid entry name"};

// Success, or a kInvalidEntryName error naming the entry and the reason:
// empty, "." or "..", a "/", "\", ":", NUL or other control character, a
// trailing dot or space, or a Windows device name (CON, PRN, AUX, NUL,
// COM1-9, LPT1-9 and the like, in any case, with or without extension).
velmora::Error CheckEntryName(std::string_view name);

// For each name, whether another name of the list is the same apart from
// letter case (exact repeats included). On a case-insensitive volume such
// names are one file, so a link "X" beside a directory "x" would let the
// directory's contents be written through the link.
std::vector<bool> CaseCollisions(const std::vector<std::string_view>& names);

}  // namespace tavro::restore
