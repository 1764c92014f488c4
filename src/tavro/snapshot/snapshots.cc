/*
 * Saves, loads and lists snapshot manifests through a manifest::Manager, labelling each with type
 * "snapshot", its source's labels and its tags. Loading by IDs runs in parallel, keeps results in
 * ID order, and either fails on the first error or logs and skips bad manifests.
 * FindPreviousManifests picks the snapshots a new backup can build on, and SortByTime and
 * GroupBySource order a loaded list. Session bundles a writer, its manifest manager and an object
 * manager whose store also reads contents marked deleted; ForReading opens and keeps its own
 * writer.
 */
#include "tavro/snapshot/snapshots.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>

#include "common/json.h"
#include "common/parallel.h"
#include "common/strings.h"
#include "tavro/manifest/errors.h"
#include "tavro/object/content_store.h"
#include "tavro/repo/repository.h"

namespace tavro::snapshot {

using velmora::Json;
using velmora::StrCat;

namespace {

constexpr std::string_view kSnapshotType = "snapshot";

// Type is set last, so it reads "snapshot" whatever extra or source labels held.
manifest::Labels SnapshotLabels(const std::optional<SourceInfo>& source,
                                const manifest::Labels& extra) {
  manifest::Labels labels = extra;
  if (source) labels.merge(SourceLabels(*source));
  labels["type"] = kSnapshotType;
  return labels;
}

}  // namespace

// Hostname is always set, even when empty; username and path only when non-empty.
manifest::Labels SourceLabels(const SourceInfo& source) {
  manifest::Labels labels{{"hostname", source.host}};
  if (!source.user_name.empty()) labels["username"] = source.user_name;
  if (!source.path.empty()) labels["path"] = source.path;
  return labels;
}

Result<std::unique_ptr<Session>> Session::ForWriter(const Context& ctx, repo::Writer& writer,
                                                    std::shared_ptr<manifest::Manager> manifests) {
  repo::Repository& repo = writer.repository();
  ASSIGN_OR_RETURN(auto params, repo.FormatManager().GetMutableParameters(ctx));
  ASSIGN_OR_RETURN(auto object_format, repo.FormatManager().ObjectFormat(ctx));
  std::unique_ptr<Session> s(new Session());
  s->writer_ = &writer;
  // A manager given by the caller is used as is; otherwise one is made for this writer.
  s->manifests_ = manifests ? std::move(manifests) : manifest::Manager::ForWriter(writer);
  // Snapshots may name contents that a collection racing with their
  // backup marked deleted; until the next collection undeletes them their
  // bytes are still stored, and restores and walks read them.
  s->store_ = std::make_unique<object::WriteManagerStore>(&writer.Contents(), params.index_version,
                                                          /*read_deleted=*/true);
  object::ManagerOptions options;
  options.log = repo.log();
  ASSIGN_OR_RETURN(s->objects_,
                   object::ObjectManager::Create(s->store_.get(), object_format.splitter, options));
  return s;
}

Result<std::unique_ptr<Session>> Session::ForReading(const Context& ctx, repo::Repository& repo) {
  // The writer is kept in owned_writer_, so it lives as long as the session that points at it.
  ASSIGN_OR_RETURN(std::unique_ptr<repo::Writer> writer, repo.NewWriter(ctx, {.purpose = "read"}));
  ASSIGN_OR_RETURN(std::unique_ptr<Session> s, ForWriter(ctx, *writer));
  s->owned_writer_ = std::move(writer);
  return s;
}

Session::~Session() = default;

Result<std::string> SaveSnapshot(const Context& ctx, manifest::Manager& store, Manifest& m) {
  // All three source parts are required, since they become the labels the snapshot is found by.
  if (m.source.host.empty()) return Error::New("missing host");
  if (m.source.user_name.empty()) return Error::New("missing username");
  if (m.source.path.empty()) return Error::New("missing path");
  manifest::Labels labels = SnapshotLabels(m.source, {});
  for (const auto& [key, value] : m.tags) {
    // A tag may not reuse a key already present, such as type, hostname, username or path.
    if (labels.contains(key)) {
      return Error::New(
          StrCat("Invalid or duplicate tag ", key, " found in snapshot. (", key, ")"));
    }
    labels[key] = value;
  }
  // The ID is cleared before serializing so the stored payload carries none; LoadSnapshot sets it
  // from the ID it was asked for.
  m.id.clear();
  ASSIGN_OR_RETURN_WRAP(std::string id, store.Put(ctx, labels, ToJson(m)),
                        "error putting manifest");
  m.id = id;
  return id;
}

Result<Manifest> LoadSnapshot(const Context& ctx, manifest::Manager& store, std::string_view id,
                              LoadMode mode) {
  Json payload;
  auto md = store.Get(ctx, id, &payload, mode);
  if (md.failed()) {
    if (md.error().Is(manifest::kNotFound)) {
      // Not found becomes kSnapshotNotFound, with the manager's error kept as cause.
      return Error::WithCause(kSnapshotNotFound, md.error());
    }
    return md.error().Wrap("unable to find manifest entries");
  }
  auto type = md->labels.find("type");
  // Manifests of other types, or without a type label, are refused even when the ID exists.
  if (type == md->labels.end() || type->second != kSnapshotType) {
    return Error::New("manifest is not a snapshot");
  }
  ASSIGN_OR_RETURN_WRAP(Manifest m, ManifestFromJson(payload),
                        StrCat("unable to parse snapshot manifest ", id));
  m.id = std::string(id);
  return m;
}

Result<std::vector<Manifest>> LoadSnapshots(const Context& ctx, manifest::Manager& store,
                                            const std::vector<std::string>& ids, LoadMode mode,
                                            const std::function<void(std::string_view)>& log) {
  // Each result goes into slot i, so the output follows the order of ids whatever order the loads
  // finish in.
  std::vector<std::optional<Manifest>> loaded(ids.size());
  std::atomic<bool> stop{false};
  std::mutex mu;
  Error first;
  velmora::RunParallel(kLoadSnapshotsParallelism, ids.size(), stop, [&](size_t i) {
    auto m = LoadSnapshot(ctx, store, ids[i], mode);
    if (m.ok()) {
      loaded[i] = std::move(*m);
      return;
    }
    // The mutex guards first and the log calls, which any of the parallel tasks may reach.
    std::lock_guard lock(mu);
    // Strict mode keeps only the first error and sets stop so no further loads start; ordinary
    // mode logs the failure and drops that manifest.
    if (mode == LoadMode::kStrict) {
      if (first.ok()) first = m.error();
      stop = true;
    } else if (log) {
      log(StrCat("unable to parse snapshot manifest ", ids[i], ": ", m.error().text()));
    }
  });
  RETURN_IF_ERROR(first);
  // A cancelled context fails the call even when no single load reported an error.
  RETURN_IF_ERROR(ctx.Err());
  std::vector<Manifest> out;
  out.reserve(ids.size());
  for (auto& m : loaded) {
    if (m) out.push_back(std::move(*m));
  }
  return out;
}

Result<std::vector<SourceInfo>> ListSources(const Context& ctx, manifest::Manager& store) {
  ASSIGN_OR_RETURN_WRAP(auto found, store.Find(ctx, {{"type", std::string(kSnapshotType)}}),
                        "unable to find manifest entries");
  // The set removes duplicate sources and orders them; a missing label reads as an empty string.
  std::set<SourceInfo> sources;
  for (const auto& md : found) {
    auto label = [&](const char* key) {
      auto it = md.labels.find(key);
      return it == md.labels.end() ? std::string() : it->second;
    };
    sources.insert(SourceInfo{label("hostname"), label("username"), label("path")});
  }
  return std::vector<SourceInfo>(sources.begin(), sources.end());
}

Result<std::vector<std::string>> ListSnapshotManifests(const Context& ctx, manifest::Manager& store,
                                                       const std::optional<SourceInfo>& source,
                                                       const manifest::Labels& labels,
                                                       LoadMode mode) {
  ASSIGN_OR_RETURN_WRAP(auto found, store.Find(ctx, SnapshotLabels(source, labels), mode),
                        "unable to find snapshot manifests");
  std::vector<std::string> ids;
  ids.reserve(found.size());
  for (const auto& md : found) ids.push_back(md.id);
  return ids;
}

Result<std::vector<Manifest>> ListSnapshots(const Context& ctx, manifest::Manager& store,
                                            const SourceInfo& source,
                                            const std::function<void(std::string_view)>& log) {
  ASSIGN_OR_RETURN(auto ids, ListSnapshotManifests(ctx, store, source));
  // Ordinary mode, so unreadable manifests are logged and skipped rather than failing the listing.
  return LoadSnapshots(ctx, store, ids, LoadMode::kOrdinary, log);
}

Result<std::vector<Manifest>> FindPreviousManifests(const Context& ctx, manifest::Manager& store,
                                                    const SourceInfo& source,
                                                    std::optional<UTCTimestamp> latest_start) {
  auto listed = ListSnapshots(ctx, store, source);
  if (listed.failed()) return listed.error().Wrap("error listing previous snapshots");
  const Manifest* picked = nullptr;
  for (const Manifest& m : *listed) {
    if (latest_start && m.start_time > *latest_start) continue;
    // The latest complete snapshot not after latest_start is picked; with equal start times the
    // first listed stays picked.
    if (m.incomplete_reason.empty() && (!picked || m.start_time > picked->start_time)) picked = &m;
  }
  std::vector<Manifest> out;
  // Incomplete snapshots that started after the pick follow it: complete ones at 10 and 20 with
  // incomplete ones at 15 and 25 give {20, 25}; with no complete one, after is 0 and every
  // incomplete one started after 0 is returned.
  const UTCTimestamp after = picked ? picked->start_time : 0;
  if (picked) out.push_back(*picked);
  for (const Manifest& m : *listed) {
    if (latest_start && m.start_time > *latest_start) continue;
    if (!m.incomplete_reason.empty() && m.start_time > after) out.push_back(m);
  }
  return out;
}

std::vector<Manifest> SortByTime(std::vector<Manifest> manifests, bool reverse) {
  // The key is (start, end); being stable, equal keys keep their input order in both directions.
  std::stable_sort(
      manifests.begin(), manifests.end(), [reverse](const Manifest& a, const Manifest& b) {
        auto ka = std::pair(a.start_time, a.end_time), kb = std::pair(b.start_time, b.end_time);
        return reverse ? kb < ka : ka < kb;
      });
  return manifests;
}

std::vector<std::vector<Manifest>> GroupBySource(const std::vector<Manifest>& manifests) {
  std::map<std::string, std::vector<Manifest>> groups;
  // Groups come out ordered by the text of their source, each keeping the input order of its
  // manifests.
  for (const Manifest& m : manifests) groups[m.source.String()].push_back(m);
  std::vector<std::vector<Manifest>> out;
  for (auto& [text, group] : groups) out.push_back(std::move(group));
  return out;
}

}  // namespace tavro::snapshot
