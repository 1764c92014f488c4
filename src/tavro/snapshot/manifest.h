// The snapshot manifest: one backup of one source, stored in the manifest
// store with the labels type "snapshot", hostname, username, path and its
// tags.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/json_fwd.h"
#include "common/result.h"
#include "tavro/snapshot/dir_entry.h"
#include "tavro/snapshot/source_info.h"

namespace tavro::snapshot {

struct Stats {
  int64_t total_file_size = 0;           // totalSize
  int64_t excluded_total_file_size = 0;  // excludedTotalSize
  int32_t total_file_count = 0;          // fileCount
  int32_t cached_files = 0;              // cachedFiles
  int32_t non_cached_files = 0;          // nonCachedFiles
  int32_t total_directory_count = 0;     // dirCount
  int32_t excluded_file_count = 0;       // excludedFileCount
  int32_t excluded_dir_count = 0;        // excludedDirCount
  int32_t ignored_error_count = 0;       // ignoredErrorCount
  int32_t error_count = 0;               // errorCount

  // Counts an excluded entry; safe from many tasks at once.
  void AddExcluded(bool is_dir, int64_t size);
  bool operator==(const Stats&) const = default;
};

struct StorageUsageDetails {
  int64_t object_bytes = 0;            // objectBytes
  int64_t original_content_bytes = 0;  // originalContentBytes
  int64_t packed_content_bytes = 0;    // packedContentBytes
  int32_t file_objects = 0;            // fileObjects
  int32_t dir_objects = 0;             // dirObjects
  int32_t contents = 0;                // contents
  bool operator==(const StorageUsageDetails&) const = default;
};

struct StorageStats {
  StorageUsageDetails new_data;       // newData
  StorageUsageDetails running_total;  // runningTotal
  bool operator==(const StorageStats&) const = default;
};

struct Manifest {
  std::string id;  // the manifest ID; never stored
  SourceInfo source;
  std::string description;
  UTCTimestamp start_time = 0;
  UTCTimestamp end_time = 0;
  Stats stats;
  std::string incomplete_reason;  // incomplete; empty for a complete snapshot
  std::optional<DirEntry> root_entry;
  std::map<std::string, std::string> tags;
  std::optional<StorageStats> storage_stats;
  std::vector<std::string> pins;  // sorted
  // Computed by retention, never stored.
  std::vector<std::string> retention_reasons;

  // The root's object ID; the zero ID without a root entry.
  object::ID RootObjectID() const;
  // Adds `add`, then removes `remove`, keeps the list sorted and says
  // whether it changed.
  bool UpdatePins(const std::vector<std::string>& add, const std::vector<std::string>& remove);

  bool operator==(const Manifest&) const = default;
};

// JSON keys in order: id (stored as ""), source, description, startTime,
// endTime, stats, incomplete, rootEntry, tags, storageStats, pins.
velmora::Json ToJson(const Manifest& m);
Result<Manifest> ManifestFromJson(const velmora::Json& j);

}  // namespace tavro::snapshot
