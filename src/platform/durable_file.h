// Writing a new file, durably or not, for stores that move it into place
// afterwards.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace velmora::platform {

// Creates `path`, which must not exist yet, owner-only (0600), writes the
// pieces in order, flushes the data to disk when `flush_to_disk` and closes
// it. On any failure the partial file is removed. The caller renames it
// into place.
Error WriteNewFile(const std::string& path, const std::vector<std::string_view>& pieces,
                   bool flush_to_disk);

}  // namespace velmora::platform
