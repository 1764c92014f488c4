/*
 * Finds packs whose contents the index lost, and commits those contents again. UnreferencedPacks
 * lists every pack blob, then the active sessions, then refreshes the index, and collects the
 * packs no entry names. It also collects live metadata-pack entries whose pack was not listed.
 * CheckLocalIndex reads a pack's own index and compares each entry with the current index.
 * CheckLocalIndexes runs that check in parallel and sorts the packs into referenced and unindexed.
 * FindUnindexedPacks first drops packs of active sessions and recent packs. RecoverIndex commits
 * the unnamed entries again, then drops the entries of metadata packs the store confirms are gone.
 */
#include "tavro/maintenance/index_check.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <unordered_set>

#include "common/parallel.h"
#include "common/strings.h"
#include "tavro/blob/errors.h"
#include "tavro/blob/helpers.h"
#include "tavro/content/manager/errors.h"
#include "tavro/content/pack/ids.h"
#include "tavro/repo/repository.h"

namespace tavro::maintenance {

using velmora::StrCat;

namespace {

struct PackListing {
  std::vector<blob::Metadata> unreferenced;  // sorted by identifier
  size_t listed = 0;
  // Live entries of the metadata packs the index names that were not
  // listed, by pack.
  std::map<std::string, std::vector<content::ID>> unlisted;
};

// The pack blobs no index entry names, deleted entries included. Listed
// before the index is reloaded: a pack's index blobs are stored before
// anything lists the pack as committed.
Result<PackListing> UnreferencedPacks(const Context& ctx, repo::Writer& writer,
                                      std::map<std::string, content::pack::SessionInfo>* sessions) {
  // The listing callback runs on up to 4 workers at once, so appends to `packs` take this lock.
  std::mutex mu;
  std::vector<blob::Metadata> packs;
  const std::vector<std::string> prefixes(content::pack::kPackPrefixes.begin(),
                                          content::pack::kPackPrefixes.end());
  RETURN_IF_ERROR_WRAP(
      blob::IterateAllPrefixesInParallel(ctx, 4, writer.repository().BlobStorage(), prefixes,
                                         [&](const blob::Metadata& m) {
                                           std::lock_guard lock(mu);
                                           packs.push_back(m);
                                           return Error();
                                         }),
      "unable to list pack blobs");
  content::manager::WriteManager& contents = writer.Contents();
  // Sessions are read after the pack listing and before Refresh; this is the order the header
  // relies on to see a committing session either by its marker or in the index.
  if (sessions) {
    ASSIGN_OR_RETURN_WRAP(*sessions, contents.ListActiveSessions(ctx),
                          "unable to load active sessions");
  }
  RETURN_IF_ERROR(writer.repository().Refresh(ctx));
  std::unordered_set<std::string> referenced, listed;
  for (const blob::Metadata& m : packs) listed.insert(m.blob_id);
  PackListing out;
  content::manager::IterateOptions io;
  // Deleted entries count as references too, so a pack whose entries are all deleted never becomes
  // a candidate.
  io.include_deleted = true;
  RETURN_IF_ERROR_WRAP(
      contents.IterateContents(
          ctx, io,
          [&](const content::Info& info) {
            referenced.insert(info.pack_blob_id);
            // Only live entries in metadata packs that the listing missed are recorded, grouped by
            // pack; RecoverIndex later drops these entries if the pack is confirmed gone.
            if (!info.deleted && !listed.count(info.pack_blob_id) &&
                info.pack_blob_id.starts_with(content::pack::kMetadataPackPrefix)) {
              out.unlisted[info.pack_blob_id].push_back(info.content_id);
            }
            return Error();
          }),
      "error iterating contents");
  out.listed = packs.size();
  for (blob::Metadata& m : packs) {
    if (!referenced.count(m.blob_id)) out.unreferenced.push_back(std::move(m));
  }
  // The parallel listing returns packs in no fixed order; sorting by name makes the candidate
  // order, and so every result built from it, deterministic.
  std::sort(out.unreferenced.begin(), out.unreferenced.end(),
            [](const blob::Metadata& a, const blob::Metadata& b) { return a.blob_id < b.blob_id; });
  return out;
}

// What a pack's local index says against the index: whether an entry of
// the index points into the pack (a session committed since the caller
// looked), and the entries no index blob names at all. A pack gone
// meanwhile has neither.
struct LocalIndexCheck {
  bool referenced = false;
  std::vector<content::Info> unnamed;
};

Result<LocalIndexCheck> CheckLocalIndex(const Context& ctx, repo::Writer& writer,
                                        const blob::Metadata& pack) {
  content::manager::WriteManager& contents = writer.Contents();
  auto entries = contents.RecoverIndexFromPackBlob(ctx, pack.blob_id, pack.length, false);
  if (entries.failed()) {
    // A pack deleted since it was listed gives an empty result, so it ends up neither referenced
    // nor unindexed.
    if (entries.error().Is(blob::kBlobNotFound)) return LocalIndexCheck();
    return entries.error();
  }
  LocalIndexCheck out;
  for (content::Info& info : *entries) {
    auto current = contents.ContentInfo(ctx, info.content_id);
    if (current.ok() && current->pack_blob_id == pack.blob_id) out.referenced = true;
    // Entries the index still resolves are not unnamed. For the others, only a content-not-found
    // error leads on to IndexNames; any other lookup error aborts the check of this pack.
    if (current.ok()) continue;
    if (!current.error().Is(content::manager::kContentNotFound)) return current.error();
    ASSIGN_OR_RETURN(bool named, contents.IndexNames(info.content_id));
    if (!named) out.unnamed.push_back(std::move(info));
  }
  return out;
}

}  // namespace

Error IndexDamageError(const IndexDamage& damage) {
  const size_t n = damage.packs.size();
  // One pack gives "1 pack holds ...", three give "3 packs hold ...".
  return Error::New(kIndexDamaged, StrCat(n, n == 1 ? " pack holds" : " packs hold",
                                          " contents no index names; the index is damaged (run \"",
                                          kRecoverIndexCommand, "\")"));
}

Result<PackCheck> CheckLocalIndexes(const Context& ctx, repo::Writer& writer,
                                    const std::vector<blob::Metadata>& candidates,
                                    int parallelism) {
  PackCheck out;
  // With no candidates the index is not refreshed at all.
  if (candidates.empty()) return out;
  // What other clients committed since the caller's view was loaded.
  RETURN_IF_ERROR(writer.repository().Refresh(ctx));
  std::vector<UnindexedPack> found(candidates.size());
  // Plain chars rather than vector<bool>, whose packed bits would make writes by different workers
  // to neighbouring flags race.
  std::vector<char> hit(candidates.size(), 0), referenced(candidates.size(), 0);
  std::atomic<bool> stop{false};
  velmora::RunParallel(parallelism, candidates.size(), stop, [&](size_t i) {
    if (ctx.Done()) {
      // Stops the remaining work; the cancellation is then returned by ctx.Err() after
      // RunParallel.
      stop = true;
      return;
    }
    UnindexedPack& p = found[i];
    p.blob_id = candidates[i].blob_id;
    p.length = candidates[i].length;
    auto check = CheckLocalIndex(ctx, writer, candidates[i]);
    if (check.failed()) {
      p.error = check.error();
      // A local index that does not read counts as unindexed, with its error kept, since the pack
      // may hold anything.
      hit[i] = 1;
      return;
    }
    referenced[i] = check->referenced;
    p.unindexed_contents = check->unnamed.size();
    for (const content::Info& info : check->unnamed) {
      // Any unnamed content with prefix "m" marks the pack as holding manifests.
      if (info.content_id.Prefix() == "m") p.holds_manifests = true;
    }
    hit[i] = !check->unnamed.empty();
  });
  RETURN_IF_ERROR(ctx.Err());
  for (size_t i = 0; i < found.size(); i++) {
    // A referenced pack is reported only as referenced, even if some of its local entries are
    // unnamed.
    if (referenced[i]) {
      out.referenced.push_back(candidates[i].blob_id);
    } else if (hit[i]) {
      out.unindexed.push_back(std::move(found[i]));
    }
  }
  return out;
}

Result<IndexDamage> FindUnindexedPacks(const Context& ctx, repo::Writer& writer,
                                       std::chrono::nanoseconds min_age) {
  std::map<std::string, content::pack::SessionInfo> sessions;
  ASSIGN_OR_RETURN(PackListing listing, UnreferencedPacks(ctx, writer, &sessions));
  IndexDamage damage;
  const velmora::Time now = writer.repository().Now();
  std::vector<blob::Metadata> candidates;
  for (const blob::Metadata& m : listing.unreferenced) {
    // An uncommitted session's packs are never named by an index.
    if (sessions.count(std::string(content::pack::SessionOfBlob(m.blob_id)))) continue;
    // With min_age of 10 minutes, a pack stored 3 minutes ago is only counted in recent_packs and
    // is not checked.
    if (now - m.timestamp < min_age) {
      damage.recent_packs++;
      continue;
    }
    candidates.push_back(m);
  }
  ASSIGN_OR_RETURN(PackCheck checked, CheckLocalIndexes(ctx, writer, candidates));
  // `candidates` keeps the sorted order of the listing, and `found` is indexed by candidate, so
  // these packs stay sorted by identifier.
  damage.packs = std::move(checked.unindexed);
  return damage;
}

Result<RecoverIndexStats> RecoverIndex(const Context& ctx, repo::Writer& writer) {
  ASSIGN_OR_RETURN(PackListing listing, UnreferencedPacks(ctx, writer, nullptr));
  RecoverIndexStats s;
  s.packs_listed = listing.listed;
  std::mutex mu;
  Error first;
  std::atomic<bool> stop{false};
  velmora::RunParallel(8, listing.unreferenced.size(), stop, [&](size_t i) {
    const blob::Metadata& m = listing.unreferenced[i];
    auto check = CheckLocalIndex(ctx, writer, m);
    if (check.failed()) {
      std::lock_guard lock(mu);
      // Unreadable packs are recorded and skipped; they do not stop recovery of the other packs.
      s.unreadable.push_back({m.blob_id, m.length, 0, false, check.error()});
      return;
    }
    if (check->unnamed.empty()) return;
    Error err = writer.Contents().CommitRecoveredEntries(ctx, check->unnamed);
    std::lock_guard lock(mu);
    if (err.failed()) {
      // Only the first commit failure is kept, and `stop` ends the remaining work; failures that
      // happen later in parallel are dropped.
      if (first.ok()) first = err.Wrap(StrCat("unable to recover the index of pack ", m.blob_id));
      stop = true;
      return;
    }
    s.packs_recovered++;
    s.contents_recovered += check->unnamed.size();
  });
  RETURN_IF_ERROR(first);
  RETURN_IF_ERROR(ctx.Err());
  // A metadata pack the index names that is gone makes every listing skip
  // its manifests and every collection stop. Its entries are dropped once
  // the store confirms the pack is gone (not just listed late). Entries of
  // lost data packs stay: verification names the files they cost.
  for (const auto& [pack, ids] : listing.unlisted) {
    auto m = writer.repository().BlobStorage().GetMetadata(ctx, pack);
    // The pack exists after all, because it was only listed late, so its entries are kept.
    if (m.ok()) continue;
    if (!m.error().Is(blob::kBlobNotFound)) {
      return m.error().Wrap(StrCat("unable to confirm that pack ", pack, " is gone"));
    }
    s.packs_gone.push_back(pack);
    for (const content::ID& id : ids) {
      RETURN_IF_ERROR_WRAP(writer.Contents().DeleteContent(ctx, id),
                           StrCat("unable to drop the entry of content ", id.String()));
      s.entries_dropped++;
    }
  }
  // Workers append in no fixed order; sorting makes the report order match the identifier order of
  // IndexDamage.
  std::sort(s.unreadable.begin(), s.unreadable.end(),
            [](const UnindexedPack& a, const UnindexedPack& b) { return a.blob_id < b.blob_id; });
  return s;
}

}  // namespace tavro::maintenance
