#include "tavro/maintenance/verify.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <map>
#include <mutex>
#include <random>
#include <set>

#include "common/gather.h"
#include "common/parallel.h"
#include "common/strings.h"
#include "tavro/blob/errors.h"
#include "tavro/blob/helpers.h"
#include "tavro/content/indexblob/manager.h"
#include "tavro/content/manager/errors.h"
#include "tavro/content/pack/ids.h"
#include "tavro/format/errors.h"
#include "tavro/format/format_blob.h"
#include "tavro/maintenance/id_set.h"
#include "tavro/maintenance/tree_walker.h"
#include "tavro/repo/repository.h"
#include "tavro/snapshot/snapshots.h"

namespace tavro::maintenance {

using snapshot::snapshotfs::Directory;
using snapshot::snapshotfs::EntryKind;
using snapshot::snapshotfs::EntryPtr;
using velmora::StrCat;

namespace {

// What a walk callback returns to keep the walker out of a folder whose
// listing does not read: the damage is recorded already.
constexpr velmora::ErrorKind kNotEntered{"folder not entered"};

// Reads a file's stream this much at a time.
constexpr size_t kReadChunk = 1 << 20;

std::string PathText(const std::string& path) { return path.empty() ? "/" : path; }

class Verifier {
 public:
  Verifier(const Context& ctx, repo::Writer& writer, const VerifyOptions& options,
           snapshot::Session& session)
      : ctx_(ctx), writer_(writer), options_(options), session_(session) {}

  Error ListPacks() {
    std::mutex mu;
    const std::vector<std::string> prefixes(content::pack::kPackPrefixes.begin(),
                                            content::pack::kPackPrefixes.end());
    return blob::IterateAllPrefixesInParallel(ctx_, 2, writer_.repository().BlobStorage(), prefixes,
                                              [&](const blob::Metadata& m) {
                                                std::lock_guard lock(mu);
                                                pack_lengths_[m.blob_id] = m.length;
                                                return Error();
                                              });
  }

  // Checks every object the snapshots reach, each once.
  Error CheckAll(const std::vector<snapshot::Manifest>& snapshots,
                 std::vector<UnreadableSnapshot>& unreadable) {
    TreeWalkerOptions wo = WalkerOptions();
    wo.entry_callback = [this](const Context& c, const EntryPtr& entry, const std::string&) {
      return Check(c, entry);
    };
    ASSIGN_OR_RETURN_WRAP(auto walker, TreeWalker::New(ctx_, wo), "unable to create tree walker");
    for (const snapshot::Manifest& m : snapshots) {
      auto root = snapshot::snapshotfs::SnapshotRoot(session_.objects(), m);
      if (root.failed()) {
        unreadable.push_back({m.id, root.error()});
        continue;
      }
      // Every failure the walker sees is damage already recorded by Check.
      walker->Process(ctx_, *root, "").Ignore("recorded by the entry callback");
      RETURN_IF_ERROR(ctx_.Err());
    }
    walker->Close();
    return ctx_.Err();
  }

  // Finds every place where each snapshot reaches a damaged object.
  Error Attribute(const std::vector<snapshot::Manifest>& snapshots) {
    for (size_t i = 0; i < snapshots.size(); ++i) {
      auto root = snapshot::snapshotfs::SnapshotRoot(session_.objects(), snapshots[i]);
      if (root.failed()) continue;  // reported as an unreadable snapshot
      TreeWalkerOptions wo = WalkerOptions();
      wo.entry_callback = [this, i](const Context&, const EntryPtr& entry,
                                    const std::string& path) -> Error {
        std::lock_guard lock(mu_);
        auto it = damaged_.find(entry->object_id().String());
        if (it == damaged_.end()) return Error();
        it->second.places.push_back({i, PathText(path)});
        return unlisted_.count(it->first) ? Error::New(kNotEntered) : Error();
      };
      ASSIGN_OR_RETURN_WRAP(auto walker, TreeWalker::New(ctx_, wo), "unable to create tree walker");
      // The first pass read every folder entered here without failure.
      walker->Process(ctx_, *root, "").Ignore("folders that fail are damage found before");
      walker->Close();
      RETURN_IF_ERROR(ctx_.Err());
    }
    return Error();
  }

  bool AnyDamage() {
    std::lock_guard lock(mu_);
    return !damaged_.empty();
  }

  void Fill(VerifyReport& report) {
    for (auto& [id, d] : damaged_) {
      std::sort(d.places.begin(), d.places.end());
      d.places.erase(std::unique(d.places.begin(), d.places.end()), d.places.end());
      report.damaged.push_back(std::move(d));
    }
    std::stable_sort(report.damaged.begin(), report.damaged.end(),
                     [](const DamagedObject& a, const DamagedObject& b) {
                       if (a.places.empty() || b.places.empty()) return !a.places.empty();
                       return a.places.front() < b.places.front();
                     });
    report.objects_checked = objects_checked_;
    report.contents_checked = contents_.size();
    report.files_read = files_read_;
    report.bytes_read = bytes_read_;
  }

 private:
  TreeWalkerOptions WalkerOptions() const {
    TreeWalkerOptions wo;
    wo.parallelism = options_.parallelism;
    // Damage does not stop the walk: every snapshot is checked to the end.
    wo.max_errors = INT_MAX;
    return wo;
  }

  Error Check(const Context& c, const EntryPtr& entry) {
    objects_checked_++;
    std::vector<Problem> problems;
    const object::ID& oid = entry->object_id();
    auto contents = session_.objects().VerifyObject(c, oid);
    if (contents.failed()) {
      RETURN_IF_ERROR(c.Err());
      // The object's own content (the chunk index of a long stream) may
      // name the cause: a pack that is gone.
      CheckContent(c, oid.content_id(), problems);
      if (problems.empty()) {
        const bool missing = contents.error().Is(content::manager::kContentNotFound);
        problems.push_back(
            {missing ? ProblemKind::kMissingIndexEntry : ProblemKind::kUnreadableObject, "", "",
             contents.error()});
      }
    } else {
      for (const content::ID& cid : *contents) CheckContent(c, cid, problems);
    }
    bool unlisted = false;
    if (entry->kind() == EntryKind::kError) {
      problems.push_back({ProblemKind::kUnreadableObject, "", "",
                          static_cast<const snapshot::snapshotfs::ErrorEntry&>(*entry).error()});
    } else if (entry->kind() == EntryKind::kDirectory) {
      // The listing is read here, not by the walker, so that a folder that
      // does not read is damage of its own and is not entered. The walker
      // then uses the listing loaded.
      unlisted = !ReadListing(c, static_cast<Directory&>(*entry),
                              contents.ok() ? *contents : std::vector<content::ID>{}, problems);
    } else if (problems.empty() && Draw()) {
      ReadBack(c, entry, *contents, problems);
    }
    RETURN_IF_ERROR(c.Err());
    if (problems.empty()) return Error();
    std::lock_guard lock(mu_);
    DamagedObject& d = damaged_[oid.String()];
    d.object_id = oid.String();
    d.directory = entry->kind() == EntryKind::kDirectory;
    d.problems = std::move(problems);
    if (unlisted) unlisted_.insert(d.object_id);
    return unlisted || entry->kind() == EntryKind::kError ? Error::New(kNotEntered) : Error();
  }

  // Whether this content has a live index entry whose bytes lie in a pack
  // blob that exists; a problem is added when not.
  void CheckContent(const Context& c, const content::ID& cid, std::vector<Problem>& problems) {
    contents_.Put(cid);
    auto info = writer_.Contents().ContentInfo(c, cid);
    if (info.failed()) {
      const bool missing = info.error().Is(content::manager::kContentNotFound);
      problems.push_back(
          {missing ? ProblemKind::kMissingIndexEntry : ProblemKind::kUnreadableContent,
           cid.String(), "", info.error()});
      return;
    }
    if (info->deleted) {
      problems.push_back({ProblemKind::kDeletedContent, cid.String(), info->pack_blob_id, Error()});
      return;
    }
    auto length = PackLength(c, info->pack_blob_id);
    if (length.failed()) {
      const bool missing = length.error().Is(blob::kBlobNotFound);
      problems.push_back({missing ? ProblemKind::kMissingPack : ProblemKind::kUnreadableContent,
                          cid.String(), info->pack_blob_id, length.error()});
      return;
    }
    if (int64_t(info->pack_offset) + info->packed_length > *length) {
      problems.push_back(
          {ProblemKind::kUnreadableContent, cid.String(), info->pack_blob_id,
           Error::New(StrCat("it lies beyond the end of the pack (offset ", info->pack_offset,
                             ", length ", info->packed_length, ", pack length ", *length, ")"))});
    }
  }

  // A pack's length from the listing; one listed too late (eventual
  // consistency) is asked for on its own, once.
  Result<int64_t> PackLength(const Context& c, const std::string& pack) {
    {
      std::lock_guard lock(mu_);
      if (auto it = pack_lengths_.find(pack); it != pack_lengths_.end()) return it->second;
      if (auto it = pack_errors_.find(pack); it != pack_errors_.end()) return it->second;
    }
    auto m = writer_.repository().BlobStorage().GetMetadata(c, pack);
    std::lock_guard lock(mu_);
    if (m.failed()) {
      pack_errors_[pack] = m.error();
      return m.error();
    }
    pack_lengths_[pack] = m->length;
    return m->length;
  }

  // Reads the listing of `dir`; on failure adds the problem, naming the
  // contents that fail when it can, and returns false.
  bool ReadListing(const Context& c, Directory& dir, const std::vector<content::ID>& contents,
                   std::vector<Problem>& problems) {
    auto children = dir.Iterate(c);
    if (children.ok()) {
      for (const EntryPtr& child : *children) {
        // An entry the listing describes badly, or a folder that repeats
        // one above it, is damage of its own; the rest of the folder is
        // still checked.
        if (child->kind() == EntryKind::kError) {
          const Error& why = static_cast<const snapshot::snapshotfs::ErrorEntry&>(*child).error();
          if (why.Is(snapshot::snapshotfs::kMalformedEntry) ||
              why.Is(snapshot::snapshotfs::kFolderLoop) ||
              why.Is(snapshot::snapshotfs::kFolderTooDeep)) {
            problems.push_back({ProblemKind::kUnreadableObject, "", "",
                                why.Wrap(StrCat("entry ", velmora::Quote(child->name())))});
            continue;
          }
        }
        if (child->object_id().empty()) {
          problems.push_back({ProblemKind::kUnreadableObject, "", "",
                              Error::New(StrCat("entry ", velmora::Quote(child->name()),
                                                " does not have an object ID"))});
          return false;
        }
      }
      return true;
    }
    if (problems.empty()) Blame(c, contents, children.error(), problems);
    return false;
  }

  bool Draw() {
    if (options_.files_percent <= 0) return false;
    if (options_.files_percent >= 100) return true;
    std::lock_guard lock(mu_);
    return std::uniform_real_distribution<double>(0, 100)(random_) < options_.files_percent;
  }

  void ReadBack(const Context& c, const EntryPtr& entry, const std::vector<content::ID>& contents,
                std::vector<Problem>& problems) {
    Error err = [&]() -> Error {
      if (entry->kind() == EntryKind::kSymlink) {
        ASSIGN_OR_RETURN(std::string target,
                         static_cast<snapshot::snapshotfs::Symlink&>(*entry).Readlink(c));
        bytes_read_ += target.size();
        return Error();
      }
      ASSIGN_OR_RETURN(auto reader, static_cast<snapshot::snapshotfs::File&>(*entry).Open(c));
      std::string buf(kReadChunk, '\0');
      for (;;) {
        ASSIGN_OR_RETURN(size_t n, reader->Read(buf.data(), buf.size()));
        if (n == 0) return Error();
        bytes_read_ += n;
        RETURN_IF_ERROR(c.Err());
      }
    }();
    files_read_++;
    if (err.ok() || c.Err().failed()) return;
    Blame(c, contents, err, problems);
  }

  // Names the contents of an object that does not read back; when each
  // reads on its own, the object's error is the problem.
  void Blame(const Context& c, const std::vector<content::ID>& contents, const Error& object_error,
             std::vector<Problem>& problems) {
    for (const content::ID& cid : contents) {
      velmora::gather::WriteBuffer plain;
      Error err = writer_.Contents().GetContent(c, cid, &plain);
      if (err.ok()) continue;
      auto info = writer_.Contents().ContentInfo(c, cid);
      problems.push_back({ProblemKind::kUnreadableContent, cid.String(),
                          info.ok() ? info->pack_blob_id : "", err});
    }
    if (problems.empty()) {
      problems.push_back({ProblemKind::kUnreadableObject, "", "", object_error});
    }
  }

  const Context& ctx_;
  repo::Writer& writer_;
  const VerifyOptions& options_;
  snapshot::Session& session_;

  IDSet contents_;
  std::atomic<uint64_t> objects_checked_{0}, files_read_{0}, bytes_read_{0};
  std::mutex mu_;
  std::map<std::string, int64_t, std::less<>> pack_lengths_;
  std::map<std::string, Error, std::less<>> pack_errors_;
  std::map<std::string, DamagedObject, std::less<>> damaged_;
  std::set<std::string, std::less<>> unlisted_;
  std::mt19937_64 random_{std::random_device()()};
};

// Reads the format blob and every index blob in use from the storage, past
// the caches, and opens them.
Error CheckStoredBlobs(const Context& ctx, repo::Writer& writer, std::vector<UnreadableBlob>& out) {
  repo::Repository& repo = writer.repository();
  constexpr std::string_view kFormatBlobID = "tavro.repository";
  velmora::gather::WriteBuffer raw;
  Error err = repo.BlobStorage().GetBlob(ctx, kFormatBlobID, 0, -1, &raw);
  RETURN_IF_ERROR(ctx.Err());
  if (err.failed() && err.Is(blob::kBlobNotFound)) {
    out.push_back({std::string(kFormatBlobID),
                   err.Wrap(format::kFormatBlobMissing,
                            "the format blob is missing from the storage (\"tavro repo "
                            "repair-format\" writes this computer's cached copy back)")});
  } else if (err.failed()) {
    out.push_back({std::string(kFormatBlobID), err});
  } else if (auto parsed = format::ParseFormatBlob(raw.ToString()); parsed.failed()) {
    out.push_back({std::string(kFormatBlobID), parsed.error()});
  }

  content::manager::SharedManager& shared = repo.ContentManager();
  ASSIGN_OR_RETURN_WRAP(auto active, shared.index_blobs().ListActiveIndexBlobs(ctx),
                        "unable to list index blobs");
  content::indexblob::Codec codec(shared.storage_ptr(), &repo.Transforms());
  std::mutex mu;
  std::atomic<bool> stop{false};
  velmora::RunParallel(4, active.blobs.size(), stop, [&](size_t i) {
    const std::string& id = active.blobs[i].blob_id;
    auto opened = codec.OpenIndex(ctx, id);
    if (opened.ok() || ctx.Done()) return;
    std::lock_guard lock(mu);
    out.push_back({id, opened.error()});
  });
  std::sort(out.begin(), out.end(),
            [](const UnreadableBlob& a, const UnreadableBlob& b) { return a.blob_id < b.blob_id; });
  return ctx.Err();
}

// The packs that hold live manifest contents and are not in the storage.
Error CheckManifestPacks(const Context& ctx, repo::Writer& writer,
                         std::vector<UnreadableBlob>& out) {
  std::set<std::string> packs;
  content::manager::IterateOptions io;
  io.range = content::index::IDRange::Prefix("m");
  RETURN_IF_ERROR(writer.Contents().IterateContents(ctx, io, [&](const content::Info& info) {
    packs.insert(info.pack_blob_id);
    return Error();
  }));
  for (const std::string& pack : packs) {
    auto m = writer.repository().BlobStorage().GetMetadata(ctx, pack);
    RETURN_IF_ERROR(ctx.Err());
    if (m.ok()) continue;
    out.push_back(
        {pack, m.error().Is(blob::kBlobNotFound)
                   ? m.error().Wrap(StrCat("the pack holding snapshot manifests is missing (\"",
                                           kRecoverIndexCommand,
                                           "\" drops the index entries of packs that are gone)"))
                   : m.error()});
  }
  return Error();
}

// Every snapshot that loads, in listing order; those that do not load go
// to `unreadable` with their own error.
Result<std::vector<snapshot::Manifest>> LoadAll(const Context& ctx, manifest::Manager& manifests,
                                                std::vector<UnreadableSnapshot>& unreadable) {
  ASSIGN_OR_RETURN_WRAP(auto ids, snapshot::ListSnapshotManifests(ctx, manifests, std::nullopt),
                        "unable to list snapshots");
  ASSIGN_OR_RETURN_WRAP(auto loaded, snapshot::LoadSnapshots(ctx, manifests, ids),
                        "unable to load snapshots");
  if (loaded.size() == ids.size()) return loaded;
  std::set<std::string> found;
  for (const snapshot::Manifest& m : loaded) found.insert(m.id);
  for (const std::string& id : ids) {
    if (found.count(id)) continue;
    auto m = snapshot::LoadSnapshot(ctx, manifests, id, manifest::LoadMode::kStrict);
    unreadable.push_back(
        {id, m.failed() ? m.error() : Error::New("the snapshot manifest did not load")});
  }
  return loaded;
}

}  // namespace

std::vector<size_t> VerifyReport::DamagedSnapshots() const {
  std::set<size_t> hit;
  for (const DamagedObject& d : damaged) {
    for (const Place& p : d.places) hit.insert(p.snapshot);
  }
  return {hit.begin(), hit.end()};
}

Result<VerifyReport> VerifySnapshots(const Context& ctx, repo::Writer& writer,
                                     const VerifyOptions& options) {
  ASSIGN_OR_RETURN(auto session, snapshot::Session::ForWriter(ctx, writer));
  VerifyReport report;
  RETURN_IF_ERROR(CheckStoredBlobs(ctx, writer, report.unreadable_blobs));
  RETURN_IF_ERROR_WRAP(CheckManifestPacks(ctx, writer, report.missing_manifest_packs),
                       "unable to check the packs of the snapshot manifests");
  ASSIGN_OR_RETURN(report.snapshots,
                   LoadAll(ctx, session->manifests(), report.unreadable_snapshots));
  Verifier v(ctx, writer, options, *session);
  // Packs are listed after the snapshots: a snapshot is saved only after
  // its packs, so every pack a listed snapshot needs is listed too.
  RETURN_IF_ERROR_WRAP(v.ListPacks(), "unable to list pack blobs");
  RETURN_IF_ERROR(v.CheckAll(report.snapshots, report.unreadable_snapshots));
  if (v.AnyDamage()) RETURN_IF_ERROR(v.Attribute(report.snapshots));
  v.Fill(report);
  ASSIGN_OR_RETURN_WRAP(report.index_damage, FindUnindexedPacks(ctx, writer, kUnindexedPackMinAge),
                        "unable to compare the packs with the index");
  return report;
}

}  // namespace tavro::maintenance
