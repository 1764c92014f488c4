// The statistics every maintenance task returns, each with its kind and the
// JSON its run record carries under "extra". Counts and sizes in bytes.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "common/json.h"
#include "common/time.h"

namespace tavro::maintenance {

// One statistics record as stored: its kind and its JSON object.
struct TaskExtra {
  std::string kind;
  velmora::Json data;
};

// A counter pair updated from many tasks at once.
struct CountAndSize {
  std::atomic<uint64_t> count{0};
  std::atomic<uint64_t> size{0};
  void Add(uint64_t bytes) {
    count++;
    size += bytes;
  }
};

struct SnapshotGCStats {
  uint64_t unreferenced_content_count = 0, unreferenced_content_size = 0;
  uint64_t deleted_content_count = 0, deleted_content_size = 0;
  uint64_t unreferenced_recent_content_count = 0, unreferenced_recent_content_size = 0;
  uint64_t in_use_content_count = 0, in_use_content_size = 0;
  uint64_t in_use_system_content_count = 0, in_use_system_content_size = 0;
  uint64_t recovered_content_count = 0, recovered_content_size = 0;
  TaskExtra Extra() const;
};

struct RewriteContentsStats {
  uint64_t to_rewrite_content_count = 0, to_rewrite_content_size = 0;
  uint64_t rewritten_content_count = 0, rewritten_content_size = 0;
  uint64_t retained_content_count = 0, retained_content_size = 0;
  TaskExtra Extra() const;
};

struct DeleteUnreferencedPacksStats {
  uint64_t unreferenced_pack_count = 0, unreferenced_total_size = 0;
  uint64_t deleted_pack_count = 0, deleted_total_size = 0;
  uint64_t retained_pack_count = 0, retained_total_size = 0;
  TaskExtra Extra() const;
};

struct CompactIndexesStats {
  velmora::Time dropped_contents_deleted_before;
  TaskExtra Extra() const;
};

struct CleanupLogsStats {
  uint64_t to_delete_blob_count = 0, to_delete_blob_size = 0;
  uint64_t deleted_blob_count = 0, deleted_blob_size = 0;
  uint64_t retained_blob_count = 0, retained_blob_size = 0;
  TaskExtra Extra() const;
};

struct ExtendBlobRetentionStats {
  uint64_t to_extend_blob_count = 0, extended_blob_count = 0;
  std::string retention_period;  // duration text
  TaskExtra Extra() const;
};

struct CompactSingleEpochStats {
  uint64_t superseded_index_blob_count = 0, superseded_index_total_size = 0;
  int64_t epoch = 0;
  TaskExtra Extra() const;
};

struct AdvanceEpochStats {
  int64_t current_epoch = 0;
  bool was_advanced = false;
  TaskExtra Extra() const;
};

struct GenerateRangeCheckpointStats {
  int64_t range_min_epoch = 0, range_max_epoch = 0;
  TaskExtra Extra() const;
};

struct CleanupMarkersStats {
  uint64_t deleted_epoch_marker_blob_count = 0, deleted_watermark_blob_count = 0;
  TaskExtra Extra() const;
};

struct CleanupSupersededIndexesStats {
  velmora::Time max_replacement_time;
  uint64_t deleted_blob_count = 0, deleted_total_size = 0;
  TaskExtra Extra() const;
};

// An engine time as stored: RFC 3339 in UTC with up to nine fractional
// digits; the zero time as January 1 of year 1.
std::string TimeText(velmora::Time t);

}  // namespace tavro::maintenance
