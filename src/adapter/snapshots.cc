/*
 * Lists a repository's snapshots and the entries of their folders for the restore screen.
 * Snapshots refreshes the repository, gathers the snapshots of every source and orders them newest
 * first. SnapshotPathNames splits a user path on either separator and rejects ".."; FindEntry and
 * OpenEntry use it to look an entry up, and OpenEntry refreshes and tries once more when the
 * snapshot isn't found yet. List returns a folder's entries with folders first, ordered by their
 * case-folded names.
 */
#include "adapter/snapshots.h"

#include <algorithm>

#include "common/strings.h"
#include "platform/text_case.h"
#include "tavro/snapshot/snapshotfs/tree.h"
#include "tavro/snapshot/snapshots.h"

namespace velmora::adapter {

namespace snapfs = tavro::snapshot::snapshotfs;

namespace {

// Totals come from the root's summary when there is one, otherwise from the manifest's statistics.
Snap SnapOf(const tavro::snapshot::Manifest& m, const Target& me) {
  Snap s;
  s.id = m.id;
  s.host = m.source.host;
  s.user = m.source.user_name;
  s.path = m.source.path;
  s.time = Time::FromUnixNanos(m.start_time.UnixNanosClamped());
  if (m.root_entry && m.root_entry->summary) {
    const auto& sum = *m.root_entry->summary;
    s.files = sum.total_file_count;
    s.dirs = sum.total_dir_count;
    s.bytes = sum.total_file_size;
  } else {
    s.files = m.stats.total_file_count;
    s.dirs = m.stats.total_directory_count;
    s.bytes = m.stats.total_file_size;
  }
  s.errors = m.stats.error_count;
  s.partial = !m.incomplete_reason.empty();
  // Exact string equality: a different case in host or user counts as another device.
  s.this_device = m.source.host == me.hostname && m.source.user_name == me.username;
  return s;
}

// Puts "/" only between names, so an empty list gives "", the snapshot root.
std::string JoinNames(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& n : names) out += (out.empty() ? "" : "/") + n;
  return out;
}

}  // namespace

Result<std::vector<Snap>> Snapshots(const Context& ctx, Repo& repo) {
  // Refreshes first, so snapshots written by other devices since the last refresh are listed.
  RETURN_IF_ERROR(repo.engine().Refresh(ctx));
  ASSIGN_OR_RETURN(auto session, tavro::snapshot::Session::ForReading(ctx, repo.engine()));
  ASSIGN_OR_RETURN(auto sources, tavro::snapshot::ListSources(ctx, session->manifests()));
  std::vector<Snap> out;
  for (const auto& source : sources) {
    ASSIGN_OR_RETURN(auto manifests,
                     tavro::snapshot::ListSnapshots(ctx, session->manifests(), source));
    for (const auto& m : manifests) out.push_back(SnapOf(m, repo.target()));
  }
  // Newest first; stable_sort keeps the listing order for equal start times.
  std::stable_sort(out.begin(), out.end(), [](const Snap& a, const Snap& b) {
    return a.time.UnixNanos() > b.time.UnixNanos();
  });
  return out;
}

// For example, "sub\.\b.txt/" gives {"sub", "b.txt"}, and "" or "/" gives an empty list, meaning
// the root.
Result<std::vector<std::string>> SnapshotPathNames(const std::string& path) {
  std::vector<std::string> names;
  std::string name;
  auto flush = [&]() -> Error {
    if (name == "..") return Error::New("geçersiz yol");
    if (!name.empty() && name != ".") names.push_back(name);
    name.clear();
    return Error();
  };
  for (char c : path) {
    if (c == '/' || c == '\\') {
      RETURN_IF_ERROR(flush());
    } else {
      name.push_back(c);
    }
  }
  RETURN_IF_ERROR(flush());
  return names;
}

Result<tavro::restore::SnapshotEntry> FindEntry(const Context& ctx,
                                                tavro::snapshot::Session& session,
                                                const std::string& id, const std::string& path) {
  ASSIGN_OR_RETURN(std::vector<std::string> names, SnapshotPathNames(path));
  auto found = tavro::restore::FindSnapshotEntry(ctx, session, id, JoinNames(names));
  if (found.ok()) return found;
  const Error& err = found.error();
  // An unreadable snapshot is reported as its cause wrapped with the not-found text; a path
  // missing from the snapshot is reported as its cause alone.
  if (err.kind() == &tavro::restore::kSnapshotUnreadable) {
    return err.cause().Wrap("sürüm bulunamadı");
  }
  if (err.kind() == &tavro::restore::kNotInSnapshot) return err.cause();
  return err;
}

Result<FoundEntry> OpenEntry(const Context& ctx, Repo& repo, const std::string& id,
                             const std::string& path) {
  FoundEntry out;
  // Each attempt opens a new reading session, which is returned alongside the entry it found.
  for (int attempt = 0;; ++attempt) {
    ASSIGN_OR_RETURN(out.session, tavro::snapshot::Session::ForReading(ctx, repo.engine()));
    auto found = FindEntry(ctx, *out.session, id, path);
    if (found.ok()) {
      out.found = std::move(*found);
      return out;
    }
    // Only one retry, and only when the snapshot was not found: a snapshot made after the last
    // refresh shows up once the repository is refreshed.
    if (attempt > 0 || !found.error().Is(tavro::snapshot::kSnapshotNotFound)) return found.error();
    RETURN_IF_ERROR(repo.engine().Refresh(ctx));
  }
}

Error List(const Context& ctx, Repo& repo, const std::string& id, const std::string& path,
           std::vector<Item>* items) {
  ASSIGN_OR_RETURN(FoundEntry opened, OpenEntry(ctx, repo, id, path));
  auto* dir = dynamic_cast<snapfs::Directory*>(opened.found.entry.get());
  // Only folders can be listed; any other entry gives this error.
  if (dir == nullptr) return Error::New("klasör değil");
  ASSIGN_OR_RETURN(auto entries, dir->Iterate(ctx));
  items->reserve(items->size() + entries.size());
  for (const snapfs::EntryPtr& e : entries) {
    // A malformed entry without a name cannot be pointed at.
    if (e->name().empty()) continue;
    items->push_back(Item{e->name(), e->kind() == snapfs::EntryKind::kDirectory, e->size(),
                          Time::FromUnixNanos(e->mod_time().UnixNanosClamped())});
  }
  // Each name is case-folded once, instead of on every comparison.
  std::vector<std::pair<std::string, size_t>> keys;
  keys.reserve(items->size());
  for (size_t i = 0; i < items->size(); ++i)
    keys.emplace_back(platform::FoldCase((*items)[i].name), i);
  // The sort covers all of *items, including any entries that were there before this call;
  // std::sort isn't stable, so entries with the same folded name come out in unspecified order.
  std::sort(keys.begin(), keys.end(), [&](const auto& a, const auto& b) {
    const bool da = (*items)[a.second].dir, db = (*items)[b.second].dir;
    // When only one of the two is a folder, the folder sorts first.
    if (da != db) return da;
    return a.first < b.first;
  });
  std::vector<Item> sorted;
  sorted.reserve(items->size());
  for (const auto& k : keys) sorted.push_back(std::move((*items)[k.second]));
  *items = std::move(sorted);
  return Error();
}

}  // namespace velmora::adapter
