// Failures of the ignore layer, tested with err.Is(kX).
#pragma once

#include "common/error.h"

namespace tavro::ignore {

// A wildcard pattern that does not compile; the text names the pattern.
inline constexpr velmora::ErrorKind kInvalidPattern{"invalid pattern"};
// A name that a directory does not hold, or that the ignore rules exclude.
inline constexpr velmora::ErrorKind kEntryNotFound{"entry not found"};
// A directory that is one of its own ancestors, reached again through a
// bind mount (or, on Windows, a junction): entering it would never end.
inline constexpr velmora::ErrorKind kDirectoryLoop{"directory loop"};
// A chain of symbolic links longer than the resolver follows.
inline constexpr velmora::ErrorKind kTooManyLinks{"too many levels of symbolic links"};

}  // namespace tavro::ignore
