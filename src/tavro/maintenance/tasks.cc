/*
 * Carries out the maintenance tasks that move, delete or age the repository's blobs, and returns
 * the stats structs defined in stats.h. Contents are rewritten out of chosen or short packs. Packs
 * that no index references are deleted only after a guard against index loss. Deleted entries are
 * dropped from the index blobs, old log blobs are pruned by count, size and age, the index's packs
 * are checked for existence, and the retention of the stored blobs is extended. Every task reports
 * through Diagnostic on the writer. The parallel tasks share atomics and a mutex-guarded first
 * error, and any failure makes the task return an error instead of its stats.
 */
#include "tavro/maintenance/tasks.h"

#include <algorithm>
#include <mutex>
#include <set>
#include <thread>

#include "common/bytes_text.h"
#include "common/duration_text.h"
#include "common/parallel.h"
#include "common/strings.h"
#include "tavro/blob/helpers.h"
#include "tavro/content/pack/ids.h"
#include "tavro/maintenance/diagnostic_log.h"
#include "tavro/maintenance/index_check.h"
#include "tavro/repo/repository.h"

namespace tavro::maintenance {

using velmora::BytesToString;
using velmora::StrCat;

namespace {

// hardware_concurrency may return 0 when the count is unknown. Clamping it to 1 keeps every 2 *
// Processors() default at 2 or more.
int Processors() { return static_cast<int>(std::max(1u, std::thread::hardware_concurrency())); }

// Bytes of a pack read at once when its live contents move (or one content
// when larger): few reads per pack, without holding a whole pack per thread.
constexpr int64_t kRewriteWindow = 4 << 20;

}  // namespace

// Chooses short packs to empty: those with some live bytes but fewer than the threshold. A short
// pack that also holds deleted bytes is always chosen. The others are grouped by the first
// character of their id, and a group is chosen only once it has two or more packs. For example,
// with short packs "pA", "pB" and "qC" and none holding deleted bytes, "pA" is held, "pB" then
// emits both "pA" and "pB", and the lone "qC" is never returned.
std::vector<std::string> ShortPacksToRewrite(const std::vector<PackFill>& packs,
                                             int64_t max_pack_size) {
  // The multiplication comes before the division, so the integer percentage is not truncated to
  // zero first.
  const int64_t threshold = max_pack_size * kShortPackPercent / 100;
  std::map<char, std::pair<int, std::string>> seen;  // first character -> count, held pack
  std::vector<std::string> out;
  for (const PackFill& p : packs) {
    if (p.id.empty() || p.live_bytes == 0 || p.live_bytes >= threshold) continue;
    if (p.deleted_bytes > 0) {
      out.push_back(p.id);
      continue;
    }
    // A first character not seen before gets a zero count and an empty held id from the map's
    // default value.
    auto& [count, held] = seen[p.id[0]];
    if (++count == 1) {
      held = p.id;
      continue;
    }
    if (count == 2) out.push_back(held);
    out.push_back(p.id);
  }
  return out;
}

// Gathers candidates from the listed content ids and, with short_packs, from the live entries of
// the short packs. Candidates younger than rewrite_min_age are left alone. The rest are grouped by
// pack and rewritten in parallel, one pack per task, reading each pack in windows. The stats come
// back only when nothing failed, and the writer is flushed only then.
Result<RewriteContentsStats> RewriteContents(const Context& ctx, repo::Writer& writer,
                                             const RewriteContentsOptions& options,
                                             const SafetyParameters& safety) {
  Diagnostic(writer, options.short_packs ? "Rewriting contents from short packs..."
                                         : "Rewriting contents...");
  content::manager::WriteManager& contents = writer.Contents();
  std::vector<content::Info> candidates;
  CountAndSize deleted_left;
  int failures = 0;
  // An id whose lookup fails is skipped, but it is counted. That count seeds `failed` below, so
  // the task still ends in an error after all other rewrites are done.
  for (const content::ID& id : options.content_ids) {
    auto info = contents.ContentInfo(ctx, id);
    if (info.failed()) {
      failures++;
      Diagnostic(writer, StrCat("unable to get info for content \"", id.String(), "\""));
      continue;
    }
    candidates.push_back(*info);
  }
  if (options.short_packs) {
    // The scan for short packs runs only when the format parameters load, because their
    // max_pack_size sets the threshold.
    auto params = writer.repository().FormatManager().GetMutableParameters(ctx);
    if (params.ok()) {
      std::vector<PackFill> packs;
      std::map<std::string, std::vector<content::Info>> entries;
      content::manager::IteratePacksOptions po;
      po.include_deleted = true;
      Error err = contents.IteratePacks(ctx, po, [&](const content::manager::PackContents& p) {
        // Packs outside pack_prefix are passed over. Returning an empty Error lets the iteration
        // continue.
        if (!p.pack_blob_id.starts_with(options.pack_prefix)) return Error();
        PackFill fill{p.pack_blob_id};
        for (const content::Info& i : p.contents) {
          (i.deleted ? fill.deleted_bytes : fill.live_bytes) += i.packed_length;
        }
        packs.push_back(std::move(fill));
        // The entries are kept so that the contents of the packs chosen after the scan can be
        // listed without a second pass.
        entries[p.pack_blob_id] = p.contents;
        return Error();
      });
      // A failed iteration counts as one failure. The packs gathered before it are still
      // considered.
      if (err.failed()) {
        failures++;
        Diagnostic(writer, StrCat("error iterating packs: ", err.text()));
      }
      for (const std::string& id : ShortPacksToRewrite(packs, params->max_pack_size)) {
        for (const content::Info& i : entries[id]) {
          // A deleted entry stays in its old pack, which remains until the
          // entry is dropped. Copying it would give it a fresh time, so
          // every rewrite would put its drop off again and the space of
          // deleted snapshots would never come back.
          if (i.deleted) {
            deleted_left.Add(i.packed_length);
          } else {
            candidates.push_back(i);
          }
        }
      }
    }
  }

  const Time now = writer.repository().Now();
  const bool ignore_deleted_errors =
      writer.repository().switches().ignore_maintenance_rewrite_errors;
  CountAndSize to_rewrite, rewritten, retained;
  std::map<std::string, std::vector<content::Info>> by_pack;
  for (const content::Info& info : candidates) {
    // A content newer than the minimum age is counted as retained and is not moved. For example,
    // with a rewrite_min_age of one hour, a content written 30 minutes before `now` stays where it
    // is.
    if (now - Time::FromUnixSeconds(info.timestamp_seconds) < safety.rewrite_min_age) {
      retained.Add(info.packed_length);
      continue;
    }
    to_rewrite.Add(info.packed_length);
    // A dry run still counts what it would rewrite but builds no groups. `packs` therefore stays
    // empty and RunParallel gets no work.
    if (!options.dry_run) by_pack[info.pack_blob_id].push_back(info);
  }
  // The packs with the most to move first, so that none is left for last.
  struct PackToMove {
    std::string id;
    std::vector<content::Info> contents;
    int64_t bytes = 0;
  };
  std::vector<PackToMove> packs;
  for (auto& [id, infos] : by_pack) {
    PackToMove p{id, std::move(infos)};
    for (const content::Info& i : p.contents) p.bytes += i.packed_length;
    packs.push_back(std::move(p));
  }
  // Sorts by bytes, largest first. The stable sort keeps packs with equal bytes in the map's
  // order, which is ascending by id.
  std::stable_sort(packs.begin(), packs.end(),
                   [](const PackToMove& a, const PackToMove& b) { return a.bytes > b.bytes; });

  // Starts from the lookup and iteration failures, so those alone are enough to make the run
  // return an error.
  std::atomic<int> failed{failures};
  std::mutex mu;
  Error first_failure;
  // Called from the worker threads. The counters are atomic and first_failure is guarded by `mu`.
  // A deleted content that fails while ignore_deleted_errors is set is counted neither as
  // rewritten nor as failed.
  auto record = [&](const content::Info& info, const Error& err) {
    if (err.ok()) {
      rewritten.Add(info.packed_length);
    } else if (info.deleted && ignore_deleted_errors) {
      Diagnostic(writer, "IGNORED: unable to rewrite deleted content");
    } else {
      Diagnostic(writer, StrCat("unable to rewrite content: ", err.text()));
      failed++;
      std::lock_guard lock(mu);
      if (first_failure.ok()) first_failure = err;
    }
  };
  blob::Storage& storage = writer.repository().BlobStorage();
  std::atomic<bool> stop{false};
  // Defaults to two workers per processor. `stop` is never set here, so every pack is attempted
  // even after a failure.
  velmora::RunParallel(
      options.parallel > 0 ? options.parallel : 2 * Processors(), packs.size(), stop,
      [&](size_t p) {
        const std::string& pack_id = packs[p].id;
        std::vector<content::Info>& infos = packs[p].contents;
        // Each worker sorts only its own pack's entries, which needs no lock. The offset order
        // lets one window cover neighbouring contents.
        std::sort(infos.begin(), infos.end(), [](const content::Info& a, const content::Info& b) {
          return a.pack_offset < b.pack_offset;
        });
        // A pack's contents are read a window at a time and moved as they
        // are stored, instead of one read, decoding and encoding each.
        for (size_t i = 0; i < infos.size();) {
          // Grows the window while the end of the next content stays within kRewriteWindow of
          // `start`. For example, with a 4 MiB window and contents at 0 (1 MiB), 1 MiB (2 MiB) and
          // 3 MiB (2 MiB), the third ends at 5 MiB, so the window reads [0, 3 MiB). A single
          // content larger than the window is read alone at its full length.
          const int64_t start = infos[i].pack_offset;
          int64_t end = start + infos[i].packed_length;
          size_t j = i + 1;
          for (; j < infos.size(); j++) {
            // The offset is widened to int64_t before the addition, so the sum is done in 64 bits.
            const int64_t e = int64_t{infos[j].pack_offset} + infos[j].packed_length;
            if (e - start > kRewriteWindow) break;
            end = std::max(end, e);
          }
          velmora::gather::WriteBuffer window;
          Error read = storage.GetBlob(ctx, pack_id, start, end - start, &window);
          if (read.failed()) {
            // Content by content, which also finds a pack not stored yet.
            Diagnostic(writer, StrCat("unable to read pack ", pack_id, ": ", read.text()));
            // Each content in the failed window falls back to RewriteContent by id, and its result
            // is recorded like any other.
            for (size_t k = i; k < j; k++) {
              record(infos[k], contents.RewriteContent(ctx, infos[k].content_id));
            }
            i = j;
            continue;
          }
          const velmora::gather::Bytes view = window.View();
          std::string flat;
          // A single chunk is viewed in place. Several chunks are copied into `flat`, which lives
          // until the end of the window, so the view stays valid.
          std::string_view bytes = view.Chunks().size() == 1
                                       ? view.Chunks()[0]
                                       : std::string_view(flat = view.ToString());
          for (size_t k = i; k < j; k++) {
            const content::Info& info = infos[k];
            record(info,
                   contents.RewriteStoredContent(
                       ctx, info, bytes.substr(info.pack_offset - start, info.packed_length)));
          }
          i = j;
        }
      });
  RewriteContentsStats s;
  s.to_rewrite_content_count = to_rewrite.count;
  s.to_rewrite_content_size = to_rewrite.size;
  s.rewritten_content_count = rewritten.count;
  s.rewritten_content_size = rewritten.size;
  // Retained includes both the contents too young to move and the deleted entries left behind in
  // short packs.
  s.retained_content_count = retained.count + deleted_left.count;
  s.retained_content_size = retained.size + deleted_left.size;
  Diagnostic(writer, StrCat("Rewritten contents: ", s.rewritten_content_count));
  // On any failure the stats are dropped, the first error is wrapped with the total count, and
  // Flush is not reached.
  if (failed > 0) {
    const std::string what = StrCat("failed to rewrite ", failed.load(), " contents");
    return first_failure.failed() ? first_failure.Wrap(what) : Error::New(what);
  }
  // Flushes only after every worker has finished, so all rewritten contents are written out in one
  // flush.
  RETURN_IF_ERROR_WRAP(contents.Flush(ctx), "error flushing repo");
  return s;
}

namespace {

// Refuses a deletion that would take packs whose contents no index blob
// names: their index blob is lost, and so would be the snapshots it named.
// Packs of a session that left its marker were never committed. A pack
// that another client's index named since this run loaded its view is
// taken off `to_delete` and counted as retained.
Error CheckNothingIndexedIsLost(const Context& ctx, repo::Writer& writer,
                                std::vector<blob::Metadata>& to_delete,
                                const std::map<std::string, content::pack::SessionInfo>& sessions,
                                int parallel, DeleteUnreferencedPacksStats& s) {
  // Session marker blobs, and packs whose session is still listed, are left out of the index
  // check. Only the packs that look committed are checked.
  std::vector<blob::Metadata> committed;
  for (const blob::Metadata& m : to_delete) {
    if (m.blob_id.starts_with(content::pack::kSessionPrefix)) continue;
    if (sessions.count(std::string(content::pack::SessionOfBlob(m.blob_id)))) continue;
    committed.push_back(m);
  }
  ASSIGN_OR_RETURN(PackCheck checked, CheckLocalIndexes(ctx, writer, committed, parallel));
  if (!checked.referenced.empty()) {
    const std::set<std::string> keep(checked.referenced.begin(), checked.referenced.end());
    std::erase_if(to_delete, [&](const blob::Metadata& m) {
      if (!keep.count(m.blob_id)) return false;
      Diagnostic(writer, StrCat("preserving pack - indexed since this run began: ", m.blob_id));
      // Moves each kept pack from the unreferenced totals to the retained totals, so the stats
      // still match `to_delete`.
      s.unreferenced_pack_count--;
      s.unreferenced_total_size -= m.length;
      s.retained_pack_count++;
      s.retained_total_size += m.length;
      return true;
    });
  }
  // With no unindexed pack the check passes. Otherwise the whole deletion is refused, including
  // the packs that were fine.
  if (checked.unindexed.empty()) return Error();
  IndexDamage damage;
  damage.packs = std::move(checked.unindexed);
  for (const UnindexedPack& p : damage.packs) {
    Diagnostic(writer, StrCat("preserving pack - holds contents no index names: ", p.blob_id,
                              p.error.failed() ? " (" + p.error.text() + ")" : ""));
  }
  return IndexDamageError(damage).Wrap("refusing to delete unreferenced pack blobs");
}

}  // namespace

// The checks run in order: a blob newer than the cutoff is kept, then one younger than
// pack_delete_min_age, then one whose session checkpointed within session_expiration_age. For
// example, with a one-hour min age, a blob 30 minutes before the cutoff gives kBelowMinAge even if
// it has no session.
PackVerdict DecidePack(const blob::Metadata& blob,
                       const std::map<std::string, content::pack::SessionInfo>& sessions,
                       Time cutoff, const SafetyParameters& safety) {
  if (blob.timestamp > cutoff) return PackVerdict::kAfterCutoff;
  if (cutoff - blob.timestamp < safety.pack_delete_min_age) return PackVerdict::kBelowMinAge;
  auto it = sessions.find(std::string(content::pack::SessionOfBlob(blob.blob_id)));
  if (it != sessions.end() && cutoff - it->second.checkpoint_time < safety.session_expiration_age) {
    return PackVerdict::kActiveSession;
  }
  return PackVerdict::kDelete;
}

Result<DeleteUnreferencedPacksStats> DeleteUnreferencedPacks(
    const Context& ctx, repo::Writer& writer, const DeleteUnreferencedPacksOptions& options,
    const SafetyParameters& safety) {
  // Uses 16 workers when none are given.
  const int parallel = options.parallel > 0 ? options.parallel : 16;
  std::vector<std::string> prefixes;
  if (options.prefix.empty()) {
    // With no prefix given, all three pack prefixes are scanned.
    prefixes = {"p", "q", "s"};
  } else {
    prefixes = {options.prefix};
  }
  // The one second added to the cutoff means a blob stamped at the chosen instant, or a fraction
  // of a second after it, does not count as kAfterCutoff.
  const Time cutoff =
      (options.not_after_time.IsZero() ? writer.repository().Now() : options.not_after_time) +
      std::chrono::seconds(1);
  Diagnostic(writer, "Looking for unreferenced pack blobs...");
  content::manager::WriteManager& contents = writer.Contents();
  // The sessions are loaded once, before the listing, so every verdict and the index check use the
  // same set.
  ASSIGN_OR_RETURN_WRAP(auto sessions, contents.ListActiveSessions(ctx),
                        "unable to load active sessions");

  // Every blob is decided before any is deleted: a listing that fails half
  // way deletes nothing.
  DeleteUnreferencedPacksStats s;
  std::vector<blob::Metadata> to_delete;
  RETURN_IF_ERROR_WRAP(
      contents.IterateUnreferencedPacks(ctx, prefixes, parallel,
                                        [&](const blob::Metadata& m) {
                                          switch (DecidePack(m, sessions, cutoff, safety)) {
                                            case PackVerdict::kAfterCutoff:
                                            case PackVerdict::kBelowMinAge:
                                            case PackVerdict::kActiveSession:
                                              s.retained_pack_count++;
                                              s.retained_total_size += m.length;
                                              return Error();
                                            case PackVerdict::kDelete:
                                              break;
                                          }
                                          s.unreferenced_pack_count++;
                                          s.unreferenced_total_size += m.length;
                                          to_delete.push_back(m);
                                          return Error();
                                        }),
      "error looking for unreferenced pack blobs");
  Diagnostic(writer, StrCat("Found unreferenced pack blobs to delete: ", s.unreferenced_pack_count,
                            " (", BytesToString(s.unreferenced_total_size), ")"));
  // Also runs on a dry run, so a dry run reports index damage and the adjusted counts too.
  RETURN_IF_ERROR(CheckNothingIndexedIsLost(ctx, writer, to_delete, sessions, parallel, s));
  if (options.dry_run) return s;

  // Packs before session markers: a run that stops half way leaves the
  // markers that tell the next run the packs left are uncommitted.
  std::stable_partition(to_delete.begin(), to_delete.end(), [](const blob::Metadata& m) {
    return !m.blob_id.starts_with(content::pack::kSessionPrefix);
  });
  CountAndSize deleted;
  std::mutex mu;
  Error first;
  blob::Storage& storage = writer.repository().BlobStorage();
  // Deletes one range in parallel. The first failing deletion keeps its error under `mu` and sets
  // `stop` so that no further deletions start. Progress is logged every 100 deletions.
  auto delete_range = [&](size_t from, size_t to) {
    std::atomic<bool> stop{false};
    velmora::RunParallel(parallel, to - from, stop, [&](size_t i) {
      const blob::Metadata& m = to_delete[from + i];
      if (Error err = storage.DeleteBlob(ctx, m.blob_id); err.failed()) {
        std::lock_guard lock(mu);
        if (first.ok()) first = err.Wrap(StrCat("unable to delete pack blob \"", m.blob_id, "\""));
        stop = true;
        return;
      }
      deleted.Add(m.length);
      if (deleted.count % 100 == 0) {
        Diagnostic(writer, StrCat("deleted unreferenced pack blobs: ", deleted.count.load()));
      }
    });
  };
  // After the partition, every marker sits at or past this index, and every pack before it.
  const size_t markers_from = static_cast<size_t>(std::find_if(to_delete.begin(), to_delete.end(),
                                                               [](const blob::Metadata& m) {
                                                                 return m.blob_id.starts_with(
                                                                     content::pack::kSessionPrefix);
                                                               }) -
                                                  to_delete.begin());
  delete_range(0, markers_from);
  // Markers are deleted only if every pack deletion succeeded.
  if (first.ok()) delete_range(markers_from, to_delete.size());
  // A failure returns only the error. Blobs already deleted stay deleted.
  if (first.failed()) return first.Wrap("worker error");
  s.deleted_pack_count = deleted.count;
  s.deleted_total_size = deleted.size;
  Diagnostic(writer, "Completed deleting unreferenced pack blobs");
  return s;
}

// Compacts every index blob, dropping deleted entries older than drop_before. The stats record
// only that time.
Result<CompactIndexesStats> DropDeletedContents(const Context& ctx, repo::Writer& writer,
                                                Time drop_before, const SafetyParameters& safety) {
  Diagnostic(writer, "Dropping deleted contents");
  content::indexblob::CompactOptions o;
  o.all_indexes = true;
  o.drop_deleted_before = drop_before;
  o.disable_eventual_consistency_safety = safety.disable_eventual_consistency_safety;
  RETURN_IF_ERROR(writer.Contents().CompactIndexes(ctx, o));
  return CompactIndexesStats{drop_before};
}

// Returns how many of the newest logs to keep: the index of the first log that breaks a limit, and
// a limit of zero is off. With max_count 3, the fourth log (i = 3) stops the walk, so 3 are kept.
// With max_total_size 100 and lengths 40, 40, 40, the total reaches 120 at i = 2, so 2 are kept.
// Every log older than the first breach goes too.
size_t LogsToKeep(const std::vector<blob::Metadata>& newest_first,
                  const LogRetentionOptions& options, Time now) {
  int64_t total = 0;
  for (size_t i = 0; i < newest_first.size(); i++) {
    total += newest_first[i].length;
    if (options.max_total_size > 0 && total > options.max_total_size) return i;
    if (options.max_count > 0 && static_cast<int64_t>(i) >= options.max_count) return i;
    if (options.max_age.count() != 0 && now - newest_first[i].timestamp > options.max_age) return i;
  }
  return newest_first.size();
}

Result<CleanupLogsStats> CleanupLogs(const Context& ctx, repo::Writer& writer,
                                     const LogRetentionOptions& options) {
  blob::Storage& storage = writer.repository().BlobStorage();
  std::vector<blob::Metadata> logs;
  RETURN_IF_ERROR_WRAP(storage.ListBlobs(ctx, kLogBlobPrefix,
                                         [&](const blob::Metadata& m) {
                                           logs.push_back(m);
                                           return Error();
                                         }),
                       "error listing logs");
  // LogsToKeep needs the newest first. The stable sort keeps logs with equal timestamps in listing
  // order.
  std::stable_sort(logs.begin(), logs.end(), [](const blob::Metadata& a, const blob::Metadata& b) {
    return a.timestamp > b.timestamp;
  });
  // options.clock, when set, takes the place of the repository's clock.
  const Time now = options.clock ? options.clock() : writer.repository().Now();
  const size_t keep = LogsToKeep(logs, options, now);
  CleanupLogsStats s;
  for (size_t i = 0; i < logs.size(); i++) {
    if (i < keep) {
      s.retained_blob_count++;
      s.retained_blob_size += logs[i].length;
    } else {
      s.to_delete_blob_count++;
      s.to_delete_blob_size += logs[i].length;
    }
  }
  Diagnostic(writer, StrCat("Clean up logs: ", s.to_delete_blob_count, " to delete, ",
                            s.retained_blob_count, " retained"));
  if (options.dry_run) return s;
  // Deletes one at a time, newest first among those dropped. The first error returns at once, and
  // the logs already deleted are not restored.
  for (size_t i = keep; i < logs.size(); i++) {
    RETURN_IF_ERROR_WRAP(storage.DeleteBlob(ctx, logs[i].blob_id),
                         StrCat("error deleting log ", logs[i].blob_id));
    s.deleted_blob_count++;
    s.deleted_blob_size += logs[i].length;
  }
  Diagnostic(writer, StrCat("Cleaned up ", s.deleted_blob_count, " logs."));
  return s;
}

// Collects the distinct packs named by any index entry, deleted entries included. It then reads
// each pack's metadata with five workers and returns the first lookup error, or an empty Error
// when every pack is found.
Error VerifyIndexPacks(const Context& ctx, repo::Writer& writer) {
  std::mutex mu;
  std::set<std::string> packs;
  content::manager::IterateOptions io;
  io.include_deleted = true;
  io.parallelism = 5;
  RETURN_IF_ERROR(writer.Contents().IterateContents(ctx, io, [&](const content::Info& info) {
    // The iteration runs five ways, so the shared set is guarded.
    std::lock_guard lock(mu);
    packs.insert(info.pack_blob_id);
    return Error();
  }));
  const std::vector<std::string> ids(packs.begin(), packs.end());
  std::atomic<bool> stop{false};
  Error first;
  velmora::RunParallel(5, ids.size(), stop, [&](size_t i) {
    auto m = writer.repository().BlobStorage().GetMetadata(ctx, ids[i]);
    if (m.failed()) {
      std::lock_guard lock(mu);
      if (first.ok()) first = m.error().Wrap(StrCat("pack ", ids[i], " named by the index"));
      stop = true;
    }
  });
  return first;
}

// Returns nullopt when the blob configuration has retention turned off or the storage refuses
// object locks. It returns an error if any blob failed, and the stats otherwise.
Result<std::optional<ExtendBlobRetentionStats>> ExtendBlobRetention(const Context& ctx,
                                                                    repo::Writer& writer) {
  ASSIGN_OR_RETURN_WRAP(auto cfg, writer.repository().FormatManager().BlobCfgBlob(ctx),
                        "blob configuration");
  if (!cfg.IsRetentionEnabled()) return std::optional<ExtendBlobRetentionStats>();
  Diagnostic(writer, "Extending retention time for blobs...");
  blob::Storage& storage = writer.repository().BlobStorage();
  std::mutex mu;
  std::vector<std::string> blobs;
  // Lists the blobs under the given prefixes in parallel. The callback runs concurrently, so
  // `blobs` is guarded by `mu`.
  RETURN_IF_ERROR_WRAP(
      blob::IterateAllPrefixesInParallel(ctx, 2 * Processors(), storage,
                                         {"n", "x", "tavro.repository", "tavro.blobcfg", "p", "q"},
                                         [&](const blob::Metadata& m) {
                                           std::lock_guard lock(mu);
                                           blobs.push_back(m.blob_id);
                                           return Error();
                                         }),
      "error iterating packs");
  Diagnostic(writer, StrCat("Found blobs to extend: ", blobs.size()));
  blob::ExtendOptions eo{cfg.retention_mode, cfg.retention_period};
  std::atomic<uint64_t> extended{0}, failed{0};
  std::atomic<bool> stop{false}, unsupported{false};
  velmora::RunParallel(2 * Processors(), blobs.size(), stop, [&](size_t i) {
    // A failure on one blob is logged and counted, and the others still run.
    if (Error err = storage.ExtendBlobRetention(ctx, blobs[i], eo); err.failed()) {
      // A store without object locks (the file-system store) refuses every
      // blob alike: nothing to extend there.
      if (err.Is(blob::kRetentionUnsupported)) {
        unsupported = true;
        stop = true;
        return;
      }
      Diagnostic(writer, StrCat("Failed to extend blob ", blobs[i], ": ", err.text()));
      failed++;
    } else if (++extended % 100 == 0) {
      Diagnostic(writer, StrCat("extended blobs: ", extended.load()));
    }
  });
  if (unsupported) {
    Diagnostic(writer, "The storage does not support object locks; retention not extended.");
    return std::optional<ExtendBlobRetentionStats>();
  }
  // Any single failure turns the whole run into an error and no stats are returned.
  if (failed > 0) return Error::New(StrCat("Failed to extend ", failed.load(), " blobs"));
  ExtendBlobRetentionStats s;
  // This point is reached only with no failures and no refusal, so every listed blob was extended
  // and both counts match.
  s.to_extend_blob_count = blobs.size();
  s.extended_blob_count = extended;
  s.retention_period = velmora::DurationText(cfg.retention_period);
  Diagnostic(writer, "Extended retention time for blobs");
  return std::optional<ExtendBlobRetentionStats>(s);
}

}  // namespace tavro::maintenance
