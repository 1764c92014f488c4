// Restoring an entry of a snapshot into a folder: finding the entry, the
// output's settings, the tasks and the progress reports in one place, so
// that every program that puts files back does it the same way.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "tavro/restore/restore.h"
#include "tavro/snapshot/manifest.h"
#include "tavro/snapshot/snapshotfs/tree.h"
#include "tavro/snapshot/snapshots.h"

namespace tavro::restore {

// The snapshot could not be loaded; the cause says why (kSnapshotNotFound
// among others).
inline constexpr velmora::ErrorKind kSnapshotUnreadable{"snapshot cannot be read"};
// The snapshot has no entry at the path asked for; the cause says why.
inline constexpr velmora::ErrorKind kNotInSnapshot{"not in the snapshot"};

struct SnapshotEntry {
  snapshot::Manifest manifest;
  snapshot::snapshotfs::EntryPtr entry;
};

// Loads snapshot `id` and finds the entry at `path` ("/" between names;
// "" or "/" is the root). Failures: kSnapshotUnreadable with the text
// "snapshot <q id>: <cause>", kNotInSnapshot with "<q path> is not in
// snapshot <id>: <cause>".
Result<SnapshotEntry> FindSnapshotEntry(const Context& ctx, snapshot::Session& session,
                                        std::string_view id, std::string_view path);

struct FolderRestoreOptions {
  // Receives the entry: a folder's contents go into it, a file or link
  // gets this name. Existing folders are accepted and filled.
  std::string target_path;
  // Files and links already there are replaced; otherwise each is a
  // failing entry (or, with `incremental`, left alone when it matches).
  bool overwrite = false;
  // Files of the same size and time (within 2 s) and existing links are
  // left as they are and counted as skipped.
  bool incremental = false;
  // Failing entries are counted and reported to `on_ignored_error`
  // instead of ending the restore.
  bool ignore_errors = false;
  bool sparse_files = true;  // whole blocks of zeros become holes
  int parallel = 4;          // tasks; 0: the processor count
  // See Options: called from any task, may be empty.
  std::function<void(std::string_view path, const Error& err)> on_ignored_error;
  std::function<void(const Stats&)> progress;
  std::function<void(const std::string& path, const Error& warning)> on_warning;
  std::function<void(std::string_view)> log;
};

// Restores `entry` into `options.target_path`. Each file is written to a
// temporary name beside its place and moved there, so a restore that stops
// leaves no partial file under a final name; owners are not set; modes and
// times are, and a refusal to set them is ignored. Cancelling `ctx` stops
// the restore with the context's error. Errors as RestoreEntry's.
Result<Stats> RestoreToFolder(const Context& ctx, const snapshot::snapshotfs::EntryPtr& entry,
                              const FolderRestoreOptions& options);

}  // namespace tavro::restore
