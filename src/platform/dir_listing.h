// Listing one directory with what a blob store needs of each entry, one
// metadata call per file at most.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace velmora::platform {

struct DirEntry {
  std::string_view name;  // valid during the callback only
  bool is_dir = false;
  // Files (anything not a directory, links not followed) only:
  int64_t size = 0;
  int64_t mtime_unix_nanos = 0;
};

// Calls `fn` for every entry of `dir` but "." and "..", in the file
// system's order; the first error `fn` returns stops the listing and is
// returned. A directory that does not exist lists as empty; an entry that
// vanishes while listed is skipped. Not for concurrent use of one callback.
Error ListDirectory(const std::string& dir, const std::function<Error(const DirEntry&)>& fn);

}  // namespace velmora::platform
