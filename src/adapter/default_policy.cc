/*
 * Defines the product's global policy and its ignore list. DefaultPolicy copies DefaultIgnoreRules
 * into files.ignore, so new repositories and EnsurePolicy's completeness check use one list.
 */
#include "adapter/default_policy.h"

namespace velmora::adapter {

const std::vector<std::string>& DefaultIgnoreRules() {
  // Built once on first use and returned by reference; EnsurePolicy appends, in this order, any of
  // these that a repository lacks.
  static const std::vector<std::string> kRules = {
      "Thumbs.db",    "desktop.ini", ".DS_Store",    "~$*",
      "*.tmp",        ".Trash*",     "$RECYCLE.BIN", "System Volume Information",
      "*.crdownload", "*.part",      "*.partial",    "*.download",
      "*.opdownload", ".~lock.*#"};
  return kRules;
}

tavro::policy::Policy DefaultPolicy() {
  // Starts from the engine's built-in policy, so every field not set here keeps the engine's
  // value.
  tavro::policy::Policy p = tavro::policy::DefaultPolicy();
  p.retention.keep_latest = 10;
  p.retention.keep_hourly = 48;
  p.retention.keep_daily = 30;
  p.retention.keep_weekly = 8;
  p.retention.keep_monthly = 12;
  p.retention.keep_annual = 3;
  p.retention.ignore_identical_snapshots = true;
  p.compression.compressor_name = "zstd-fastest";
  // Formats that are compressed already.
  p.compression.never_compress = {".zip",  ".7z",   ".rar",  ".gz",   ".bz2", ".xz",
                                  ".zst",  ".jpg",  ".jpeg", ".png",  ".gif", ".webp",
                                  ".heic", ".mp3",  ".mp4",  ".m4a",  ".mov", ".mkv",
                                  ".avi",  ".docx", ".xlsx", ".pptx", ".pdf"};
  p.files.ignore = DefaultIgnoreRules();
  p.files.ignore_cache_dirs = true;
  p.files.ignore_dot_files = {".tavroignore"};
  p.os_snapshots.volume_shadow_copy = tavro::policy::OSSnapshotMode::kWhenAvailable;
  p.error_handling.ignore_file_errors = true;
  p.error_handling.ignore_directory_errors = true;
  return p;
}

}  // namespace velmora::adapter
