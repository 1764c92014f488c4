// The epoch manager: makes the set of index blobs that forms a repository's
// committed contents well defined while many clients write, compact and
// clean up at once over a store without transactions that may list late.
//
// Time is divided into numbered epochs; "xe<N>" markers start them. Index
// flushes write "xn<N>_" blobs into the current write epoch; an epoch at
// least two behind the write epoch is compacted into one "xs<N>_" set, and
// runs of compacted epochs into "xr<N>_<M>_" range checkpoints. Superseded
// blobs are deleted only a safety margin after what replaced them was
// written. Names and sets are those of indexblob/names.h.
//
// Thread-safety: every method may be called from many threads; the
// committed state is replaced whole under a mutex and never held locked
// across storage calls.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/context.h"
#include "common/result.h"
#include "common/time.h"
#include "tavro/blob/clock.h"
#include "tavro/blob/storage.h"
#include "tavro/content/indexblob/manager.h"
#include "tavro/format/repository_config.h"

namespace tavro::epoch {

using velmora::Context;
using velmora::Error;
using velmora::Result;
using velmora::Time;
using Blobs = std::vector<blob::Metadata>;

// One complete range checkpoint set.
struct RangeSet {
  int64_t min_epoch = 0;
  int64_t max_epoch = 0;
  Blobs blobs;
};

// The manager's view of the storage, valid until valid_until.
struct Snapshot {
  int64_t write_epoch = 0;
  // Complete "xn" sets of write_epoch - 1 .. write_epoch + 1.
  std::map<int64_t, Blobs> uncompacted_epoch_sets;
  // The longest chain of consecutive checkpoints starting at epoch 0.
  std::vector<RangeSet> longest_range_checkpoint_sets;
  // Epoch -> its first complete "xs" set.
  std::map<int64_t, Blobs> single_epoch_compaction_sets;
  std::map<int64_t, Time> epoch_start_time;
  Time deletion_watermark;
  Time valid_until;
  Blobs epoch_marker_blobs;
  Blobs deletion_watermark_blobs;
};

struct Options {
  format::EpochParameters params;
  // The wall clock that validity is measured against. Empty: Time::Now.
  std::function<Time()> now;
  // Sleeps between refresh attempts. Null: the real clock.
  blob::Clock* sleeper = nullptr;
  // A failing refresh is tried this many times at most (waits from 100 ms,
  // growing 1.5 times, at most 15 s each), so a revoked device or a dead
  // store ends maintenance with an error instead of holding it forever.
  int max_refresh_attempts = 10;
  // Writes restarted because the state expired, and set computations
  // redone for the same reason, at most this many times.
  int max_slow_retries = 5;
};

class Manager {
 public:
  // `codec` reads, merges and writes the index blobs being compacted.
  Manager(content::indexblob::Codec codec, Options options);

  // A state valid for at least `margin` beyond now, refreshed when needed.
  Result<std::shared_ptr<const Snapshot>> Current(const Context& ctx,
                                                  std::chrono::nanoseconds margin = {});
  // Reloads the state now.
  Error Refresh(const Context& ctx);
  // Forces a reload on the next use.
  void Invalidate();

  // The blobs that hold every committed entry up to `max_epoch`.
  Result<Blobs> GetCompleteIndexSet(const Context& ctx, int64_t max_epoch);
  // GetCompleteIndexSet(write epoch + 1) and the deletion watermark.
  Result<content::indexblob::ActiveIndexBlobs> ActiveIndexBlobs(const Context& ctx);

  // Sealed shards of one flush, each named "<digest>-<session>-c<K>".
  struct SealedShard {
    std::string name;
    std::string data;
  };
  // Writes the shards into the write epoch as "xn<N>_<name>"; restarts when
  // the state expires mid-write and undoes the write when the epoch has
  // meanwhile advanced twice (kSlowIndexWrite).
  Result<Blobs> WriteIndex(const Context& ctx, const std::vector<SealedShard>& shards);

  // Maintenance steps; each does nothing when it is not due.
  Error MaybeAdvanceWriteEpoch(const Context& ctx);
  Error MaybeCompactSingleEpoch(const Context& ctx);
  Error MaybeGenerateRangeCheckpoint(const Context& ctx);
  Error CleanupSupersededIndexes(const Context& ctx);
  Error CleanupMarkers(const Context& ctx);
  // Moves the deletion watermark to `t`; earlier than the current one: no-op.
  Error AdvanceDeletionWatermark(const Context& ctx, Time t);

 private:
  Time Now() const { return options_.now ? options_.now() : Time::Now(); }
  Result<std::shared_ptr<const Snapshot>> Load(const Context& ctx);
  Result<std::shared_ptr<const Snapshot>> LoadOnce(const Context& ctx);
  Result<Blobs> ListUncompacted(const Context& ctx, int64_t epoch);
  Result<Blobs> IndexSetOfEpochs(const Context& ctx, const Snapshot& s, int64_t from, int64_t to);
  Error DeleteAll(const Context& ctx, const Blobs& blobs);
  // The cut-off before which superseded blobs may go, or zero when there is
  // no recent write to measure from.
  static Time CleanupCutoff(const Snapshot& s, std::chrono::nanoseconds margin);

  content::indexblob::Codec codec_;
  Options options_;

  std::mutex mu_;
  std::shared_ptr<const Snapshot> state_;
};

// The index blob manager of repositories with epochs.
class IndexBlobManager final : public content::indexblob::Manager {
 public:
  IndexBlobManager(content::indexblob::Codec codec, Options options)
      : codec_(codec), epochs_(std::move(codec), std::move(options)) {}

  Result<Blobs> WriteIndexBlobs(const Context& ctx,
                                const std::vector<velmora::gather::Bytes>& shards,
                                std::string_view session_id) override;
  Result<content::indexblob::ActiveIndexBlobs> ListActiveIndexBlobs(const Context& ctx) override;
  // Only drop_deleted_before applies: it advances the deletion watermark.
  Error Compact(const Context& ctx, const content::indexblob::CompactOptions& options) override;
  void Invalidate() override { epochs_.Invalidate(); }

  epoch::Manager& EpochManager() { return epochs_; }

 private:
  content::indexblob::Codec codec_;
  epoch::Manager epochs_;
};

}  // namespace tavro::epoch
