// Failures of the splitter layer, tested with err.Is(kX).
#pragma once

#include "common/error.h"

namespace tavro::splitter {

// "unsupported splitter \"<name>\""
inline constexpr velmora::ErrorKind kUnsupportedSplitter{"unsupported splitter"};

}  // namespace tavro::splitter
