/*
 * Stores, finds and merges policy manifests through manifest::Manager, each keyed by the labels
 * LabelsForSource gives its source. A hierarchy is collected from the most specific level up to
 * global, and MergePolicies then makes the effective policy. The tree builder adds stored path
 * policies below the source as relative children. Retention loads the snapshot manifests that
 * match a source, judges each source group with its own effective policy, and deletes the expired
 * ones only when asked.
 */
#include "tavro/policy/store.h"

#include <algorithm>
#include <map>

#include "common/json.h"
#include "common/strings.h"
#include "tavro/manifest/errors.h"
#include "tavro/policy/errors.h"
#include "tavro/policy/validate.h"
#include "tavro/snapshot/snapshots.h"

namespace tavro::policy {
namespace {

using manifest::EntryMetadata;
using velmora::StrCat;

void Say(const Log& log, std::string_view line) {
  // An empty Log drops the line.
  if (log) log(line);
}

// Loads one policy manifest, with its labels and "id".
Result<Policy> LoadPolicy(const Context& ctx, manifest::Manager& m, const EntryMetadata& meta) {
  Json payload;
  ASSIGN_OR_RETURN(EntryMetadata got, m.Get(ctx, meta.id, &payload));
  ASSIGN_OR_RETURN(Policy p, Policy::FromJson(payload));
  // The manifest's labels replace any in the payload, and "id" records which manifest was read.
  p.labels = got.labels;
  p.labels["id"] = got.id;
  return p;
}

// The newest of `entries` (manifests of one source), or none when it
// vanished or does not read (logged, naming `what`): one broken record must
// not hide the others.
std::optional<Policy> LoadNewestOrSkip(const Context& ctx, manifest::Manager& m,
                                       const std::vector<EntryMetadata>& entries,
                                       std::string_view what, const Log& log) {
  const std::string id = manifest::PickLatestID(entries);
  auto it = std::find_if(entries.begin(), entries.end(), [&](const auto& e) { return e.id == id; });
  // If no entry carries the picked id, nothing is loaded.
  if (it == entries.end()) return std::nullopt;
  auto p = LoadPolicy(ctx, m, *it);
  // A manifest that vanished after listing is skipped quietly; any other failure is logged. Both
  // give none.
  if (p.failed() && !p.error().Is(manifest::kNotFound)) {
    Say(log, StrCat("skipping malformed policy ", what, ": ", p.error().text()));
  }
  if (p.failed()) return std::nullopt;
  return std::move(*p);
}

// The newest policy of the level of `source`, or none.
Result<std::optional<Policy>> NewestAtLevel(const Context& ctx, manifest::Manager& m,
                                            const SourceInfo& source) {
  ASSIGN_OR_RETURN(auto found, m.Find(ctx, LabelsForSource(source)));
  const std::string id = manifest::PickLatestID(found);
  // An empty id means no manifest exists at this level.
  if (id.empty()) return std::optional<Policy>();
  auto it = std::find_if(found.begin(), found.end(), [&](const auto& e) { return e.id == id; });
  auto p = LoadPolicy(ctx, m, *it);
  // Unlike LoadNewestOrSkip, only a vanished manifest counts as none; any other failure fails the
  // lookup.
  if (p.failed() && p.error().Is(manifest::kNotFound)) return std::optional<Policy>();
  if (p.failed())
    return p.error().Wrap(StrCat("got unexpected error when loading policy item ", id));
  return std::optional<Policy>(std::move(*p));
}

// The sources whose policies make up the hierarchy of `source`, most
// specific first, each once.
std::vector<SourceInfo> Levels(const SourceInfo& source, bool skip_own_path) {
  // E.g. host h, user u, path "/a/b" gives "/a/b", "/a", "/", then user u on h, host h and global.
  // With `skip_own_path`, "/a/b" itself is left out.
  std::vector<SourceInfo> out;
  if (!source.path.empty()) {
    std::string p = source.path;
    for (bool own = true;; own = false) {
      if (!(own && skip_own_path)) out.push_back({source.host, source.user_name, p});
      std::string parent = ParentPath(p);
      // ParentPath returns its input for a root or a path without separators, which ends the walk.
      if (parent == p) break;
      p = std::move(parent);
    }
  }
  if (!source.user_name.empty()) out.push_back({source.host, source.user_name, ""});
  if (!source.host.empty()) out.push_back({source.host, "", ""});
  out.push_back(GlobalSource());
  return out;
}

// Whether `path` lies strictly below `root` ("/a/b" below "/a", "/a" below
// the root "/").
bool IsBelow(std::string_view path, std::string_view root) {
  // Without a separator at the end of `root`, the next character must be one, so "/ab" is not
  // below "/a".
  if (path.size() <= root.size() || !velmora::StartsWith(path, root)) return false;
  const char last = root.empty() ? '\0' : root.back();
  if (last == '/' || last == '\\') return true;  // a root ends with its separator
  return path[root.size()] == '/' || path[root.size()] == '\\';
}

bool StartsWithDrive(std::string_view p) {
  // Only a letter and a colon are checked; no separator has to follow.
  return p.size() >= 2 && p[1] == ':' &&
         ((p[0] >= 'a' && p[0] <= 'z') || (p[0] >= 'A' && p[0] <= 'Z'));
}

}  // namespace

Result<Policy> GetDefinedPolicy(const Context& ctx, manifest::Manager& m,
                                const SourceInfo& source) {
  auto found = NewestAtLevel(ctx, m, source);
  if (found.failed()) return found.error().Wrap("unable to find policy for source");
  // No manifest at the level gives kPolicyNotFound.
  if (!*found) return Error::New(kPolicyNotFound);
  return std::move(**found);
}

Error SetPolicy(const Context& ctx, manifest::Manager& m, const SourceInfo& source,
                const Policy& p) {
  RETURN_IF_ERROR_WRAP(ValidatePolicy(source, p), "failed to validate policy");
  // Only a path-level source is checked for a trailing separator.
  if (LevelOf(source) == Level::kPath) {
    RETURN_IF_ERROR_WRAP(ValidatePolicyPath(source.path), "invalid policy path");
  }
  // The returned id is not needed.
  auto id = m.Replace(ctx, LabelsForSource(source), p.ToJson());
  if (id.failed()) return id.error().Wrap("error writing policy manifest");
  return Error();
}

Error RemovePolicy(const Context& ctx, manifest::Manager& m, const SourceInfo& source) {
  ASSIGN_OR_RETURN_WRAP(auto found, m.Find(ctx, LabelsForSource(source)),
                        "unable to find policy for source");
  // Every manifest at the level is deleted, not only the newest; the first failure stops the loop,
  // and earlier deletions stand.
  for (const EntryMetadata& e : found) {
    RETURN_IF_ERROR_WRAP(m.Delete(ctx, e.id), StrCat("unable to delete policy manifest ", e.id));
  }
  return Error();
}

Result<std::vector<DefinedPolicy>> ListPolicies(const Context& ctx, manifest::Manager& m,
                                                const Log& log) {
  ASSIGN_OR_RETURN_WRAP(auto found, m.Find(ctx, {{"type", "policy"}}), "unable to list policies");
  std::map<SourceInfo, std::vector<EntryMetadata>> by_source;
  // Grouped by the source the labels name; std::map yields the sources in SourceInfo order, and a
  // group whose newest manifest does not load is left out.
  for (EntryMetadata& e : found) by_source[SourceFromLabels(e.labels)].push_back(std::move(e));
  std::vector<DefinedPolicy> out;
  for (const auto& [source, entries] : by_source) {
    std::optional<Policy> p = LoadNewestOrSkip(ctx, m, entries, source.String(), log);
    if (p) out.push_back({source, std::move(*p)});
  }
  return out;
}

Result<Hierarchy> GetPolicyHierarchy(const Context& ctx, manifest::Manager& m,
                                     const SourceInfo& source, const Policy* override) {
  Hierarchy h;
  if (override) {
    // The override stands in for the source's own stored policy and takes the source's labels.
    h.merged.push_back(*override);
    h.merged.back().labels = LabelsForSource(source);
  }
  // For a path source, the stored policy at that very path is not looked up when an override is
  // given.
  for (const SourceInfo& level : Levels(source, override != nullptr)) {
    auto p = NewestAtLevel(ctx, m, level);
    if (p.failed()) return p.error().Wrap("unable to get parent policies");
    if (*p) h.merged.push_back(std::move(**p));
  }
  const Labels own = LabelsForSource(source);
  // Ensures the first entry is of the source's own level, adding an empty policy when that level
  // has none.
  if (h.merged.empty() || h.merged.front().labels.at("policyType") != own.at("policyType")) {
    Policy empty;
    empty.labels = own;
    h.merged.insert(h.merged.begin(), std::move(empty));
  }
  // Entries run from most specific to global; `h.definition` is filled through the pointer.
  h.effective = MergePolicies(h.merged, source, &h.definition);
  return h;
}

Result<Policy> GetEffectivePolicy(const Context& ctx, manifest::Manager& m,
                                  const SourceInfo& source, const Policy* override) {
  ASSIGN_OR_RETURN(Hierarchy h, GetPolicyHierarchy(ctx, m, source, override));
  return std::move(h.effective);
}

Result<std::shared_ptr<const Tree>> TreeForSourceWithOverride(const Context& ctx,
                                                              manifest::Manager& m,
                                                              const SourceInfo& source,
                                                              const Policy* override,
                                                              const Log& log) {
  ASSIGN_OR_RETURN_WRAP(Hierarchy h, GetPolicyHierarchy(ctx, m, source, override),
                        "unable to get policies");
  std::map<std::string, Policy> nested;
  if (!source.path.empty()) {
    // Every path policy of the same host and user, filtered below to those strictly under the
    // source path.
    ASSIGN_OR_RETURN_WRAP(auto found,
                          m.Find(ctx, {{"type", "policy"},
                                       {"policyType", "path"},
                                       {"hostname", source.host},
                                       {"username", source.user_name}}),
                          "unable to get policies");
    std::map<std::string, std::vector<EntryMetadata>> by_path;
    for (EntryMetadata& e : found) {
      const std::string& path = e.labels["path"];
      if (IsBelow(path, source.path)) by_path[path].push_back(std::move(e));
    }
    // E.g. source "/a" and stored "/a/b/c" skip three characters and give "b/c"; the root "/"
    // skips only one.
    const size_t skip = source.path.size() + (IsRootPath(source.path) ? 0 : 1);
    for (const auto& [path, entries] : by_path) {
      std::optional<Policy> p = LoadNewestOrSkip(ctx, m, entries, path, log);
      if (!p) continue;
      std::string rel = path.substr(skip);
      // Under a drive path, backslashes become slashes, so child keys always use '/'.
      if (StartsWithDrive(source.path)) std::replace(rel.begin(), rel.end(), '\\', '/');
      Say(log, StrCat("found applicable child policy ", path));
      // Keys are unique, since `by_path` has one entry per path.
      nested.emplace("./" + rel, std::move(*p));
    }
  }
  return Tree::Build(std::move(h.effective), nested);
}

Result<std::vector<RetentionVerdict>> ApplyRetentionPolicy(const Context& ctx, manifest::Manager& m,
                                                           const SourceInfo& source,
                                                           bool really_delete, Time now,
                                                           const Log& log) {
  manifest::Labels labels;
  // Only set fields filter, so an empty host matches snapshots of every host.
  if (!source.host.empty()) labels["hostname"] = source.host;
  if (!source.user_name.empty()) labels["username"] = source.user_name;
  if (!source.path.empty()) labels["path"] = source.path;
  ASSIGN_OR_RETURN_WRAP(auto ids, snapshot::ListSnapshotManifests(ctx, m, std::nullopt, labels),
                        "error listing snapshots");
  // A manifest that does not read is logged and left out, so kept: what
  // cannot be dated cannot be judged.
  ASSIGN_OR_RETURN_WRAP(auto manifests,
                        snapshot::LoadSnapshots(ctx, m, ids, manifest::LoadMode::kOrdinary, log),
                        "error listing snapshots");
  std::map<SourceInfo, std::vector<RetentionSnapshot>> groups;
  // Each manifest goes to the group of its own source, which may be more specific than `source`.
  for (const snapshot::Manifest& s : manifests) groups[s.source].push_back(RetentionInput(s));

  std::vector<RetentionVerdict> out;
  for (const auto& [group, snaps] : groups) {
    auto effective = GetEffectivePolicy(ctx, m, group);
    if (effective.failed()) return effective.error().Wrap("unable to compute snapshots to delete");
    // All groups are judged against the same `now`.
    const auto reasons = ComputeRetentionReasons(snaps, effective->retention, now);
    for (size_t i = 0; i < snaps.size(); ++i) {
      RetentionVerdict v{snaps[i].id,   group, snaps[i].start_time, snaps[i].incomplete, reasons[i],
                         snaps[i].pins, false};
      // The same rule as ExpiredSnapshots.
      v.expired = v.reasons.empty() && v.pins.empty();
      if (v.expired) {
        Say(log, StrCat("  deleting ", v.start_time.Rfc3339Local()));
      } else {
        std::string r, p;
        for (const auto& x : v.reasons) r += (r.empty() ? "" : " ") + x;
        for (const auto& x : v.pins) p += (p.empty() ? "" : " ") + x;
        Say(log, StrCat("  keeping ", v.start_time.Rfc3339Local(), " retention: [", r, "] pins: [",
                        p, "]"));
      }
      out.push_back(std::move(v));
    }
  }
  // Deletion waits until every group is judged, so a failed policy lookup deletes nothing; a
  // failed delete stops the loop, and earlier deletions stand.
  if (really_delete) {
    for (const RetentionVerdict& v : out) {
      if (!v.expired) continue;
      RETURN_IF_ERROR_WRAP(m.Delete(ctx, v.id), StrCat("error deleting manifest ", v.id));
    }
  }
  // Kept and expired verdicts alike, group by group in source order.
  return out;
}

}  // namespace tavro::policy
