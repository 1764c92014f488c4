// Writing a new file durably, for stores that move it into place afterwards.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace velmora::platform {

// Creates `path`, which must not exist yet, owner-only (0600), writes the
// pieces in order, flushes the data to disk and closes it. On any failure
// the partial file is removed. The caller renames it into place.
Error WriteNewFileSynced(const std::string& path, const std::vector<std::string_view>& pieces);

}  // namespace velmora::platform
