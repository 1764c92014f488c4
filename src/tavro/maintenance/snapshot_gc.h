// Snapshot garbage collection: marks every content that some snapshot
// reaches, marks the other contents deleted once they are old enough, and
// undeletes contents that a snapshot reaches again.
//
// Nothing is deleted unless the mark was complete: every snapshot listed
// and loaded strictly (a manifest content that cannot be read fails the
// run even when malformed manifests are otherwise ignored), every tree
// walked without error and every index entry iterated.
#pragma once

#include "common/context.h"
#include "common/result.h"
#include "common/time.h"
#include "tavro/maintenance/safety.h"
#include "tavro/maintenance/stats.h"

namespace tavro::repo {
class Writer;
}

namespace tavro::maintenance {

using velmora::Context;
using velmora::Result;
using velmora::Time;

// Flush the writer after this many unreferenced contents, bounding the
// deletion entries held in memory.
inline constexpr uint64_t kGCFlushEvery = 100000;

// One collection (not recorded; see RunSnapshotGC in maintenance.h).
Result<SnapshotGCStats> CollectGarbage(const Context& ctx, repo::Writer& writer, bool gc_delete,
                                       const SafetyParameters& safety, Time start_time);

}  // namespace tavro::maintenance
