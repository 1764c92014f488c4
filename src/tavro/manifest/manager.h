// The manifest store: small labelled JSON records (snapshots, policies, the
// maintenance parameters) kept in contents with prefix "m".
//
// New, changed and deleted manifests wait in memory until Flush writes them
// together as one content; the repository writer flushes them before its
// contents (ForWriter). Readers merge every "m" content into one committed
// view, reloaded whenever the content manager's revision changes, and a
// writable store compacts the contents into one when there are too many.
//
// Merging keeps, per ID, the entry that supersedes the others (entry.h):
// the later one, a deletion marker at equal times. Deletion markers are
// dated after their target even when the target's clock ran ahead, and
// compaction keeps them for kDeletionMarkerRetention, so that a compactor
// that never saw a deletion cannot bring the manifest back.
//
// Thread-safe. Locks: the pending lock, then the committed lock, by every
// operation that takes both (reads too), so a flush moving entries from
// pending to committed is never seen halfway.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.h"
#include "common/json_fwd.h"
#include "common/result.h"
#include "common/time.h"
#include "tavro/content/id.h"
#include "tavro/manifest/entry.h"

namespace tavro::content::manager {
class WriteManager;
}
namespace tavro::repo {
class Repository;
class Writer;
}  // namespace tavro::repo

namespace tavro::manifest {

using velmora::Context;

inline constexpr int kDefaultAutoCompactionThreshold = 16;
inline constexpr int kLoadParallelism = 8;
// How long compaction keeps a deletion marker. Long beyond any view a
// client could compact from without having reloaded.
inline constexpr std::chrono::hours kDeletionMarkerRetention{24 * 30};

// What queries return.
struct EntryMetadata {
  std::string id;
  int64_t length = 0;  // of the payload's JSON text
  Labels labels;
  Time mod_time;
};

// JSON keys: id, length, labels, mtime.
velmora::Json ToJson(const EntryMetadata& m);

// How reads treat manifest contents that fail to load.
enum class LoadMode {
  // Skip and log them when Options::ignore_malformed is on, else fail:
  // listings for people.
  kOrdinary,
  // Fail whatever the options say: garbage collection must never take the
  // manifests of a content it could not read for absent.
  kStrict,
};

struct Options {
  std::function<Time()> clock;        // empty: the wall clock
  int auto_compaction_threshold = 0;  // 0: kDefaultAutoCompactionThreshold
  // Whether Put, Delete, Flush and compaction are allowed.
  bool writable = true;
  std::function<void(std::string_view)> log;  // warnings and debug lines
  // Unset: the repository's switch under ForWriter (off when constructed
  // directly).
  std::optional<bool> ignore_malformed;
  // Logs the store's work. Unset: as ignore_malformed.
  std::optional<bool> debug;
};

class Manager {
 public:
  Manager(content::manager::WriteManager* contents, Options options);
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // A store over `writer`'s contents whose pending manifests the writer
  // flushes before its contents. Not writable when the repository was
  // opened read-only. Must not be used after the writer is closed.
  static std::shared_ptr<Manager> ForWriter(repo::Writer& writer, Options options = {});

  // Stores a new manifest; "'type' label is required", "marshal error",
  // "can't initialize randomness". Nothing is written before Flush.
  Result<std::string> Put(const Context& ctx, const Labels& labels, const velmora::Json& payload);
  // The payload (into `out` unless null) and metadata; missing or deleted:
  // kNotFound "manifest <id> not found".
  Result<EntryMetadata> Get(const Context& ctx, std::string_view id, velmora::Json* out,
                            LoadMode mode = LoadMode::kOrdinary);
  Result<EntryMetadata> GetMetadata(const Context& ctx, std::string_view id,
                                    LoadMode mode = LoadMode::kOrdinary) {
    return Get(ctx, id, nullptr, mode);
  }
  // Manifests whose labels include every pair of `labels`, oldest first
  // (equal times by ID).
  Result<std::vector<EntryMetadata>> Find(const Context& ctx, const Labels& labels,
                                          LoadMode mode = LoadMode::kOrdinary);
  // Marks a manifest deleted; an unknown ID is no error and writes nothing.
  Error Delete(const Context& ctx, std::string_view id);
  // Deletes every manifest matching `labels` ("unable to load manifests",
  // "unable to delete previous manifest") and puts the new one, dated after
  // each of them.
  Result<std::string> Replace(const Context& ctx, const Labels& labels,
                              const velmora::Json& payload);
  // Writes the pending entries as one manifest content.
  Error Flush(const Context& ctx);
  // Rewrites the committed view into one content and deletes the others.
  Error Compact(const Context& ctx);

  // The number of manifest contents of the committed view, after loading.
  Result<size_t> ContentCount(const Context& ctx);

 private:
  struct Committed {
    std::map<std::string, Entry, std::less<>> entries;  // deletion markers included
    std::set<content::ID> contents;
    std::optional<uint64_t> revision;
    Error skipped;  // why contents were left out of this view, if any
  };

  Time Now() const;
  void Log(std::string_view line) const;
  // REQUIRES: committed_mu_ held.
  Error LoadLocked(const Context& ctx, LoadMode mode);
  Result<Committed> LoadContents(const Context& ctx, LoadMode mode);
  Error AutoCompactLocked(const Context& ctx);
  Error CompactLocked(const Context& ctx);
  Result<content::ID> WriteEntriesLocked(const Context& ctx,
                                         const std::vector<const Entry*>& entries);
  // The live entry of `id`, pending first. REQUIRES: both locks held.
  const Entry* LookupLocked(std::string_view id) const;
  Result<std::string> NewID() const;
  Result<std::string> PutLocked(const Labels& labels, const velmora::Json& payload, Time modified);
  Error DeleteLocked(const Entry& target);

  content::manager::WriteManager* const contents_;
  const Options options_;
  const bool ignore_malformed_;
  std::string debug_tag_;  // empty unless debugging

  std::mutex pending_mu_;
  std::map<std::string, Entry, std::less<>> pending_;

  std::mutex committed_mu_;
  Committed committed_;
};

// Walks `list` and returns the ID of the latest manifest: the greatest
// modification time, and of equal times the greatest ID, whatever the
// order of the list; "" for an empty list.
std::string PickLatestID(const std::vector<EntryMetadata>& list);

}  // namespace tavro::manifest
