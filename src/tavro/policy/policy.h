// Policies: how sources are backed up and how long their snapshots stay.
// A policy sets only what it means to; an absent optional (or an empty text,
// list, zero number or false flag) leaves the value to less specific levels
// and finally to DefaultPolicy().
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_fwd.h"
#include "common/result.h"

namespace tavro::policy {

using velmora::Error;
using velmora::Json;
using velmora::Result;

struct RetentionPolicy {
  std::optional<int> keep_latest;
  std::optional<int> keep_hourly;
  std::optional<int> keep_daily;
  std::optional<int> keep_weekly;
  std::optional<int> keep_monthly;
  std::optional<int> keep_annual;
  std::optional<bool> ignore_identical_snapshots;
};

struct FilesPolicy {
  std::vector<std::string> ignore;
  bool no_parent_ignore = false;
  std::vector<std::string> ignore_dot_files;
  bool no_parent_dot_files = false;
  std::optional<bool> ignore_cache_dirs;
  int64_t max_file_size = 0;
  std::optional<bool> one_file_system;
};

struct ErrorHandlingPolicy {
  std::optional<bool> ignore_file_errors;
  std::optional<bool> ignore_directory_errors;
  std::optional<bool> ignore_unknown_types;
};

struct TimeOfDay {
  int hour = 0;
  int min = 0;
  auto operator<=>(const TimeOfDay&) const = default;
  // "%v:%02v": 9:05, 23:30.
  std::string ToString() const;
};

// "HH:MM" (one or two hour digits). Errors: "invalid time of day, must be
// HH:MM", "invalid hour %q, must be between 0 and 23", "invalid minute %q,
// must be between 0 and 59".
Result<TimeOfDay> ParseTimeOfDay(std::string_view text);
// Sorted by hour then minute, duplicates removed.
void SortAndDedupe(std::vector<TimeOfDay>& times);

struct SchedulingPolicy {
  int64_t interval_seconds = 0;
  std::vector<TimeOfDay> time_of_day;
  bool no_parent_time_of_day = false;
  bool manual = false;
  std::vector<std::string> cron;  // text after "#" is a comment
  std::optional<bool> run_missed;
};

struct CompressionPolicy {
  std::string compressor_name;  // "none" for none
  std::vector<std::string> only_compress;
  bool no_parent_only_compress = false;
  std::vector<std::string> never_compress;
  bool no_parent_never_compress = false;
  int64_t min_size = 0;
  int64_t max_size = 0;

  // The compressor for a file of this name and size, or "" for none. The
  // extension (from the last ".", none when a separator follows it) is
  // compared case-sensitively.
  std::string CompressorForFile(std::string_view name, int64_t size) const;
};

struct MetadataCompressionPolicy {
  std::string compressor_name;
  // The name, or "" when it is "none".
  std::string MetadataCompressor() const;
};

struct SplitterPolicy {
  std::string algorithm;  // empty: the repository's default
  const std::string& SplitterForFile() const { return algorithm; }
};

struct ActionCommand {
  std::string path;
  std::vector<std::string> args;
  std::string script;
  int timeout = 0;  // seconds
  std::string mode;
  bool operator==(const ActionCommand&) const = default;
};

struct ActionsPolicy {
  // Never inherited: always those of the most specific policy.
  std::optional<ActionCommand> before_folder;
  std::optional<ActionCommand> after_folder;
  std::optional<ActionCommand> before_snapshot_root;
  std::optional<ActionCommand> after_snapshot_root;
};

enum class OSSnapshotMode : int { kNever = 0, kAlways = 1, kWhenAvailable = 2 };

struct OSSnapshotPolicy {
  std::optional<OSSnapshotMode> volume_shadow_copy;  // unset reads as never
};

struct DirLoggingPolicy {
  std::optional<int> snapshotted;
  std::optional<int> ignored;
};

struct EntryLoggingPolicy {
  std::optional<int> snapshotted;
  std::optional<int> ignored;
  std::optional<int> cache_hit;
  std::optional<int> cache_miss;
};

struct LoggingPolicy {
  DirLoggingPolicy directories;
  EntryLoggingPolicy entries;
};

struct UploadPolicy {
  std::optional<int> max_parallel_snapshots;  // global, host or user level only
  std::optional<int> max_parallel_file_reads;
  std::optional<int64_t> parallel_upload_above_size;
};

struct Policy {
  RetentionPolicy retention;
  FilesPolicy files;
  ErrorHandlingPolicy error_handling;
  SchedulingPolicy scheduling;
  CompressionPolicy compression;
  MetadataCompressionPolicy metadata_compression;
  SplitterPolicy splitter;
  ActionsPolicy actions;
  OSSnapshotPolicy os_snapshots;
  LoggingPolicy logging;
  UploadPolicy upload;
  bool no_parent = false;

  // The manifest labels, plus "id" with the manifest ID once loaded. Never
  // in JSON.
  std::map<std::string, std::string> labels;

  // Sections in their fixed order, empty ones and unset fields omitted; the
  // empty policy is {}.
  Json ToJson() const;
  std::string ToJsonText() const;
  // Unknown keys are ignored; a field of the wrong type fails with
  // "invalid policy field %q: ..." naming it.
  static Result<Policy> FromJson(const Json& json);
  static Result<Policy> FromJsonText(std::string_view text);

  // Same settings (labels are not compared).
  bool SameSettings(const Policy& other) const;
};

// What every unset field finally resolves to.
const Policy& DefaultPolicy();

}  // namespace tavro::policy
