// Checking that the snapshots of a repository read back: every content that
// some snapshot reaches has an index entry whose pack blob is in the
// storage, and a chosen share of the files is read back in full, which
// authenticates every content read. What is damaged is named with the
// snapshots and paths that reach it, so that a user knows which backups to
// make again.
//
// Every distinct object is checked once, however many snapshots share it.
// Only when something is damaged is every snapshot walked again on its own,
// to find all the snapshots and paths that reach the damage.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/context.h"
#include "common/result.h"
#include "tavro/maintenance/index_check.h"
#include "tavro/snapshot/manifest.h"

namespace tavro::repo {
class Writer;
}

namespace tavro::maintenance {

using velmora::Context;
using velmora::Error;
using velmora::Result;

struct VerifyOptions {
  // Share of files, in percent from 0 to 100 and drawn per file, that is
  // read back in full. Folder listings are always read.
  double files_percent = 0;
  int parallelism = 0;  // tree walker's; 0: its default
};

enum class ProblemKind {
  kMissingIndexEntry,  // a content behind the object has no index entry
  kDeletedContent,     // a content is marked deleted, so reads fail
  kMissingPack,        // the pack blob holding a content is not in the storage
  kUnreadableContent,  // a content's bytes do not read back (damaged, truncated)
  kUnreadableObject,   // the object does not read back, no one content to blame
};

struct Problem {
  ProblemKind kind;
  std::string content_id;    // the content at fault, when known
  std::string pack_blob_id;  // its pack, when known
  Error error;               // what failed, when something did
};

// Where a snapshot reaches a damaged object.
struct Place {
  size_t snapshot;   // index into VerifyReport::snapshots
  std::string path;  // "/" for the snapshot's root
  auto operator<=>(const Place&) const = default;
};

struct DamagedObject {
  std::string object_id;
  bool directory = false;
  std::vector<Problem> problems;
  std::vector<Place> places;  // sorted
};

// A blob of the repository's own that does not read back from the storage
// itself (the format blob, an index blob): a client that still has it
// cached works on, while a new one cannot.
struct UnreadableBlob {
  std::string blob_id;
  Error error;
};

// A snapshot manifest that does not load, or has no root.
struct UnreadableSnapshot {
  std::string manifest_id;
  Error error;
};

struct VerifyReport {
  std::vector<snapshot::Manifest> snapshots;  // every snapshot checked, oldest first per source
  std::vector<UnreadableSnapshot> unreadable_snapshots;
  std::vector<DamagedObject> damaged;  // in the order of their first place
  // Packs whose contents no index blob names: snapshots may be missing
  // from `snapshots` because of it.
  IndexDamage index_damage;
  std::vector<UnreadableBlob> unreadable_blobs;
  // Packs holding manifest contents that are gone: the snapshots whose
  // manifests they held are missing from `snapshots`.
  std::vector<UnreadableBlob> missing_manifest_packs;
  uint64_t objects_checked = 0;
  uint64_t contents_checked = 0;
  uint64_t files_read = 0;
  uint64_t bytes_read = 0;

  bool ok() const {
    return damaged.empty() && unreadable_snapshots.empty() && index_damage.ok() &&
           unreadable_blobs.empty() && missing_manifest_packs.empty();
  }
  // Indexes into `snapshots` of those that reach damage, in order.
  std::vector<size_t> DamagedSnapshots() const;
};

// Checks every snapshot of the repository; damage is reported, not
// returned as an error. Fails only when the check itself cannot go on
// (listing snapshots or pack blobs, cancellation).
Result<VerifyReport> VerifySnapshots(const Context& ctx, repo::Writer& writer,
                                     const VerifyOptions& options);

}  // namespace tavro::maintenance
