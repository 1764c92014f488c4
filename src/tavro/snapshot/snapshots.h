// Storing, listing and loading snapshot manifests through the manifest
// store, and the session that gives the snapshot layer a writer's manifest
// store and object manager.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/context.h"
#include "tavro/manifest/manager.h"
#include "tavro/object/manager.h"
#include "tavro/snapshot/manifest.h"

namespace tavro::repo {
class Repository;
class Writer;
}  // namespace tavro::repo

namespace tavro::snapshot {

using manifest::LoadMode;
using velmora::Context;

inline constexpr velmora::ErrorKind kSnapshotNotFound{"snapshot not found"};
inline constexpr int kLoadSnapshotsParallelism = 50;

// One writer's manifest store and object manager. Share one manifest store
// per writer (pass it in) so that every part of a session sees the others'
// pending manifests.
class Session {
 public:
  static Result<std::unique_ptr<Session>> ForWriter(
      const Context& ctx, repo::Writer& writer,
      std::shared_ptr<manifest::Manager> manifests = nullptr);
  // With a writer of its own for reading; the repository may be read-only.
  static Result<std::unique_ptr<Session>> ForReading(const Context& ctx, repo::Repository& repo);
  ~Session();

  manifest::Manager& manifests() { return *manifests_; }
  const std::shared_ptr<manifest::Manager>& shared_manifests() { return manifests_; }
  object::ObjectManager& objects() { return *objects_; }
  repo::Writer& writer() { return *writer_; }

 private:
  Session() = default;
  std::unique_ptr<repo::Writer> owned_writer_;
  repo::Writer* writer_ = nullptr;
  std::shared_ptr<manifest::Manager> manifests_;
  std::unique_ptr<object::ContentStore> store_;
  std::unique_ptr<object::ObjectManager> objects_;
};

// Stores `m` as a new manifest and sets its id. "missing host", "missing
// username", "missing path", "Invalid or duplicate tag <key> found in
// snapshot. (<key>)", "error putting manifest".
Result<std::string> SaveSnapshot(const Context& ctx, manifest::Manager& store, Manifest& m);

// kSnapshotNotFound "snapshot not found", "manifest is not a snapshot",
// "unable to find manifest entries".
Result<Manifest> LoadSnapshot(const Context& ctx, manifest::Manager& store, std::string_view id,
                              LoadMode mode = LoadMode::kOrdinary);

// Loads up to 50 at once, in the order of `ids`. Ordinary: a manifest that
// fails to load is logged ("unable to parse snapshot manifest <id>: ...")
// and left out. Strict: the first failure fails the whole load.
Result<std::vector<Manifest>> LoadSnapshots(const Context& ctx, manifest::Manager& store,
                                            const std::vector<std::string>& ids,
                                            LoadMode mode = LoadMode::kOrdinary,
                                            const std::function<void(std::string_view)>& log = {});

// Every source with snapshots, in no fixed order.
Result<std::vector<SourceInfo>> ListSources(const Context& ctx, manifest::Manager& store);

// IDs of the snapshot manifests of `source` (all when absent) that also
// carry `labels`, oldest first ("unable to find snapshot manifests").
Result<std::vector<std::string>> ListSnapshotManifests(const Context& ctx, manifest::Manager& store,
                                                       const std::optional<SourceInfo>& source,
                                                       const manifest::Labels& labels = {},
                                                       LoadMode mode = LoadMode::kOrdinary);

// The snapshots of a host, narrowed by user and path when they are set.
Result<std::vector<Manifest>> ListSnapshots(const Context& ctx, manifest::Manager& store,
                                            const SourceInfo& source,
                                            const std::function<void(std::string_view)>& log = {});

// The latest complete snapshot of `source` started no later than
// `latest_start` (when given), followed by every incomplete one started
// after it ("error listing previous snapshots").
Result<std::vector<Manifest>> FindPreviousManifests(const Context& ctx, manifest::Manager& store,
                                                    const SourceInfo& source,
                                                    std::optional<UTCTimestamp> latest_start = {});

// By start time, then end time; ascending unless `reverse`.
std::vector<Manifest> SortByTime(std::vector<Manifest> manifests, bool reverse);
// The manifests of each source, the groups by their source's text.
std::vector<std::vector<Manifest>> GroupBySource(const std::vector<Manifest>& manifests);

// The manifest labels of a source: hostname, and username and path when set.
manifest::Labels SourceLabels(const SourceInfo& source);

}  // namespace tavro::snapshot
