// The differences between two snapshot trees, for "tavro snapshot diff".
// Folders whose listings have the same object ID hold the same subtree, so
// they are skipped without reading them: comparing two snapshots of a
// large, mostly unchanged folder reads only the listings on the way to
// what changed.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "common/context.h"
#include "common/result.h"
#include "tavro/snapshot/dir_entry.h"

namespace tavro::cli {

enum class Change { kAdded, kRemoved, kChanged };

// '+', '-' and '~'.
char ChangeMarker(Change change);

// One change as a line of --json output:
// {"change":"added"|"removed"|"changed","path":PATH}.
std::string ChangeJson(Change change, const std::string& path);

// The entries of a folder's listing.
using ListingReader = std::function<velmora::Result<std::vector<snapshot::DirEntry>>(
    const velmora::Context&, const snapshot::DirEntry& dir)>;

// Paths relative to the roots, "/" separated, folders with a trailing "/".
using ChangeSink = std::function<void(Change, const std::string& path)>;

// Calls `sink` for every entry only in `after` (added), only in `before`
// (removed), and every file or link whose object or permissions differ
// (changed), in name order folder by folder. Everything below an added or
// removed folder is reported too; an entry that changed between folder and
// file is removed and added. A folder whose permissions changed is
// reported as changed.
velmora::Error DiffTrees(const velmora::Context& ctx, const snapshot::DirEntry& before,
                         const snapshot::DirEntry& after, const ListingReader& read,
                         const ChangeSink& sink);

}  // namespace tavro::cli
