/*
 * Turns maintenance modes into names and back, formats engine times as stored text, and builds the
 * record each task's statistics are stored as. Each Extra() pairs a fixed kind string with a JSON
 * object whose camelCase keys mirror the struct's fields one for one. The Extra() methods share no
 * state and can be called in any order. A caller picks the struct of the task that ran, fills it,
 * and keeps the returned kind and JSON together.
 */
#include "tavro/maintenance/stats.h"

#include "tavro/maintenance/safety.h"

namespace tavro::maintenance {

using velmora::Json;

// Gives each of the four modes its fixed lower-case name. ParseMode compares against these same
// names, so a name changed here changes which text parses.
std::string_view ModeName(Mode mode) {
  switch (mode) {
    case Mode::kNone:
      return "none";
    case Mode::kQuick:
      return "quick";
    case Mode::kFull:
      return "full";
    case Mode::kAuto:
      return "auto";
  }
  // Reached only when `mode` holds a value outside the four enumerators, for example one cast from
  // an integer. Such a value is named "none".
  return "none";
}

// Matches the exact, case-sensitive name of each mode in turn. "quick" gives kQuick, while "Quick"
// or an empty string give nullopt. "none" parses to kNone, which is a value distinct from nullopt,
// so a caller can tell an explicit "none" from text that names no mode.
std::optional<Mode> ParseMode(std::string_view text) {
  for (Mode m : {Mode::kNone, Mode::kQuick, Mode::kFull, Mode::kAuto}) {
    if (ModeName(m) == text) return m;
  }
  return std::nullopt;
}

// All stored times pass through here, so the stats JSON and any other caller get one format.
std::string TimeText(velmora::Time t) { return t.Rfc3339Utc(); }

// Each content category is written as a count key and a size key, the size in bytes. The JSON keys
// are the field names in camelCase.
TaskExtra SnapshotGCStats::Extra() const {
  return {"snapshotGCStats",
          Json{{"unreferencedContentCount", unreferenced_content_count},
               {"unreferencedContentSize", unreferenced_content_size},
               {"deletedContentCount", deleted_content_count},
               {"deletedContentSize", deleted_content_size},
               {"unreferencedRecentContentCount", unreferenced_recent_content_count},
               {"unreferencedRecentContentSize", unreferenced_recent_content_size},
               {"inUseContentCount", in_use_content_count},
               {"inUseContentSize", in_use_content_size},
               {"inUseSystemContentCount", in_use_system_content_count},
               {"inUseSystemContentSize", in_use_system_content_size},
               {"recoveredContentCount", recovered_content_count},
               {"recoveredContentSize", recovered_content_size}}};
}

TaskExtra RewriteContentsStats::Extra() const {
  return {"rewriteContentsStats", Json{{"toRewriteContentCount", to_rewrite_content_count},
                                       {"toRewriteContentSize", to_rewrite_content_size},
                                       {"rewrittenContentCount", rewritten_content_count},
                                       {"rewrittenContentSize", rewritten_content_size},
                                       {"retainedContentCount", retained_content_count},
                                       {"retainedContentSize", retained_content_size}}};
}

TaskExtra DeleteUnreferencedPacksStats::Extra() const {
  return {"deleteUnreferencedPacksStats", Json{{"unreferencedPackCount", unreferenced_pack_count},
                                               {"unreferencedTotalSize", unreferenced_total_size},
                                               {"deletedPackCount", deleted_pack_count},
                                               {"deletedTotalSize", deleted_total_size},
                                               {"retainedPackCount", retained_pack_count},
                                               {"retainedTotalSize", retained_total_size}}};
}

// The only field is a time, written through TimeText so it is stored as a string and not as a
// number.
TaskExtra CompactIndexesStats::Extra() const {
  return {"compactIndexesStats",
          Json{{"droppedContentsDeletedBefore", TimeText(dropped_contents_deleted_before)}}};
}

TaskExtra CleanupLogsStats::Extra() const {
  return {"cleanupLogsStats", Json{{"toDeleteBlobCount", to_delete_blob_count},
                                   {"toDeleteBlobSize", to_delete_blob_size},
                                   {"deletedBlobCount", deleted_blob_count},
                                   {"deletedBlobSize", deleted_blob_size},
                                   {"retainedBlobCount", retained_blob_count},
                                   {"retainedBlobSize", retained_blob_size}}};
}

// The retention period is already duration text and goes in as a string. Only a count of blobs is
// kept here, not their sizes.
TaskExtra ExtendBlobRetentionStats::Extra() const {
  return {"extendBlobRetentionStats", Json{{"toExtendBlobCount", to_extend_blob_count},
                                           {"extendedBlobCount", extended_blob_count},
                                           {"retentionPeriod", retention_period}}};
}

TaskExtra CompactSingleEpochStats::Extra() const {
  return {"compactSingleEpochStats", Json{{"supersededIndexBlobCount", superseded_index_blob_count},
                                          {"supersededIndexTotalSize", superseded_index_total_size},
                                          {"epoch", epoch}}};
}

// Records the epoch and whether this run moved it forward.
TaskExtra AdvanceEpochStats::Extra() const {
  return {"advanceEpochStats",
          Json{{"currentEpoch", current_epoch}, {"wasAdvanced", was_advanced}}};
}

TaskExtra GenerateRangeCheckpointStats::Extra() const {
  return {"generateRangeCheckpointStats",
          Json{{"rangeMinEpoch", range_min_epoch}, {"rangeMaxEpoch", range_max_epoch}}};
}

TaskExtra CleanupMarkersStats::Extra() const {
  return {"cleanupMarkersStats",
          Json{{"deletedEpochMarkerBlobCount", deleted_epoch_marker_blob_count},
               {"deletedWatermarkBlobCount", deleted_watermark_blob_count}}};
}

// Mixes a time, stored as text through TimeText, with the count and total bytes of the deleted
// blobs.
TaskExtra CleanupSupersededIndexesStats::Extra() const {
  return {"cleanupSupersededIndexesStats",
          Json{{"maxReplacementTime", TimeText(max_replacement_time)},
               {"deletedBlobCount", deleted_blob_count},
               {"deletedTotalSize", deleted_total_size}}};
}

}  // namespace tavro::maintenance
