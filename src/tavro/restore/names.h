// Entry names from a snapshot listing are outside input: anyone holding the
// repository key can write them. Only names that are one plain file name on
// the system restored to are written.
#pragma once

#include <string_view>
#include <vector>

#include "common/error.h"
#include "platform/file_names.h"

namespace tavro::restore {

inline constexpr velmora::ErrorKind kInvalidEntryName{"invalid entry name"};

// The naming rules of a restore target.
using NameRules = velmora::platform::FileNameRules;

// Success, or a kInvalidEntryName error naming the entry and the reason.
// Refused everywhere: empty, "." or "..", a "/" or NUL. With
// `rules.windows_names` also: another control character, a "\" or ":", a
// trailing dot or space, or a Windows device name (CON, PRN, AUX, NUL, COM1-9, LPT1-9
// and the like, in any case, with or without extension).
velmora::Error CheckEntryName(std::string_view name, NameRules rules);

// For each name, whether another name of the list is the same apart from
// letter case (exact repeats included). On a case-insensitive volume such
// names are one file, so a link "X" beside a directory "x" would let the
// directory's contents be written through the link.
std::vector<bool> CaseCollisions(const std::vector<std::string_view>& names);

}  // namespace tavro::restore
