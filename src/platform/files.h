// File operations whose safe form differs per OS.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"
#include "common/result.h"

namespace velmora::platform {

// Creates `path` and its parents; new folders are owner-only (0700).
Error MakeDirsOwnerOnly(const std::string& path);

// Writes `contents` to a new temporary file beside `path` (its name plus
// ".tmp-" and a random suffix) created owner-only (0600), flushes it to disk,
// renames it over `path` and flushes the folder. Readers see the old or the
// new file, never a mix, even with several writers at once. Temporary files
// of this path older than an hour (left by a killed writer) are removed.
Error WriteFileAtomic(const std::string& path, std::string_view contents);

// Reads a whole file. A missing file is an error for which IsNotFound is true.
Result<std::string> ReadFile(const std::string& path);
bool IsNotFound(const Error& err);

}  // namespace velmora::platform
