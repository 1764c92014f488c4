// Restore: copies an entry of a snapshot tree (a directory, file or link)
// into an output, spreading directories and files over a few tasks.
// Directories are begun before their contents and finished (their times
// set) after the last of them.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "tavro/restore/entry.h"
#include "tavro/restore/output.h"

namespace tavro::restore {

// Counters of one restore, in the order they are reported.
struct Stats {
  int64_t restored_total_file_size = 0;
  int64_t enqueued_total_file_size = 0;
  int64_t skipped_total_file_size = 0;
  int32_t restored_file_count = 0;
  int32_t restored_dir_count = 0;
  int32_t restored_symlink_count = 0;
  int32_t enqueued_file_count = 0;
  int32_t enqueued_dir_count = 0;
  int32_t enqueued_symlink_count = 0;
  int32_t skipped_count = 0;
  int32_t deleted_files_count = 0;
  int32_t deleted_symlink_count = 0;
  int32_t deleted_dir_count = 0;
  int32_t ignored_error_count = 0;
};

struct Options {
  int parallel = 0;  // tasks; 0: the processor count
  // Files of the same size and time (within 2 s) and existing links are
  // left as they are.
  bool incremental = false;
  // A failing entry is counted and reported to `on_ignored_error` instead
  // of ending the restore.
  bool ignore_errors = false;
  // With `ignore_errors`: called once for each entry that failed, with its
  // path below the restored entry ("" for that entry itself) and why. Runs
  // on whichever task copied the entry, so calls may overlap. May be empty.
  std::function<void(std::string_view path, const Error& err)> on_ignored_error;
  // With a copy of the counters: when a job is added, taken or completed
  // (at most once a second) and after every block of file data. May run on
  // any task.
  std::function<void(const Stats&)> progress_callback;
  std::function<void(std::string_view)> log;  // debug lines; may be empty
};

// Restores `root` to the output's empty path. Cancelling `ctx` stops the
// restore: jobs not yet started do nothing, and the context's error is
// returned. Errors: "restore error: " around the first failing job's
// ("error copying: " around the root entry's own), "error closing output".
Result<Stats> RestoreEntry(const Context& ctx, Output& output,
                           const std::shared_ptr<const Entry>& root, const Options& options);

}  // namespace tavro::restore
