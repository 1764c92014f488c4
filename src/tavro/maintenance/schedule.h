// The maintenance schedule: when the next quick and full cycles are due and
// the record of every task run, stored sealed as the blob
// "tavro.maintenance" at the root of the storage.
//
// Blob bytes: a 12-byte nonce, then the AES-256-GCM sealing of the JSON
// text (ciphertext and tag) with a key derived from the repository's master
// key and a fixed associated-data label.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/context.h"
#include "common/json_fwd.h"
#include "common/result.h"
#include "common/time.h"
#include "tavro/maintenance/safety.h"
#include "tavro/maintenance/stats.h"

namespace tavro::repo {
class Repository;
}

namespace tavro::maintenance {

using velmora::Context;
using velmora::Error;
using velmora::Result;
using velmora::Time;

inline constexpr std::string_view kScheduleBlobID = "tavro.maintenance";
// Runs kept per task type, newest first.
inline constexpr size_t kMaxRunsPerTask = 50;

// Task types: the keys of "runs".
namespace task {
inline constexpr std::string_view kSnapshotGC = "snapshot-gc";
inline constexpr std::string_view kFullRewriteContents = "full-rewrite-contents";
inline constexpr std::string_view kFullDropDeletedContent = "full-drop-deleted-content";
inline constexpr std::string_view kFullDeleteBlobs = "full-delete-blobs";
inline constexpr std::string_view kExtendBlobRetention = "extend-blob-retention-time";
inline constexpr std::string_view kQuickRewriteContents = "quick-rewrite-contents";
inline constexpr std::string_view kQuickDeleteBlobs = "quick-delete-blobs";
inline constexpr std::string_view kIndexCompaction = "index-compaction";
inline constexpr std::string_view kCompactSingleEpoch = "compact-single-epoch";
inline constexpr std::string_view kAdvanceEpoch = "advance-epoch";
inline constexpr std::string_view kGenerateEpochRangeIndex = "generate-epoch-range-index";
inline constexpr std::string_view kCleanupEpochMarkers = "cleanup-epoch-markers";
inline constexpr std::string_view kDeleteSupersededEpochIndexes = "delete-superseded-epoch-indexes";
inline constexpr std::string_view kCleanupLogs = "cleanup-logs";
}  // namespace task

// JSON: "start", "end", "success" (omitted when false), "error" (omitted
// when empty), "extra" (omitted when empty).
struct RunInfo {
  Time start;
  Time end;
  bool success = false;
  std::string error;
  std::vector<TaskExtra> extra;
};

// JSON: "nextFullMaintenance", "nextQuickMaintenance", "runs".
struct Schedule {
  Time next_full_maintenance_time;
  Time next_quick_maintenance_time;
  std::map<std::string, std::vector<RunInfo>, std::less<>> runs;  // newest first

  // Puts `run` first in its type's list and cuts the list to 50.
  void AddRun(std::string_view task_type, RunInfo run);
  // The latest end among the successful runs of the types; zero if none.
  Time LatestSuccessfulEnd(std::initializer_list<std::string_view> task_types) const;
};

velmora::Json ToJson(const Schedule& s);
// "malformed schedule blob" on any field of the wrong type.
Result<Schedule> ScheduleFromJson(std::string_view text);

// Not found: an empty schedule. "error reading schedule blob", "unable to
// get cipher", "invalid schedule blob", "unable to decrypt schedule blob",
// "malformed schedule blob".
Result<Schedule> GetSchedule(const Context& ctx, repo::Repository& repo);
// Writes the whole blob with a fresh nonce.
Error SetSchedule(const Context& ctx, repo::Repository& repo, const Schedule& schedule);

// What a task returns: its statistics (none when it has none).
using TaskResult = Result<std::optional<TaskExtra>>;

// Runs `task` and records it under `task_type` in `schedule` (read first
// when null) and in the stored schedule. A failed schedule write is only
// logged; the task's error is returned.
Error ReportRun(const Context& ctx, repo::Repository& repo, std::string_view task_type,
                Schedule* schedule, const std::function<TaskResult()>& task);

// Timing of rewrites and blob deletion from the recorded runs.
struct RewriteTiming {
  bool quick_rewrite_allowed = false;
  bool full_rewrite_allowed = false;
  bool blob_deletion_due = false;
  bool recent_full_rewrite = false;
  // Until deletion is due; zero when it is.
  std::chrono::nanoseconds deletion_wait{0};
};
RewriteTiming ComputeRewriteTiming(const Schedule& s, Time now, const SafetyParameters& safety);

// The time before which deleted entries may be dropped from the index, or
// none while two collections far enough apart are not recorded.
std::optional<Time> SafeDropTime(const Schedule& s, Time now, const SafetyParameters& safety);

}  // namespace tavro::maintenance
