// The restore screen's view of a repository: every snapshot of every
// device that backs up into it, and the folders inside one. Neither takes
// the repository's lock: they only read, and may run beside a backup.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "adapter/repo.h"
#include "adapter/snap.h"
#include "common/result.h"
#include "tavro/restore/folder_restore.h"

namespace velmora::adapter {

// Reads the repository afresh (another device may have added snapshots)
// and lists every snapshot of every source, newest first.
Result<std::vector<Snap>> Snapshots(const Context& ctx, Repo& repo);

// Puts the entries of the folder at `path` in snapshot `id` into `items`:
// folders first, then the rest, each group by lower-cased name. Not a
// folder: "klasör değil". A listing that fails part-way returns its error
// and keeps in `items` what was read before it.
Error List(const Context& ctx, Repo& repo, const std::string& id, const std::string& path,
           std::vector<Item>* items);

// The snapshot's entry at `path`: "\" and "/" both separate names, empty
// and "." names are skipped, ".." is refused ("geçersiz yol"). An unknown
// snapshot: "sürüm bulunamadı: %w"; a missing entry: the lookup's error.
Result<tavro::restore::SnapshotEntry> FindEntry(const Context& ctx,
                                                tavro::snapshot::Session& session,
                                                const std::string& id, const std::string& path);

// A reading session of `repo` and the entry found in it as FindEntry does;
// an unknown snapshot is looked for once more after reading the repository
// afresh, since another device may have just made it.
struct FoundEntry {
  std::unique_ptr<tavro::snapshot::Session> session;
  tavro::restore::SnapshotEntry found;
};
Result<FoundEntry> OpenEntry(const Context& ctx, Repo& repo, const std::string& id,
                             const std::string& path);

// `path` as names, or "geçersiz yol" for a ".." among them.
Result<std::vector<std::string>> SnapshotPathNames(const std::string& path);

}  // namespace velmora::adapter
