// The snapshot tree as restore reads it.
#pragma once

#include <memory>

#include "tavro/restore/entry.h"
#include "tavro/snapshot/snapshotfs/tree.h"

namespace tavro::restore {

// `entry` as a restore entry of the matching kind (an entry of a type the
// snapshot layer does not know is a plain Entry); a directory's entries are
// mapped the same way as they are listed.
std::shared_ptr<const Entry> FromSnapshot(const snapshot::snapshotfs::EntryPtr& entry);

}  // namespace tavro::restore
