// A write manager: one writer session's view of the content store. It
// stores contents (deduplicated, compressed, encrypted) in pack buffers,
// uploads full packs, and at a flush uploads the remaining packs and then
// the index blobs that name them, so that no index entry is ever visible
// before its pack is stored.
//
// Thread-safe. One reader-writer lock guards the state; compression,
// encryption and uploads of full packs run outside it. A full pack is
// uploaded in the background, so the writer that filled it goes on
// compressing; at most kMaxBackgroundPackUploads are in flight, which
// bounds the memory held by packs. A flush sets a flag
// that holds back every change until it ends, so it sees a fixed set of
// packs; lookups and reads go on meanwhile.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/context.h"
#include "common/gather.h"
#include "common/result.h"
#include "common/task_group.h"
#include "common/time.h"
#include "tavro/blob/clock.h"
#include "tavro/compression/compressor.h"
#include "tavro/content/index/index.h"
#include "tavro/content/indexblob/manager.h"
#include "tavro/content/info.h"
#include "tavro/content/manager/shared_manager.h"
#include "tavro/content/pack/session.h"

namespace tavro::content::manager {

// Index entries of one flush are split into shards of at most this many.
inline constexpr uint64_t kMaxIndexShardSize = 16000000;
// Pending writes are flushed at the latest this long after the last flush.
inline constexpr std::chrono::minutes kForcedFlushInterval{10};
// A running session rewrites its marker when the last one is older than
// this, so maintenance never takes a long but live session for abandoned.
inline constexpr std::chrono::hours kSessionCheckpointInterval{1};
// A pause this long between operations (a suspended laptop) makes the next
// index flush confirm that every deduplicated content still exists.
inline constexpr std::chrono::hours kSuspendThreshold{4};
// Largest difference allowed between the local clock and the store's.
inline constexpr std::chrono::minutes kMaxClockSkew{5};
// Full packs uploading at once before the writers that fill more wait.
inline constexpr int kMaxBackgroundPackUploads = 2;

struct WriterOptions {
  std::string user_name;
  std::string host_name;
  // Receives the length of every pack and index blob uploaded.
  std::function<void(int64_t)> on_upload;
  blob::DebugLog log;
  // Compares the store's time of a fresh session marker with the local
  // clock.
  bool clock_skew_check = true;
  // Checks the state after every change.
  bool verify_invariants = false;
};

struct IterateOptions {
  index::IDRange range = index::IDRange::All();
  bool include_deleted = false;
  int parallelism = 1;  // callbacks run on this many threads at once
};
using IterateCallback = std::function<Error(const Info&)>;

struct PackContents {
  std::string pack_blob_id;
  std::vector<Info> contents;
};
struct IteratePacksOptions {
  bool include_deleted = false;
};
using IteratePacksCallback = std::function<Error(const PackContents&)>;

struct VerifyOptions {
  index::IDRange range = index::IDRange::All();
  // Share of contents read back and authenticated (0..1); the rest are
  // checked against their pack blob's length only.
  double read_fraction = 0;
  int parallelism = 4;
};

struct WriterStats {
  std::atomic<int64_t> written_contents{0};
  std::atomic<int64_t> written_bytes{0};  // plaintext
  std::atomic<int64_t> deduplicated_contents{0};
  std::atomic<int64_t> deduplicated_bytes{0};
  std::atomic<int64_t> uploaded_packs{0};
  std::atomic<int64_t> uploaded_index_blobs{0};
};

class WriteManager {
 public:
  WriteManager(SharedManager* shared, WriterOptions options);
  ~WriteManager();
  WriteManager(const WriteManager&) = delete;
  WriteManager& operator=(const WriteManager&) = delete;

  // Stores `data` under the identifier its hash gives; data already stored
  // costs one hash and one lookup.
  Result<ID> WriteContent(const Context& ctx, const velmora::gather::Bytes& data,
                          std::string_view prefix, compression::HeaderID compressor);

  // The plaintext of a content into `out` (reset first). A missing
  // content is kContentNotFound, and so is a deleted one unless
  // `include_deleted`: garbage collection must read what a snapshot that
  // raced with an earlier collection still names, to undelete it.
  Error GetContent(const Context& ctx, const ID& id, velmora::gather::WriteBuffer* out,
                   bool include_deleted = false);
  Result<std::string> GetContent(const Context& ctx, const ID& id);

  // The newest entry of a content, deleted ones included.
  Result<Info> ContentInfo(const Context& ctx, const ID& id);
  // Whether this writer or a loaded index blob has any entry for `id`,
  // deletions the watermark hides included (SharedManager::IndexNames).
  Result<bool> IndexNames(const ID& id) const;

  Error DeleteContent(const Context& ctx, const ID& id);
  Error UndeleteContent(const Context& ctx, const ID& id);
  // Stores a content again in a new pack, keeping its deletion state.
  Error RewriteContent(const Context& ctx, const ID& id);
  // As RewriteContent, from `stored`: the packed bytes of `info` as the
  // caller read them from its pack, so that moving a pack's contents costs
  // one read of the pack. The bytes are authenticated first; as a content's
  // sealing depends on its identifier alone, they move as they are unless
  // error correction wraps them (a repaired shard must not be copied
  // damaged), in which case they are decoded and sealed again. Bytes that
  // fail authentication are kInvalidChecksum, naming content and pack.
  Error RewriteStoredContent(const Context& ctx, const Info& info, std::string_view stored);

  // Uploads every pack, then the index blobs naming them.
  Error Flush(const Context& ctx);
  // Waits until every full pack handed to the background is stored or has
  // failed (a failed one is retried by the next write or flush).
  Error WaitForPackUploads(const Context& ctx);

  Error IterateContents(const Context& ctx, const IterateOptions& options,
                        const IterateCallback& callback);
  Error IteratePacks(const Context& ctx, const IteratePacksOptions& options,
                     const IteratePacksCallback& callback);
  // Pack blobs under `prefixes` (empty: "p" and "q") that no index entry
  // names; `callback` is called from one thread at a time.
  Error IterateUnreferencedPacks(const Context& ctx, std::vector<std::string> prefixes,
                                 int parallelism, const blob::ListCallback& callback);
  Result<std::map<std::string, pack::SessionInfo>> ListActiveSessions(const Context& ctx);

  // Fetches the given contents into the caches, whole packs when enough of
  // a pack is wanted; returns the identifiers found. Hints: "" or "default",
  // "contents", "blobs", "none".
  Result<std::vector<ID>> PrefetchContents(const Context& ctx, const std::vector<ID>& ids,
                                           std::string_view hint);
  Error VerifyContents(const Context& ctx, const VerifyOptions& options);
  // The entries of a pack's local index; with `commit` they go into the
  // next index flush.
  Result<std::vector<Info>> RecoverIndexFromPackBlob(const Context& ctx,
                                                     std::string_view pack_blob_id, int64_t length,
                                                     bool commit);
  // Puts recovered entries (of packs that are stored) into the next index
  // flush as they are, times included.
  Error CommitRecoveredEntries(const Context& ctx, const std::vector<Info>& entries);

  void DisableIndexFlush();
  void EnableIndexFlush();
  // Lookups stop reloading the committed set on their own.
  void DisableIndexRefresh() { auto_refresh_ = false; }
  Error Refresh(const Context& ctx);
  Error CompactIndexes(const Context& ctx, const indexblob::CompactOptions& options);
  // Changes whenever a content is added or deleted here or the committed
  // set changes.
  uint64_t Revision() const { return revision_.load() + shared_->Revision(); }

  const WriterStats& stats() const { return stats_; }

 private:
  struct Pack;
  struct Session {
    std::string id;
    Time start_time;
    Time checkpoint_time;
    std::vector<std::string> marker_ids;  // the newest last
  };
  // The winning entry of a content and where it was found.
  struct Found {
    Info info;
    std::shared_ptr<Pack> in_memory;  // the pack holding its bytes, not yet stored
    bool committed = false;           // the winner came from the committed set
  };

  using Lock = std::unique_lock<std::shared_mutex>;

  // REQUIRES: mu_ held (shared or exclusive) for the functions named Locked
  // and for these two.
  Result<std::optional<Found>> Lookup(const ID& id) const;
  std::shared_ptr<Pack> PackInMemory(std::string_view pack_id) const;
  Result<std::string> InMemoryBytes(const Found& found) const;

  Error MaybeRefresh(const Context& ctx);
  void NoteActivity();
  void NoteDeduplicated(const ID& id);

  // Compresses, encrypts and appends to the pending pack of the content's
  // prefix. `previous` is the entry the new one supersedes.
  Result<ID> AddToPack(const Context& ctx, const ID& id, const velmora::gather::Bytes& plaintext,
                       compression::HeaderID compressor, bool deleted, std::optional<Info> previous,
                       bool only_if_absent);
  // Adds a sealed content to the pending pack of its prefix: `entry`
  // describes it (identifier, lengths, compression, format version,
  // deletion) and `write` appends its bytes to the pack, under the lock.
  // Stamped later than `previous` and the current winner.
  Result<ID> AddSealed(const Context& ctx, const format::MutableParameters& params, Info entry,
                       const std::function<void(velmora::gather::WriteBuffer&)>& write,
                       std::optional<Info> previous, bool only_if_absent);
  Error StoreAgain(const Context& ctx, const ID& id, bool undelete);
  Result<std::shared_ptr<Pack>> PendingPackLocked(const Context& ctx, std::string_view prefix);
  void MoveToWritingLocked(const std::shared_ptr<Pack>& pack);
  // Moves the pending bytes of `pack` to its spool, if it has one, once
  // they are enough for one write.
  void SpoolLocked(Pack& pack);
  Error EnsureSessionLocked(const Context& ctx);
  Error WriteMarkerLocked(const Context& ctx);
  int64_t NextTimestamp(const std::optional<Info>& previous) const;

  // Uploads a pack that is on the writing list and completes it.
  Error WritePack(const Context& ctx, const std::shared_ptr<Pack>& pack);
  // Starts WritePack on a background task; `lock` is released.
  void StartPackUpload(const Context& ctx, const std::shared_ptr<Pack>& pack, Lock& lock);
  Error RetryFailedPacksIfAny(const Context& ctx);
  // Moves every failed pack back to writing and uploads it; `lock` is
  // released meanwhile.
  Error RetryFailedPacks(const Context& ctx, Lock& lock);
  Error FlushIndexes(const Context& ctx, Lock& lock);
  Error CheckSessionAlive(const Context& ctx, const Session& session);
  Error CheckDeduplicated(const Context& ctx, const std::vector<ID>& ids);
  Error WaitNotFlushing(const Context& ctx, Lock& lock);
  void CheckInvariantsLocked() const;
  void Log(std::string_view line) const;

  // This writer's entries in `range` not yet in an index blob, the winner
  // of each.
  std::map<ID, Info> UncommittedEntriesLocked(const index::IDRange& range) const;

  SharedManager* const shared_;
  const WriterOptions options_;
  const bool skew_check_;
  const bool verify_invariants_;
  WriterStats stats_;
  std::atomic<bool> auto_refresh_{true};
  std::atomic<uint64_t> revision_{0};

  mutable std::shared_mutex mu_;
  std::condition_variable_any changed_;
  std::map<std::string, std::shared_ptr<Pack>, std::less<>> pending_;  // by pack prefix
  std::map<std::string, std::shared_ptr<Pack>, std::less<>> writing_;  // by pack id
  std::map<std::string, std::shared_ptr<Pack>, std::less<>> failed_;   // by pack id
  std::atomic<bool> any_failed_{false};                                // failed_ is not empty
  std::unordered_map<ID, Info> written_;  // entries of stored packs not yet indexed
  std::optional<Session> session_;
  Time next_forced_flush_;
  bool flushing_ = false;
  int index_flush_disabled_ = 0;
  int background_uploads_ = 0;

  // Contents deduplicated against the committed set since the last index
  // flush, and whether a long pause calls for checking them again.
  std::mutex dedup_mu_;
  std::unordered_set<ID> deduplicated_;
  bool recheck_deduplicated_ = false;
  Time last_activity_;

  // Last, so that it is destroyed first: the destructor waits for the
  // uploads, which use everything above.
  velmora::TaskGroup uploads_;
};

}  // namespace tavro::content::manager
