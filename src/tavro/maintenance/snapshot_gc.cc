/*
 * Runs one mark-and-sweep over a repository's contents. MarkInUse lists and strictly loads every
 * snapshot manifest, walks each snapshot's tree, and records in an IDSet every content its objects
 * use. CollectGarbage then iterates all index entries in parallel, deleted ones included, and
 * sorts each into system, in use, too recent or unreferenced. Only after the sweep finishes are
 * in-use deleted contents undeleted and, when gc_delete is set, unreferenced ones marked deleted;
 * the writer is flushed at the end.
 */
#include "tavro/maintenance/snapshot_gc.h"

#include <mutex>

#include "common/bytes_text.h"
#include "common/strings.h"
#include "tavro/blob/errors.h"
#include "tavro/maintenance/diagnostic_log.h"
#include "tavro/maintenance/id_set.h"
#include "tavro/maintenance/index_check.h"
#include "tavro/maintenance/tree_walker.h"
#include "tavro/repo/repository.h"
#include "tavro/snapshot/snapshots.h"

namespace tavro::maintenance {

using snapshot::snapshotfs::EntryPtr;
using velmora::BytesToString;
using velmora::Error;
using velmora::StrCat;

namespace {

// The sweep callback runs on this many threads at once, so the shared lists below are guarded by a
// mutex.
constexpr int kSweepParallelism = 8;

// Puts the text of every content behind every object of every snapshot
// into `in_use`.
Error MarkInUse(const Context& ctx, repo::Writer& writer, IDSet& in_use) {
  ASSIGN_OR_RETURN(auto session, snapshot::Session::ForWriter(ctx, writer));
  manifest::Manager& manifests = session->manifests();
  auto listed = snapshot::ListSnapshotManifests(ctx, manifests, std::nullopt, {},
                                                manifest::LoadMode::kStrict);
  // A missing pack is reported with a recovery hint instead of the plain listing error.
  if (listed.failed() && listed.error().Is(blob::kBlobNotFound)) {
    // Collecting on the manifests that still read would take the contents
    // of the others for garbage.
    return listed.error()
        .Wrap(StrCat("a pack holding snapshot manifests is missing (\"", kRecoverIndexCommand,
                     "\" drops the index entries of packs that are gone)"))
        .Wrap("unable to list snapshot manifest IDs");
  }
  ASSIGN_OR_RETURN_WRAP(auto ids, std::move(listed), "unable to list snapshot manifest IDs");
  ASSIGN_OR_RETURN_WRAP(auto snapshots,
                        snapshot::LoadSnapshots(ctx, manifests, ids, manifest::LoadMode::kStrict),
                        "unable to load manifest IDs");
  // Every listed manifest must load; otherwise a snapshot missing from the mark would let its
  // contents be deleted.
  if (snapshots.size() != ids.size()) {
    return Error::New(
        StrCat("unable to load manifest IDs: loaded ", snapshots.size(), " of ", ids.size()));
  }
  // A snapshot saved while an earlier collection ran may name contents it
  // marked deleted, folder listings among them: the session's objects read
  // those too, so the walk finds them in use and they are undeleted.
  object::ObjectManager& objects = session->objects();
  TreeWalkerOptions wo;
  // Verifying each entry's object yields the contents it uses. Any failure stops the walk, and
  // with it the whole collection.
  wo.entry_callback = [&](const Context& c, const EntryPtr& entry, const std::string&) -> Error {
    auto contents = objects.VerifyObject(c, entry->object_id());
    if (contents.failed()) {
      return contents.error().Wrap(StrCat("error verifying ", entry->object_id().String()));
    }
    for (const content::ID& id : *contents) in_use.Put(id);
    return Error();
  };
  ASSIGN_OR_RETURN_WRAP(auto walker, TreeWalker::New(ctx, wo), "unable to create tree walker");
  Diagnostic(writer, "Looking for active contents...");
  for (const snapshot::Manifest& m : snapshots) {
    ASSIGN_OR_RETURN_WRAP(EntryPtr root, snapshot::snapshotfs::SnapshotRoot(objects, m),
                          StrCat("unable to get snapshot root of snapshot ", m.id));
    // Paths start with the snapshot, so an error names the one at fault.
    RETURN_IF_ERROR_WRAP(walker->Process(ctx, root, StrCat("snapshot ", m.id)),
                         "error processing snapshot root");
  }
  walker->Close();
  return Error();
}

}  // namespace

Result<SnapshotGCStats> CollectGarbage(const Context& ctx, repo::Writer& writer, bool gc_delete,
                                       const SafetyParameters& safety, Time start_time) {
  IDSet in_use;
  // A failed mark returns here, before the index is touched.
  RETURN_IF_ERROR_WRAP(MarkInUse(ctx, writer, in_use), "unable to find in-use content ID");

  // The sweep first decides about every entry and only then deletes, so an
  // index that cannot be read to the end deletes nothing.
  Diagnostic(writer, "Looking for unreferenced contents...");
  content::manager::WriteManager& contents = writer.Contents();
  CountAndSize unreferenced, recent, used, system, recovered;
  std::mutex mu;
  std::vector<content::Info> to_undelete, to_delete;
  content::manager::IterateOptions io;
  // Deleted entries are included so that referenced ones can be found and undeleted.
  io.include_deleted = true;
  io.parallelism = kSweepParallelism;
  Error err = contents.IterateContents(ctx, io, [&](const content::Info& info) -> Error {
    // Contents with the 'm' prefix are counted as system contents and are never deleted or
    // undeleted here.
    if (info.content_id.PrefixByte() == 'm') {
      system.Add(info.packed_length);
      return Error();
    }
    if (in_use.Contains(info.content_id)) {
      // A referenced content that is still marked deleted is queued for undeletion.
      if (info.deleted) {
        std::lock_guard lock(mu);
        to_undelete.push_back(info);
      }
      used.Add(info.packed_length);
      return Error();
    }
    // Example: with the full 24 h minimum, content written at T and a start time of T+23 h counts
    // as recent; at T+25 h it is queued for deletion.
    if (start_time - Time::FromUnixSeconds(info.timestamp_seconds) <
        safety.min_content_age_subject_to_gc) {
      recent.Add(info.packed_length);
      return Error();
    }
    unreferenced.Add(info.packed_length);
    std::lock_guard lock(mu);
    to_delete.push_back(info);
    return Error();
  });
  if (err.failed()) return err.Wrap("error iterating contents");

  SnapshotGCStats s;
  // Undeletion happens whether or not gc_delete is set.
  for (const content::Info& info : to_undelete) {
    RETURN_IF_ERROR_WRAP(
        contents.UndeleteContent(ctx, info.content_id),
        StrCat("Could not undelete referenced content: ", info.content_id.String()));
    s.recovered_content_count++;
    s.recovered_content_size += info.packed_length;
  }
  if (gc_delete) {
    uint64_t n = 0, bytes = 0;
    for (const content::Info& info : to_delete) {
      // Entries already deleted stay as they are.
      if (!info.deleted) {
        RETURN_IF_ERROR_WRAP(contents.DeleteContent(ctx, info.content_id),
                             "error deleting content");
      }
      s.deleted_content_count++;
      s.deleted_content_size += info.packed_length;
      bytes += info.packed_length;
      // Example: 250000 deletions flush twice here, at 100000 and at 200000, and the final flush
      // writes the rest.
      if (++n % kGCFlushEvery == 0) {
        Diagnostic(writer,
                   StrCat("found unused contents so far: ", n, " (", BytesToString(bytes), ")"));
        RETURN_IF_ERROR_WRAP(contents.Flush(ctx), "flush error");
      }
    }
  }
  s.unreferenced_content_count = unreferenced.count;
  s.unreferenced_content_size = unreferenced.size;
  s.unreferenced_recent_content_count = recent.count;
  s.unreferenced_recent_content_size = recent.size;
  s.in_use_content_count = used.count;
  s.in_use_content_size = used.size;
  s.in_use_system_content_count = system.count;
  s.in_use_system_content_size = system.size;

  // Puts the count where the template has its '#': "found # unused contents" with a count of 3
  // gives "GC found 3 unused contents (" followed by the size.
  auto line = [](std::string_view what, uint64_t count, uint64_t size) {
    return StrCat("GC ", what.substr(0, what.find('#')), count, what.substr(what.find('#') + 1),
                  " (", BytesToString(size), ")");
  };
  Diagnostic(writer, line("found # unused contents", s.unreferenced_content_count,
                          s.unreferenced_content_size));
  Diagnostic(writer, line("found # unused contents that are too recent to delete",
                          s.unreferenced_recent_content_count, s.unreferenced_recent_content_size));
  Diagnostic(writer,
             line("found # in-use contents", s.in_use_content_count, s.in_use_content_size));
  Diagnostic(writer, line("found # in-use system-contents", s.in_use_system_content_count,
                          s.in_use_system_content_size));
  Diagnostic(writer,
             line("undeleted # contents", s.recovered_content_count, s.recovered_content_size));

  // This flush also writes the undeletions, so they persist even when the check below fails the
  // run.
  RETURN_IF_ERROR_WRAP(contents.Flush(ctx), "flush error");
  // Without gc_delete, any unreferenced content makes the run fail, and its statistics are not
  // returned.
  if (!gc_delete && s.unreferenced_content_count > 0) {
    return Error::New("Not deleting because 'gcDelete' was not set");
  }
  return s;
}

}  // namespace tavro::maintenance
