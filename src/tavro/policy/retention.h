// Retention: which snapshots of one source some rule keeps, and why.
#pragma once

#include <string>
#include <vector>

#include "common/time.h"
#include "tavro/policy/policy.h"
#include "tavro/snapshot/manifest.h"

namespace tavro::policy {

using velmora::Time;

// What retention reads of a snapshot.
struct RetentionSnapshot {
  std::string id;
  Time start_time;
  Time end_time;
  std::string incomplete;  // empty for a complete snapshot
  std::vector<std::string> pins;
};

// The reasons ("latest-1", "hourly-3", "daily-2", "weekly-1", "monthly-4",
// "annual-1", "incomplete") that keep each snapshot, in the order of
// `snapshots`; an empty list means no rule keeps it.
//
// Cut-offs count back from the latest complete snapshot in the local zone,
// but never from beyond `now`: a snapshot stamped in the future (a clock
// reset) would otherwise push every cut-off past all real snapshots. Such
// snapshots are kept with latest reasons of their own numbering and take
// no buckets from the others. Bucket keys are unique per kind: a weekly
// "2024-05" and a monthly "2024-05" are different buckets.
std::vector<std::vector<std::string>> ComputeRetentionReasons(
    const std::vector<RetentionSnapshot>& snapshots, const RetentionPolicy& retention, Time now);

// What retention reads of a snapshot manifest.
RetentionSnapshot RetentionInput(const snapshot::Manifest& m);

// Sets the retention reasons of each manifest (of one source).
void ComputeRetentionReasons(std::vector<snapshot::Manifest>& manifests,
                             const RetentionPolicy& retention, Time now);

// The snapshots that expire: no reasons and no pins, in input order.
std::vector<size_t> ExpiredSnapshots(const std::vector<RetentionSnapshot>& snapshots,
                                     const std::vector<std::vector<std::string>>& reasons);

}  // namespace tavro::policy
