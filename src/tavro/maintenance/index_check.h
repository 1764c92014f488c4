// Finding index damage from the packs themselves. A pack is stored before
// the index blobs that name its contents, and a session deletes its marker
// only after those index blobs are stored; every pack also ends with its
// own (local) index. So a pack that no index entry names, whose session
// left no marker and whose local index names contents no index blob names
// was indexed once: an index blob naming it is lost. Its contents are still
// there, and RecoverIndex commits them again.
//
// Maintenance must never delete such a pack: a snapshot whose manifest the
// lost index blob named is still recoverable.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "common/context.h"
#include "common/result.h"
#include "tavro/blob/storage.h"

namespace tavro::repo {
class Writer;
}

namespace tavro::maintenance {

using velmora::Context;
using velmora::Error;
using velmora::Result;

inline constexpr velmora::ErrorKind kIndexDamaged{"the index is damaged"};
// What a user runs to rebuild the lost index blobs from the packs.
inline constexpr std::string_view kRecoverIndexCommand = "tavro repo recover-index";
// Unreferenced packs younger than this may belong to an index blob that a
// store lists late; verification leaves them out.
inline constexpr std::chrono::minutes kUnindexedPackMinAge{10};

struct UnindexedPack {
  std::string blob_id;
  int64_t length = 0;
  size_t unindexed_contents = 0;  // entries of its local index no index blob names
  bool holds_manifests = false;   // snapshot manifests or other "m" contents among them
  Error error;                    // its local index did not read: it may hold anything
};

struct IndexDamage {
  std::vector<UnindexedPack> packs;  // sorted by identifier
  size_t recent_packs = 0;           // unreferenced and younger than the age asked for
  bool ok() const { return packs.empty(); }
};

// "N packs hold contents no index names; the index is damaged (run ...)".
Error IndexDamageError(const IndexDamage& damage);

struct PackCheck {
  // Named by the index after all: committed by another client since the
  // caller's view was loaded. Never garbage.
  std::vector<std::string> referenced;
  // Holding contents no index blob names, or whose local index does not
  // read.
  std::vector<UnindexedPack> unindexed;
};

// Reloads the index and checks the local indexes of `candidates` (pack
// blobs no index entry named, of sessions that left no marker) against it.
// A pack deleted meanwhile is in neither list.
Result<PackCheck> CheckLocalIndexes(const Context& ctx, repo::Writer& writer,
                                    const std::vector<blob::Metadata>& candidates,
                                    int parallelism = 8);

// Lists the pack blobs, then the session markers, then reloads the index
// (in this order, so that a session that commits meanwhile is seen either
// with its marker or in the index), and checks the local indexes of the
// unreferenced packs at least `min_age` old.
Result<IndexDamage> FindUnindexedPacks(const Context& ctx, repo::Writer& writer,
                                       std::chrono::nanoseconds min_age);

struct RecoverIndexStats {
  size_t packs_listed = 0;
  size_t packs_recovered = 0;  // packs whose contents went into the index again
  size_t contents_recovered = 0;
  std::vector<UnindexedPack> unreadable;  // packs whose local index did not read
  std::vector<std::string> packs_gone;    // metadata packs the index named, confirmed gone
  size_t entries_dropped = 0;             // their entries, now marked deleted
};

// Commits again, from the local indexes of the packs no index entry names,
// every content that no index blob names; the entries keep their times.
// Then marks deleted the entries of metadata packs that the index names and
// the store confirms are gone. Stored when the writer flushes.
Result<RecoverIndexStats> RecoverIndex(const Context& ctx, repo::Writer& writer);

}  // namespace tavro::maintenance
