/*
 * Finds an entry in a snapshot and restores it into a local folder. FindSnapshotEntry loads the
 * manifest by id and then looks the path up among the session's objects, wrapping each failure in
 * its own error kind. RestoreToFolder builds a FilesystemOutput from fixed choices plus the
 * caller's, turns the rest of the caller's options into restore Options, and hands both to
 * RestoreEntry. The output exists only for that one call.
 */
#include "tavro/restore/folder_restore.h"

#include "common/strings.h"
#include "tavro/restore/filesystem_output.h"
#include "tavro/restore/snapshot_entry.h"

namespace tavro::restore {

Result<SnapshotEntry> FindSnapshotEntry(const Context& ctx, snapshot::Session& session,
                                        std::string_view id, std::string_view path) {
  SnapshotEntry found;
  auto m = snapshot::LoadSnapshot(ctx, session.manifests(), id);
  if (m.failed()) {
    return m.error().Wrap(kSnapshotUnreadable, "snapshot " + velmora::Quote(id));
  }
  // The manifest is kept beside the entry in the result, so the caller receives both.
  found.manifest = std::move(*m);
  auto entry = snapshot::snapshotfs::EntryAtPath(ctx, session.objects(), found.manifest, path);
  if (entry.failed()) {
    return entry.error().Wrap(kNotInSnapshot,
                              velmora::StrCat(velmora::Quote(path), " is not in snapshot ", id));
  }
  found.entry = std::move(*entry);
  return found;
}

Result<Stats> RestoreToFolder(const Context& ctx, const snapshot::snapshotfs::EntryPtr& entry,
                              const FolderRestoreOptions& options) {
  // The same choices as testing::SystemOutput, plus the caller's sparse-file setting and warning
  // callback.
  FilesystemOutputOptions out;
  out.target_path = options.target_path;
  out.overwrite_directories = true;
  out.overwrite_files = options.overwrite;
  out.overwrite_symlinks = options.overwrite;
  out.ignore_permission_errors = true;
  out.write_files_atomically = true;
  out.skip_owners = true;
  out.write_sparse_files = options.sparse_files;
  out.on_warning = options.on_warning;
  // `options.log` feeds both the output's debug lines and the restore's own log.
  FilesystemOutput output(std::move(out), options.log);
  Options ro;
  ro.parallel = options.parallel;
  ro.incremental = options.incremental;
  ro.ignore_errors = options.ignore_errors;
  ro.on_ignored_error = options.on_ignored_error;
  ro.progress_callback = options.progress;
  ro.log = options.log;
  return RestoreEntry(ctx, output, FromSnapshot(entry), ro);
}

}  // namespace tavro::restore
