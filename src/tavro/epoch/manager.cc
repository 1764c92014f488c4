/*
 * Keeps the epoch-based index of a repository consistent across clients that share a blob store.
 * Manager caches a Snapshot, read from epoch markers, deletion watermarks, range checkpoints,
 * single-epoch compactions and the uncompacted blobs of recent epochs, which stays usable until
 * `valid_until`. Current reloads it with retries once it expires, and every method that writes to
 * the store calls Invalidate so the next read sees the change. Writers put shards into the current
 * write epoch and undo them if the epoch advanced twice meanwhile. Maintenance runs in stages:
 * advance the epoch, compact epochs at least two behind it, join compactions into range
 * checkpoints, then delete superseded blobs and markers after a safety margin. Readers build the
 * complete set from the range chain, the compactions and the uncompacted blobs.
 */
#include "tavro/epoch/manager.h"

#include <algorithm>
#include <set>

#include "common/task_group.h"
#include "tavro/blob/errors.h"
#include "tavro/blob/helpers.h"
#include "tavro/content/indexblob/names.h"
#include "tavro/epoch/errors.h"

namespace tavro::epoch {

namespace ib = content::indexblob;
using std::chrono::nanoseconds;

namespace {

// Failures that another attempt cannot mend.
bool Permanent(const Error& err) {
  // Load stops retrying at the first failure of these kinds and reports it at once.
  return err.IsAny({&kNotEnabled, &blob::kAccessDenied, &blob::kInvalidCredentials,
                    &velmora::kCanceled, &velmora::kDeadlineExceeded});
}

std::string Stamp(Time t) { return t.Rfc3339Utc(); }

std::vector<std::string> Names(const Blobs& blobs) {
  std::vector<std::string> ids;
  for (const auto& m : blobs) ids.push_back(m.blob_id);
  return ids;
}

// The chain of consecutive ranges from `start` reaching the furthest epoch.
std::vector<RangeSet> LongestChain(const std::vector<RangeSet>& ranges, int64_t start) {
  std::vector<RangeSet> best;
  for (const RangeSet& r : ranges) {
    if (r.min_epoch != start) continue;
    // Recurses on the epoch right after each range and keeps the chain reaching highest; on a tie
    // the first one found stays. Example: ranges [0-2], [3-5], [0-4] and [5-9] from 0 give
    // [0-2],[3-5] ending at 5 and [0-4],[5-9] ending at 9, so the latter wins. No range starting
    // at `start` yields an empty chain.
    std::vector<RangeSet> chain = LongestChain(ranges, r.max_epoch + 1);
    chain.insert(chain.begin(), r);
    if (best.empty() || chain.back().max_epoch > best.back().max_epoch) best = std::move(chain);
  }
  return best;
}

// Lists every prefix at once. Each listing ends on its own, so every
// failure is reported as itself rather than as a cancellation.
std::vector<Result<Blobs>> ListInParallel(const Context& ctx, blob::Storage& storage,
                                          const std::vector<std::string>& prefixes) {
  // Each task writes only its own slot, so no lock is needed; Wait must finish before `out` is
  // returned, since the tasks hold references to it.
  std::vector<Result<Blobs>> out(prefixes.size(), Blobs{});
  velmora::TaskGroup group;
  for (size_t i = 0; i < prefixes.size(); ++i) {
    group.Start([&, i] { out[i] = blob::ListAllBlobs(ctx, storage, prefixes[i]); });
  }
  group.Wait();
  return out;
}

}  // namespace

Manager::Manager(ib::Codec codec, Options options)
    : codec_(std::move(codec)), options_(std::move(options)) {}

void Manager::Invalidate() {
  std::lock_guard lock(mu_);
  // Dropping the cached state forces the next Current call to read the store again.
  state_.reset();
}

Error Manager::Refresh(const Context& ctx) {
  Invalidate();
  return Current(ctx).error();
}

Result<std::shared_ptr<const Snapshot>> Manager::Current(const Context& ctx, nanoseconds margin) {
  if (!options_.params.enabled) return Error::New(kNotEnabled);
  {
    std::lock_guard lock(mu_);
    // A cached state is reused only if it will still be valid `margin` from now. The load runs
    // outside the lock, so two callers may both load, and the last one stored replaces the other.
    if (state_ && Now() + margin < state_->valid_until) return state_;
  }
  ASSIGN_OR_RETURN(auto loaded, Load(ctx));
  std::lock_guard lock(mu_);
  state_ = loaded;
  return loaded;
}

Result<std::shared_ptr<const Snapshot>> Manager::Load(const Context& ctx) {
  blob::Clock* clock = options_.sleeper ? options_.sleeper : blob::RealClock();
  // Waits grow by half each time: 100 ms, 150 ms, 225 ms, and so on, up to 15 s; a failed or
  // canceled sleep ends the retries with its own error.
  nanoseconds delay = std::chrono::milliseconds(100);
  Error last;
  for (int attempt = 0; attempt < options_.max_refresh_attempts; ++attempt) {
    if (attempt > 0) {
      RETURN_IF_ERROR(clock->SleepFor(ctx, delay));
      delay = std::min<nanoseconds>(delay * 3 / 2, std::chrono::seconds(15));
    }
    auto loaded = LoadOnce(ctx);
    if (loaded.ok()) return loaded;
    last = loaded.error();
    if (Permanent(last)) break;
  }
  return last.Wrap("unable to load committed state");
}

Result<Blobs> Manager::ListUncompacted(const Context& ctx, int64_t epoch) {
  ASSIGN_OR_RETURN(Blobs listed,
                   blob::ListAllBlobs(ctx, codec_.storage(),
                                      ib::EpochBlobPrefix(ib::kUncompactedPrefix, epoch)));
  // A flush is used only once all its shards are listed.
  return ib::CompleteSetBlobs(listed);
}

Result<std::shared_ptr<const Snapshot>> Manager::LoadOnce(const Context& ctx) {
  auto s = std::make_shared<Snapshot>();
  // Validity is counted from before the listings, so time spent listing uses it up; the check at
  // the end rejects a load that took longer than the refresh period.
  s->valid_until = Now() + options_.params.epoch_refresh_frequency;
  blob::Storage& storage = codec_.storage();

  auto listed = ListInParallel(
      ctx, storage,
      {std::string(ib::kEpochMarkerPrefix), std::string(ib::kDeletionWatermarkPrefix),
       std::string(ib::kRangeCheckpointPrefix), std::string(ib::kSingleEpochPrefix)});
  // The results come back in the order of the prefixes given: markers, watermarks, range
  // checkpoints, then single-epoch compactions.
  ASSIGN_OR_RETURN_WRAP(s->epoch_marker_blobs, std::move(listed[0]), "error loading write epoch");
  ASSIGN_OR_RETURN_WRAP(s->deletion_watermark_blobs, std::move(listed[1]),
                        "error loading deletion watermark");
  ASSIGN_OR_RETURN_WRAP(Blobs ranges_listed, std::move(listed[2]),
                        "error loading full checkpoints");
  ASSIGN_OR_RETURN_WRAP(Blobs singles, std::move(listed[3]),
                        "error loading single-epoch compactions");

  for (const auto& m : s->epoch_marker_blobs) {
    auto n = ib::ParseEpoch(m.blob_id, ib::kEpochMarkerPrefix);
    if (!n) continue;
    // The write epoch is the highest marker number; several markers for one epoch keep the
    // earliest timestamp as its start time.
    s->write_epoch = std::max(s->write_epoch, *n);
    auto [it, added] = s->epoch_start_time.try_emplace(*n, m.timestamp);
    if (!added) it->second = std::min(it->second, m.timestamp);
  }

  for (const auto& m : s->deletion_watermark_blobs) {
    // Names that do not parse are ignored.
    if (auto t = ib::ParseDeletionWatermark(m.blob_id)) {
      s->deletion_watermark = std::max(s->deletion_watermark, *t);
    }
  }

  // Range checkpoint blobs are grouped by their (min, max) epochs, and only a range with a
  // complete set of blobs joins the chain search.
  std::map<std::pair<int64_t, int64_t>, Blobs> by_range;
  for (const auto& m : ranges_listed) {
    if (auto r = ib::ParseRange(m.blob_id)) by_range[*r].push_back(m);
  }
  std::vector<RangeSet> ranges;
  for (auto& [r, blobs] : by_range) {
    if (auto set = ib::FirstCompleteSet(blobs)) ranges.push_back({r.first, r.second, *set});
  }
  s->longest_range_checkpoint_sets = LongestChain(ranges, 0);

  std::map<int64_t, Blobs> by_epoch;
  for (const auto& m : singles) {
    if (auto n = ib::ParseEpoch(m.blob_id, ib::kSingleEpochPrefix)) by_epoch[*n].push_back(m);
  }
  for (auto& [n, blobs] : by_epoch) {
    if (auto set = ib::FirstCompleteSet(blobs)) s->single_epoch_compaction_sets[n] = *set;
  }

  std::vector<int64_t> recent;
  std::vector<std::string> recent_prefixes;
  // Lists the epochs from one below to one above the write epoch, clamped at 0: write epoch 5
  // gives 4, 5 and 6; write epoch 0 gives 0 and 1.
  for (int64_t e = std::max<int64_t>(0, s->write_epoch - 1); e <= s->write_epoch + 1; ++e) {
    recent.push_back(e);
    recent_prefixes.push_back(ib::EpochBlobPrefix(ib::kUncompactedPrefix, e));
  }
  auto uncompacted = ListInParallel(ctx, storage, recent_prefixes);
  for (size_t i = 0; i < recent.size(); ++i) {
    ASSIGN_OR_RETURN_WRAP(Blobs blobs, std::move(uncompacted[i]),
                          "error loading uncompacted epochs");
    // A flush is used only once all its shards are listed.
    s->uncompacted_epoch_sets[recent[i]] = ib::CompleteSetBlobs(blobs);
  }

  Time now = Now();
  if (now > s->valid_until) {
    return Error::New(kStateExpired, "refreshing committed state took too long (now " + Stamp(now) +
                                         ", valid until " + Stamp(s->valid_until) + ")");
  }
  return std::shared_ptr<const Snapshot>(std::move(s));
}

Result<Blobs> Manager::IndexSetOfEpochs(const Context& ctx, const Snapshot& s, int64_t from,
                                        int64_t to) {
  Blobs out;
  for (int64_t e = from; e <= to; ++e) {
    // A compaction stands in for an epoch only when the epoch is at least two behind the write
    // epoch, the same bound MaybeCompactSingleEpoch keeps. With write epoch 5, epochs up to 3
    // qualify; otherwise the snapshot's uncompacted listing is used, or the store is listed
    // directly.
    if (e <= s.write_epoch - 2) {
      if (auto it = s.single_epoch_compaction_sets.find(e);
          it != s.single_epoch_compaction_sets.end()) {
        out.insert(out.end(), it->second.begin(), it->second.end());
        continue;
      }
    }
    if (auto it = s.uncompacted_epoch_sets.find(e); it != s.uncompacted_epoch_sets.end()) {
      out.insert(out.end(), it->second.begin(), it->second.end());
      continue;
    }
    ASSIGN_OR_RETURN_WRAP(Blobs listed, ListUncompacted(ctx, e),
                          "error listing uncompacted indexes for epoch " + std::to_string(e));
    out.insert(out.end(), listed.begin(), listed.end());
  }
  return out;
}

// Takes the whole range chain, then every later epoch up to `max_epoch` one by one. If that
// outlasts the state's validity, the next attempt's Current reloads, because the expired state no
// longer passes its check.
Result<Blobs> Manager::GetCompleteIndexSet(const Context& ctx, int64_t max_epoch) {
  for (int attempt = 0; attempt < options_.max_slow_retries; ++attempt) {
    ASSIGN_OR_RETURN(auto s, Current(ctx));
    Blobs out;
    int64_t from = 0;
    for (const RangeSet& r : s->longest_range_checkpoint_sets) {
      out.insert(out.end(), r.blobs.begin(), r.blobs.end());
      from = r.max_epoch + 1;
    }
    ASSIGN_OR_RETURN(Blobs rest, IndexSetOfEpochs(ctx, *s, from, max_epoch));
    out.insert(out.end(), rest.begin(), rest.end());
    // A set computed past its state's validity may miss a compaction that
    // replaced what it lists; compute it again on a fresh state.
    if (Now() <= s->valid_until) return out;
  }
  return Error::New(kStateExpired,
                    "GetCompleteIndexSet took too long, retrying to ensure correctness");
}

Result<ib::ActiveIndexBlobs> Manager::ActiveIndexBlobs(const Context& ctx) {
  ASSIGN_OR_RETURN(auto s, Current(ctx));
  ib::ActiveIndexBlobs out;
  // Reads up to one epoch past the write epoch, so shards already written into the next epoch are
  // included.
  ASSIGN_OR_RETURN(out.blobs, GetCompleteIndexSet(ctx, s->write_epoch + 1));
  out.deletion_watermark = s->deletion_watermark;
  return out;
}

Error Manager::DeleteAll(const Context& ctx, const Blobs& blobs) {
  return blob::DeleteMultiple(
      ctx, codec_.storage(), Names(blobs),
      static_cast<int>(std::max<int64_t>(1, options_.params.delete_parallelism)));
}

// `done` holds shard names already written in `epoch`, so a retry in the same epoch writes only
// the rest. Each attempt needs a state with at least three quarters of the refresh period left:
// with 20 minutes, at least 15.
Result<Blobs> Manager::WriteIndex(const Context& ctx, const std::vector<SealedShard>& shards) {
  Blobs written;
  std::set<std::string> done;
  int64_t epoch = -1;
  for (int attempt = 0; attempt < options_.max_slow_retries; ++attempt) {
    ASSIGN_OR_RETURN_WRAP(auto s, Current(ctx, options_.params.epoch_refresh_frequency * 3 / 4),
                          "error getting committed state");
    // If a retry finds a different write epoch, the shards written into the old one are deleted
    // and the whole flush is written again into the new epoch.
    if (epoch >= 0 && s->write_epoch != epoch && !written.empty()) {
      RETURN_IF_ERROR_WRAP(DeleteAll(ctx, written), "unable to delete partially written shard");
      written.clear();
      done.clear();
    }
    epoch = s->write_epoch;
    bool too_slow = false;
    for (const SealedShard& shard : shards) {
      if (done.contains(shard.name)) continue;
      // A put started after the state expires could target an epoch that has moved on, so the
      // attempt stops and restarts with a fresh state.
      if (Now() > s->valid_until) {
        too_slow = true;  // "write was too slow, retrying"
        break;
      }
      ASSIGN_OR_RETURN(blob::Metadata m,
                       blob::PutBlobAndGetMetadata(
                           ctx, codec_.storage(),
                           ib::EpochBlobPrefix(ib::kUncompactedPrefix, epoch) + shard.name,
                           velmora::gather::Bytes::FromView(shard.data), {}));
      written.push_back(std::move(m));
      done.insert(shard.name);
    }
    if (too_slow) continue;

    Invalidate();
    ASSIGN_OR_RETURN_WRAP(auto after, Current(ctx), "error getting committed state");
    // For example, shards written into epoch 4 are deleted when the epoch is now 6, since epoch 4
    // is old enough to be compacted without them.
    if (after->write_epoch >= epoch + 2) {
      // The epoch it was written into may already be compacted without it.
      RETURN_IF_ERROR_WRAP(DeleteAll(ctx, written), "unable to delete partially written shard");
      return Error::New(kSlowIndexWrite);
    }
    return written;
  }
  return Error::New(kStateExpired, "write was too slow, retrying");
}

Error Manager::MaybeAdvanceWriteEpoch(const Context& ctx) {
  std::shared_ptr<const Snapshot> s;
  {
    std::lock_guard lock(mu_);
    // Uses whatever state is cached, even past its validity, and loads one only when none is
    // cached.
    s = state_;
  }
  if (!s) {
    ASSIGN_OR_RETURN(s, Current(ctx));
  }
  auto it = s->uncompacted_epoch_sets.find(s->write_epoch);
  if (it == s->uncompacted_epoch_sets.end() || it->second.empty()) return Error();
  Time oldest = it->second.front().timestamp, newest = oldest;
  int64_t total = 0;
  for (const auto& m : it->second) {
    oldest = std::min(oldest, m.timestamp);
    newest = std::max(newest, m.timestamp);
    total += m.length;
  }
  const auto& p = options_.params;
  // Both conditions must hold. With a 1-hour minimum and a count threshold of 10, ten flushes
  // spread over at least an hour advance the epoch; the total size threshold can stand in for the
  // count.
  bool long_enough = newest - oldest >= p.min_epoch_duration;
  bool big_enough = static_cast<int64_t>(it->second.size()) >= p.epoch_advance_on_count_threshold ||
                    total >= p.epoch_advance_on_total_size_bytes_threshold;
  if (!long_enough || !big_enough) return Error();
  Error err =
      codec_.storage().PutBlob(ctx, ib::EpochMarkerID(s->write_epoch + 1),
                               velmora::gather::Bytes::FromView(ib::kEpochMarkerContent), {});
  if (err.failed()) return err.Wrap("error writing epoch marker").Wrap("error advancing epoch");
  Invalidate();
  return Error();
}

Error Manager::MaybeCompactSingleEpoch(const Context& ctx) {
  ASSIGN_OR_RETURN(auto s, Current(ctx));
  const auto& ranges = s->longest_range_checkpoint_sets;
  if (!ranges.empty() && ranges.front().min_epoch != 0) {
    return Error::New(
        "Epoch 0 not included in range compaction, lowest epoch in range "
        "compactions: " +
        std::to_string(ranges.front().min_epoch));
  }
  // The candidate is the first epoch after the range chain with no compaction yet. With a chain to
  // 3, compactions for 4 and 5, and write epoch 8, epoch 6 is compacted; with write epoch 7, 6 >
  // 5, so nothing is done.
  int64_t e = ranges.empty() ? 0 : ranges.back().max_epoch + 1;
  while (s->single_epoch_compaction_sets.contains(e)) ++e;
  // Writers may still be adding to the last two epochs.
  if (e > s->write_epoch - 2) return Error();
  const std::string phrase =
      "unable to compact blobs for epoch " + std::to_string(e) + ": performance will be affected";
  ASSIGN_OR_RETURN_WRAP(Blobs inputs, IndexSetOfEpochs(ctx, *s, e, e), phrase);
  ASSIGN_OR_RETURN_WRAP(
      Blobs out,
      codec_.CompactInto(ctx, Names(inputs), ib::EpochBlobPrefix(ib::kSingleEpochPrefix, e)),
      phrase);
  // The inputs stay in place; CleanupSupersededIndexes deletes them once the compaction has aged
  // past the margin.
  Invalidate();
  return Error();
}

Error Manager::MaybeGenerateRangeCheckpoint(const Context& ctx) {
  ASSIGN_OR_RETURN(auto s, Current(ctx));
  int64_t w = s->write_epoch;
  if (w < 2) return Error();
  const auto& ranges = s->longest_range_checkpoint_sets;
  int64_t start = ranges.empty() ? 0 : ranges.back().max_epoch + 1;
  int64_t end = w - 2;
  // With a frequency of 2, no chain and write epoch 6, epochs 0 to 4 are compacted because 4 - 0
  // >= 2; at write epoch 3 the end is 1, which is too close to start.
  if (end - start < options_.params.full_checkpoint_frequency) return Error();
  const std::string phrase = "unable to generate full checkpoint, performance will be affected";
  ASSIGN_OR_RETURN_WRAP(Blobs inputs, IndexSetOfEpochs(ctx, *s, start, end), phrase);
  // The inputs were chosen from this state; once it expires they may no longer be the current set
  // for those epochs, so no checkpoint is written from them.
  if (Now() > s->valid_until) {
    return Error::New(kStateExpired,
                      "not generating full checkpoint - the committed state is no longer valid");
  }
  ASSIGN_OR_RETURN_WRAP(
      Blobs out, codec_.CompactInto(ctx, Names(inputs), ib::RangeCheckpointPrefix(start, end)),
      phrase);
  Invalidate();
  return Error();
}

// The cut-off is the newest uncompacted blob time in the snapshot minus `margin`: newest 12:00
// with a 1-hour margin gives 11:00. A zero time means no uncompacted blobs were seen, and callers
// then delete nothing.
Time Manager::CleanupCutoff(const Snapshot& s, nanoseconds margin) {
  Time newest;
  for (const auto& [e, blobs] : s.uncompacted_epoch_sets) {
    for (const auto& m : blobs) {
      if (newest.IsZero() || m.timestamp > newest) newest = m.timestamp;
    }
  }
  return newest.IsZero() ? newest : newest - margin;
}

Error Manager::CleanupSupersededIndexes(const Context& ctx) {
  ASSIGN_OR_RETURN(auto s, Current(ctx));
  // Measured on the store's own timestamps, so a skewed local clock cannot
  // bring the cut-off forward.
  Time cutoff = CleanupCutoff(*s, options_.params.cleanup_safety_margin);
  if (cutoff.IsZero()) return Error();
  // Lists every epoch's uncompacted blobs, not only the recent ones in the snapshot, and deletes
  // those of an epoch only when every blob of its compaction is older than the cut-off.
  ASSIGN_OR_RETURN_WRAP(Blobs all,
                        blob::ListAllBlobs(ctx, codec_.storage(), ib::kUncompactedPrefix),
                        "error listing uncompacted blobs");
  Blobs doomed;
  for (const auto& m : all) {
    auto e = ib::ParseEpoch(m.blob_id, ib::kUncompactedPrefix);
    if (!e) continue;
    auto it = s->single_epoch_compaction_sets.find(*e);
    if (it == s->single_epoch_compaction_sets.end()) continue;
    bool settled = std::all_of(it->second.begin(), it->second.end(),
                               [&](const blob::Metadata& x) { return x.timestamp < cutoff; });
    if (settled) doomed.push_back(m);
  }
  RETURN_IF_ERROR_WRAP(DeleteAll(ctx, doomed), "unable to delete uncompacted blobs");
  if (!doomed.empty()) Invalidate();
  return Error();
}

Error Manager::CleanupMarkers(const Context& ctx) {
  ASSIGN_OR_RETURN(auto s, Current(ctx));
  Time cutoff = CleanupCutoff(*s, options_.params.cleanup_safety_margin);
  if (cutoff.IsZero()) return Error();
  Blobs markers, watermarks;
  for (const auto& m : s->epoch_marker_blobs) {
    auto n = ib::ParseEpoch(m.blob_id, ib::kEpochMarkerPrefix);
    // Marker deletion is gated by the cut-off only through the early return above: with write
    // epoch 5, markers for epochs 0 to 3 go and those for 4 and 5 stay.
    if (n && *n < s->write_epoch - 1) markers.push_back(m);
  }
  for (const auto& m : s->deletion_watermark_blobs) {
    auto t = ib::ParseDeletionWatermark(m.blob_id);
    // The current watermark is always kept; older ones go only when written before the cut-off.
    if (t && *t != s->deletion_watermark && m.timestamp < cutoff) watermarks.push_back(m);
  }
  RETURN_IF_ERROR_WRAP(DeleteAll(ctx, markers), "error deleting index blob marker");
  RETURN_IF_ERROR_WRAP(DeleteAll(ctx, watermarks), "error deleting watermark blobs");
  if (!markers.empty() || !watermarks.empty()) Invalidate();
  return Error();
}

Error Manager::AdvanceDeletionWatermark(const Context& ctx, Time t) {
  ASSIGN_OR_RETURN(auto s, Current(ctx));
  // Moving it backwards would bring back entries already left out.
  if (t < s->deletion_watermark) return Error();
  // A time equal to the current watermark passes the check and writes a blob under the same name
  // again.
  RETURN_IF_ERROR_WRAP(
      codec_.storage().PutBlob(ctx, ib::DeletionWatermarkID(t),
                               velmora::gather::Bytes::FromView(ib::kDeletionWatermarkContent), {}),
      "error writing deletion watermark");
  Invalidate();
  return Error();
}

Result<Blobs> IndexBlobManager::WriteIndexBlobs(const Context& ctx,
                                                const std::vector<velmora::gather::Bytes>& shards,
                                                std::string_view session_id) {
  std::vector<epoch::Manager::SealedShard> sealed;
  // All shards of one flush share a suffix built from the session id and the shard count.
  std::string suffix = ib::FlushSuffix(session_id, shards.size());
  for (const auto& shard : shards) {
    ASSIGN_OR_RETURN(auto s, codec_.Seal(ctx, shard, "", suffix));
    sealed.push_back({std::move(s.first), std::move(s.second)});
  }
  return epochs_.WriteIndex(ctx, sealed);
}

Result<ib::ActiveIndexBlobs> IndexBlobManager::ListActiveIndexBlobs(const Context& ctx) {
  return epochs_.ActiveIndexBlobs(ctx);
}

Error IndexBlobManager::Compact(const Context& ctx, const ib::CompactOptions& options) {
  // A zero time means no deletion cut-off was asked for; otherwise moving the deletion watermark
  // is all this compaction does.
  if (options.drop_deleted_before.IsZero()) return Error();
  return epochs_.AdvanceDeletionWatermark(ctx, options.drop_deleted_before);
}

}  // namespace tavro::epoch
