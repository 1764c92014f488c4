// Every field of a policy, named once: JSON writing and reading, merging and
// the record of origins all walk this list, so a new field cannot be missed
// by one of them. Internal to the policy layer.
#pragma once

#include "tavro/policy/policy.h"

namespace tavro::policy::internal {

enum class MergeKind {
  kFirstSet,         // the most specific level that sets it wins
  kUnion,            // merged into a sorted union up to a no-parent flag
  kFirstPolicyOnly,  // never inherited
};

struct FieldInfo {
  const char* section;  // JSON path of the section ("logging.directories"), "" at the top
  const char* key;      // JSON key within the section
  MergeKind kind = MergeKind::kFirstSet;
};

// Calls visit(info, a-field, b-field) for every field of `a` and `b` (the
// same policy type, either constness) in JSON order.
template <typename PA, typename PB, typename Visit>
void VisitFields(PA& a, PB& b, Visit&& visit) {
  using K = MergeKind;
  auto v = [&](const char* section, const char* key, auto& fa, auto& fb, K kind = K::kFirstSet) {
    visit(FieldInfo{section, key, kind}, fa, fb);
  };
  v("retention", "keepLatest", a.retention.keep_latest, b.retention.keep_latest);
  v("retention", "keepHourly", a.retention.keep_hourly, b.retention.keep_hourly);
  v("retention", "keepDaily", a.retention.keep_daily, b.retention.keep_daily);
  v("retention", "keepWeekly", a.retention.keep_weekly, b.retention.keep_weekly);
  v("retention", "keepMonthly", a.retention.keep_monthly, b.retention.keep_monthly);
  v("retention", "keepAnnual", a.retention.keep_annual, b.retention.keep_annual);
  v("retention", "ignoreIdenticalSnapshots", a.retention.ignore_identical_snapshots,
    b.retention.ignore_identical_snapshots);

  v("files", "ignore", a.files.ignore, b.files.ignore);
  v("files", "noParentIgnore", a.files.no_parent_ignore, b.files.no_parent_ignore);
  v("files", "ignoreDotFiles", a.files.ignore_dot_files, b.files.ignore_dot_files);
  v("files", "noParentDotFiles", a.files.no_parent_dot_files, b.files.no_parent_dot_files);
  v("files", "ignoreCacheDirs", a.files.ignore_cache_dirs, b.files.ignore_cache_dirs);
  v("files", "maxFileSize", a.files.max_file_size, b.files.max_file_size);
  v("files", "oneFileSystem", a.files.one_file_system, b.files.one_file_system);

  v("errorHandling", "ignoreFileErrors", a.error_handling.ignore_file_errors,
    b.error_handling.ignore_file_errors);
  v("errorHandling", "ignoreDirectoryErrors", a.error_handling.ignore_directory_errors,
    b.error_handling.ignore_directory_errors);
  v("errorHandling", "ignoreUnknownTypes", a.error_handling.ignore_unknown_types,
    b.error_handling.ignore_unknown_types);

  v("scheduling", "intervalSeconds", a.scheduling.interval_seconds, b.scheduling.interval_seconds);
  v("scheduling", "timeOfDay", a.scheduling.time_of_day, b.scheduling.time_of_day, K::kUnion);
  v("scheduling", "noParentTimeOfDay", a.scheduling.no_parent_time_of_day,
    b.scheduling.no_parent_time_of_day);
  v("scheduling", "manual", a.scheduling.manual, b.scheduling.manual);
  v("scheduling", "cron", a.scheduling.cron, b.scheduling.cron);
  v("scheduling", "runMissed", a.scheduling.run_missed, b.scheduling.run_missed);

  v("compression", "compressorName", a.compression.compressor_name, b.compression.compressor_name);
  v("compression", "onlyCompress", a.compression.only_compress, b.compression.only_compress,
    K::kUnion);
  v("compression", "noParentOnlyCompress", a.compression.no_parent_only_compress,
    b.compression.no_parent_only_compress);
  v("compression", "neverCompress", a.compression.never_compress, b.compression.never_compress,
    K::kUnion);
  v("compression", "noParentNeverCompress", a.compression.no_parent_never_compress,
    b.compression.no_parent_never_compress);
  v("compression", "minSize", a.compression.min_size, b.compression.min_size);
  v("compression", "maxSize", a.compression.max_size, b.compression.max_size);

  v("metadataCompression", "compressorName", a.metadata_compression.compressor_name,
    b.metadata_compression.compressor_name);

  v("splitter", "algorithm", a.splitter.algorithm, b.splitter.algorithm);

  v("actions", "beforeFolder", a.actions.before_folder, b.actions.before_folder,
    K::kFirstPolicyOnly);
  v("actions", "afterFolder", a.actions.after_folder, b.actions.after_folder, K::kFirstPolicyOnly);
  v("actions", "beforeSnapshotRoot", a.actions.before_snapshot_root,
    b.actions.before_snapshot_root);
  v("actions", "afterSnapshotRoot", a.actions.after_snapshot_root, b.actions.after_snapshot_root);

  v("osSnapshots.volumeShadowCopy", "enable", a.os_snapshots.volume_shadow_copy,
    b.os_snapshots.volume_shadow_copy);

  v("logging.directories", "snapshotted", a.logging.directories.snapshotted,
    b.logging.directories.snapshotted);
  v("logging.directories", "ignored", a.logging.directories.ignored, b.logging.directories.ignored);
  v("logging.entries", "snapshotted", a.logging.entries.snapshotted, b.logging.entries.snapshotted);
  v("logging.entries", "ignored", a.logging.entries.ignored, b.logging.entries.ignored);
  v("logging.entries", "cacheHit", a.logging.entries.cache_hit, b.logging.entries.cache_hit);
  v("logging.entries", "cacheMiss", a.logging.entries.cache_miss, b.logging.entries.cache_miss);

  v("upload", "maxParallelSnapshots", a.upload.max_parallel_snapshots,
    b.upload.max_parallel_snapshots);
  v("upload", "maxParallelFileReads", a.upload.max_parallel_file_reads,
    b.upload.max_parallel_file_reads);
  v("upload", "parallelUploadAboveSize", a.upload.parallel_upload_above_size,
    b.upload.parallel_upload_above_size);

  v("", "noParent", a.no_parent, b.no_parent);
}

// Whether a field counts as set: present, non-empty, non-zero or true.
template <typename T>
bool IsSet(const std::optional<T>& v) {
  return v.has_value();
}
template <typename T>
bool IsSet(const std::vector<T>& v) {
  return !v.empty();
}
inline bool IsSet(const std::string& v) { return !v.empty(); }
inline bool IsSet(bool v) { return v; }
inline bool IsSet(int64_t v) { return v != 0; }

// "section.key", or the key alone at the top.
inline std::string FieldName(const FieldInfo& f) {
  return *f.section ? std::string(f.section) + "." + f.key : std::string(f.key);
}

}  // namespace tavro::policy::internal
