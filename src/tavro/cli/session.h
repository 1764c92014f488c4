// What the commands on a connected repository's snapshots, policies and
// other manifests share: a reading or writing session over the connection,
// and the texts they print.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "common/context.h"
#include "common/error.h"
#include "tavro/cli/storage_flags.h"
#include "tavro/repo/repository.h"
#include "tavro/snapshot/snapshots.h"

namespace tavro::cli {

// "YYYY-MM-DD HH:MM:SS" in the local zone (times beyond 64-bit nanoseconds
// shown as the nearest of them).
std::string LocalTimeText(velmora::FileTime t);

// A name or path as one line of a listing shows it: as it is, or in double
// quotes with backslash escapes when it holds a control character (a line
// feed would split the line), a double quote or a backslash, so that a
// script reads back exactly one name a line.
std::string ScriptQuoted(const std::string& name);

using SessionFn =
    std::function<velmora::Error(const velmora::Context&, repo::Repository&, snapshot::Session&)>;

// Opens the connected repository and gives `fn` a session for reading.
velmora::Error WithReadSession(const velmora::Context& ctx, const ParsedArgs& args,
                               const SessionFn& fn);

// Opens the connected repository (a read-only connection is refused up
// front) and runs `fn` in one write session: what it changes is written
// only when it succeeds.
velmora::Error WithWriteSession(const velmora::Context& ctx, const ParsedArgs& args,
                                const std::string& purpose, const SessionFn& fn);

// "ID/some/path" as the snapshot ID and the path inside it ("" for the root).
struct SnapshotPath {
  std::string id;
  std::string path;
};
SnapshotPath SplitSnapshotPath(const std::string& text);

}  // namespace tavro::cli
