// File operations whose safe form differs per OS.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"
#include "common/result.h"

namespace velmora::platform {

// Creates `path` and its parents; new folders are owner-only (0700).
Error MakeDirsOwnerOnly(const std::string& path);

// Writes `contents` to `path` + ".tmp" created owner-only (0600), flushes it
// to disk, then renames it over `path`. Readers see the old or the new file,
// never a mix.
Error WriteFileAtomic(const std::string& path, std::string_view contents);

// Reads a whole file. A missing file is an error for which IsNotFound is true.
Result<std::string> ReadFile(const std::string& path);
bool IsNotFound(const Error& err);

}  // namespace velmora::platform
