/*
 * Runs a repository's maintenance: it decides whether a quick or full cycle is due, takes a lock
 * file on this machine and then the maintenance lease shared by all clients, moves the schedule's
 * due times forward, checks the local clock against the repository's, and runs the chosen cycle
 * under the lease's context. RunMaintenance wraps RunExclusive with a callback that, for a full
 * cycle, checks the index and runs snapshot GC before Run hands the mode to a Cycle. A Cycle loads
 * one Schedule and passes it to ReportRun for each of its tasks through Record, which may also
 * verify the index packs around a task. The maintenance params (owner, enabled cycles) are read
 * and written back through the manifest manager.
 */
#include "tavro/maintenance/maintenance.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <random>

#include "common/duration_text.h"
#include "common/scope_exit.h"
#include "common/strings.h"
#include "platform/instance_lock.h"
#include "tavro/content/manager/write_manager.h"
#include "tavro/epoch/manager.h"
#include "tavro/maintenance/diagnostic_log.h"
#include "tavro/maintenance/index_check.h"
#include "tavro/maintenance/lease.h"
#include "tavro/maintenance/snapshot_gc.h"
#include "tavro/manifest/manager.h"
#include "tavro/repo/repository.h"

namespace tavro::maintenance {

using velmora::StrCat;

namespace {

// A task's statistics as its run records them.
template <typename Stats>
TaskResult WithExtra(Result<Stats> r) {
  // A failed task passes its error on unchanged; a successful one records the Extra() of its
  // statistics as the run's extra.
  if (r.failed()) return r.error();
  return std::optional<TaskExtra>(r->Extra());
}

// Used by tasks that yield only an Error: success records an empty extra, so the run still counts
// as successful without statistics.
TaskResult NoExtra(Error err) {
  if (err.failed()) return err;
  return std::optional<TaskExtra>();
}

// With a configuration file at /x/repo.config the lock is /x/repo.config.mlock, so every process
// opening that configuration competes for the same file.
std::string LockPath(repo::Repository& repo) {
  if (!repo.config_file().empty()) return repo.config_file() + ".mlock";
  // A repository opened without a configuration file (tests, one-off
  // tools) still gets one lock per repository on this machine.
  return (std::filesystem::temp_directory_path() /
          StrCat("tavro-", velmora::HexEncode(repo.UniqueID()), ".mlock"))
      .string();
}

// Holds one cycle's state. Quick or Full must run first, since each loads schedule_, which Record
// passes on to every task. The context, writer and params are held by reference and must outlive
// the Cycle.
class Cycle {
 public:
  Cycle(const Context& ctx, repo::Writer& writer, const Params& params, Time start,
        const SafetyParameters& safety)
      : ctx_(ctx),
        w_(writer),
        repo_(writer.repository()),
        params_(params),
        start_(start),
        safety_(safety) {}

  // Steps run in a fixed order and the first failure stops the rest: quick rewrite with the "q"
  // pack prefix, deletion decided from the schedule as it then is, index compaction, log cleanup.
  Error Quick() {
    ASSIGN_OR_RETURN_WRAP(schedule_, GetSchedule(ctx_, repo_), "unable to get schedule");
    // With an epoch manager the quick cycle only compacts one epoch and advances the write epoch,
    // returning before any rewrite, deletion or index compaction.
    if (epoch::Manager* epochs = repo_.EpochManager()) {
      Diagnostic(w_, "running quick epoch maintenance only");
      RETURN_IF_ERROR(CompactSingleEpoch(*epochs));
      RETURN_IF_ERROR_WRAP(AdvanceEpoch(*epochs),
                           "error to advance epoch in quick epoch maintenance task");
      return Error();
    }
    // When a previous rewrite is not finalized only the rewrite is skipped; deletion, compaction
    // and log cleanup still run.
    const RewriteTiming timing = ComputeRewriteTiming(schedule_, repo_.Now(), safety_);
    if (timing.quick_rewrite_allowed) {
      RETURN_IF_ERROR_WRAP(Rewrite(task::kQuickRewriteContents, "q"),
                           "error rewriting metadata contents");
    } else {
      Diagnostic(w_,
                 "Previous content rewrite has not been finalized yet, waiting until the next blob "
                 "deletion.");
    }
    RETURN_IF_ERROR(MaybeDeleteBlobs(/*quick=*/true));
    RETURN_IF_ERROR_WRAP(Record(task::kIndexCompaction,
                                [&]() -> TaskResult {
                                  Diagnostic(w_, "Compacting indexes...");
                                  content::indexblob::CompactOptions o;
                                  o.max_small_blobs = 8;
                                  o.disable_eventual_consistency_safety =
                                      safety_.disable_eventual_consistency_safety;
                                  return NoExtra(w_.Contents().CompactIndexes(ctx_, o));
                                }),
                         "error performing index compaction");
    return CleanupLogsTask();
  }

  // Steps in order: full rewrite with the empty pack prefix, dropping deleted contents, deletion
  // of unreferenced blobs, optional retention extension, epoch tasks, log cleanup; any failure
  // ends the cycle there.
  Error Full() {
    ASSIGN_OR_RETURN_WRAP(schedule_, GetSchedule(ctx_, repo_), "unable to get schedule");
    const RewriteTiming timing = ComputeRewriteTiming(schedule_, repo_.Now(), safety_);
    if (timing.full_rewrite_allowed) {
      RETURN_IF_ERROR_WRAP(Rewrite(task::kFullRewriteContents, ""),
                           "error rewriting contents in short packs");
    } else {
      Diagnostic(w_,
                 "Previous content rewrite has not been finalized yet, waiting until the next blob "
                 "deletion.");
    }
    // No time is found when not enough time has passed since the last successful snapshot GC; a
    // found time is what DropDeletedContents is given.
    if (auto drop = SafeDropTime(schedule_, repo_.Now(), safety_)) {
      Diagnostic(w_, StrCat("Found safe time to drop indexes: ", drop->Rfc3339Utc()));
      RETURN_IF_ERROR_WRAP(
          Record(task::kFullDropDeletedContent,
                 [&] { return WithExtra(DropDeletedContents(ctx_, w_, *drop, safety_)); }),
          "error dropping deleted contents");
    } else {
      Diagnostic(
          w_,
          "Not forgetting deleted contents yet since not enough time has passed since previous "
          "successful Snapshot GC. Will try again next time.");
    }
    RETURN_IF_ERROR(MaybeDeleteBlobs(/*quick=*/false));
    if (params_.extend_object_locks) {
      RETURN_IF_ERROR_WRAP(Record(task::kExtendBlobRetention,
                                  [&]() -> TaskResult {
                                    // ExtendBlobRetention yields optional statistics: an empty
                                    // value records the run without extra, where WithExtra would
                                    // always expect statistics.
                                    auto r = ExtendBlobRetention(ctx_, w_);
                                    if (r.failed()) return r.error();
                                    if (!r->has_value()) return std::optional<TaskExtra>();
                                    return std::optional<TaskExtra>((*r)->Extra());
                                  }),
                           "error extending object lock retention time");
    } else {
      Diagnostic(w_, "Extending object lock retention-period is disabled.");
    }
    if (epoch::Manager* epochs = repo_.EpochManager()) {
      Error err = FullEpochTasks(*epochs);
      if (err.failed()) return err.Wrap("error cleaning up epoch manager");
    }
    return CleanupLogsTask();
  }

 private:
  // Every task of a cycle goes through here. When VerifiedAround draws true the task is wrapped:
  // index packs are verified first, and a failure there means the task never runs; after a
  // successful task they are verified again.
  Error Record(std::string_view type, const std::function<TaskResult()>& task) {
    if (!VerifiedAround(type)) return ReportRun(ctx_, repo_, type, &schedule_, task);
    return ReportRun(ctx_, repo_, type, &schedule_, [&]() -> TaskResult {
      RETURN_IF_ERROR_WRAP(VerifyIndexPacks(ctx_, w_), "maintenance verify contents");
      TaskResult r = task();
      if (r.ok()) RETURN_IF_ERROR_WRAP(VerifyIndexPacks(ctx_, w_), "maintenance verify contents");
      return r;
    });
  }

  // Whether this task's run checks the index around it, drawn once per task
  // at the repository's maintenance_content_verify_percent.
  bool VerifiedAround(std::string_view type) {
    // These four task types are never wrapped in verification, whatever the configured percent.
    if (type == task::kSnapshotGC || type == task::kCleanupEpochMarkers ||
        type == task::kCleanupLogs || type == task::kExtendBlobRetention) {
      return false;
    }
    const std::optional<double> percent = repo_.switches().maintenance_content_verify_percent;
    if (!percent) return false;
    // A draw in [0, 100) compared against the percent: with 25 about one task in four is verified,
    // 0 never verifies and 100 always does. Unset means no verification.
    return std::uniform_real_distribution<double>(0, 100)(random_) < *percent;
  }

  // Quick passes "q" and Full passes the empty prefix as pack_prefix; both write short packs.
  Error Rewrite(std::string_view type, std::string prefix) {
    return Record(type, [&] {
      RewriteContentsOptions o;
      o.short_packs = true;
      o.pack_prefix = std::move(prefix);
      return WithExtra(RewriteContents(ctx_, w_, o, safety_));
    });
  }

  // not_after_time is start_, the repository timestamp taken in RunExclusive, so the cutoff does
  // not rest on the local clock.
  Error DeleteBlobs(std::string_view type, std::string prefix) {
    return Record(type, [&] {
      DeleteUnreferencedPacksOptions o;
      o.parallel = params_.list_parallelism;
      o.prefix = std::move(prefix);
      o.not_after_time = start_;
      return WithExtra(DeleteUnreferencedPacks(ctx_, w_, o, safety_));
    });
  }

  // Decided from the schedule as it is now: a rewrite earlier in this
  // cycle makes deletion wait for its orphans' delay.
  Error MaybeDeleteBlobs(bool quick) {
    const RewriteTiming timing = ComputeRewriteTiming(schedule_, repo_.Now(), safety_);
    if (!timing.blob_deletion_due) {
      SkipDeletion(timing);
      return Error();
    }
    // A full cycle always deletes with the empty prefix; a quick one widens to that only after a
    // recent full rewrite, and otherwise limits deletion to the "q" prefix.
    if (!quick) {
      return DeleteBlobs(task::kFullDeleteBlobs, "").Wrap("error deleting unreferenced blobs");
    }
    if (timing.recent_full_rewrite) {
      Diagnostic(w_, "Had recent full rewrite - performing full pack deletion.");
      return DeleteBlobs(task::kFullDeleteBlobs, "")
          .Wrap("error deleting unreferenced metadata packs");
    }
    Diagnostic(w_, "Performing quick pack deletion.");
    return DeleteBlobs(task::kQuickDeleteBlobs, "q")
        .Wrap("error deleting unreferenced metadata packs");
  }

  void SkipDeletion(const RewriteTiming& timing) {
    // Truncated to whole seconds for the message, so 90.7 s left is reported as 90 seconds.
    auto wait = std::chrono::duration_cast<std::chrono::seconds>(timing.deletion_wait);
    Diagnostic(w_, StrCat("Skipping pack deletion because not enough time has passed yet (",
                          velmora::DurationText(wait), " left)"));
  }

  // Runs last in both cycles, so only when every earlier step succeeded; the retention comes from
  // params, or its default when none is set.
  Error CleanupLogsTask() {
    return Record(
               task::kCleanupLogs,
               [&] { return WithExtra(CleanupLogs(ctx_, w_, params_.log_retention.OrDefault())); })
        .Wrap("error cleaning up logs");
  }

  Error CompactSingleEpoch(epoch::Manager& epochs) {
    Diagnostic(w_, "Compacting an eligible uncompacted epoch...");
    return Record(task::kCompactSingleEpoch,
                  [&] { return NoExtra(epochs.MaybeCompactSingleEpoch(ctx_)); })
        .Wrap("error compacting single epoch");
  }

  Error AdvanceEpoch(epoch::Manager& epochs) {
    Diagnostic(w_, "Advancing epoch markers...");
    return Record(
               task::kAdvanceEpoch,
               [&]() -> TaskResult {
                 // Current is read before and after, with Refresh between so the second read sees
                 // any new write epoch; 7 before and 8 after records {8, true}.
                 ASSIGN_OR_RETURN(auto before, epochs.Current(ctx_));
                 RETURN_IF_ERROR(epochs.MaybeAdvanceWriteEpoch(ctx_));
                 RETURN_IF_ERROR(epochs.Refresh(ctx_));
                 ASSIGN_OR_RETURN(auto after, epochs.Current(ctx_));
                 AdvanceEpochStats s{after->write_epoch, after->write_epoch != before->write_epoch};
                 return std::optional<TaskExtra>(s.Extra());
               })
        .Wrap("error advancing epoch marker");
  }

  // Order: compact one epoch, advance markers, build a range checkpoint, clean up markers, delete
  // superseded index blobs; a failure stops the steps after it.
  Error FullEpochTasks(epoch::Manager& epochs) {
    RETURN_IF_ERROR(CompactSingleEpoch(epochs));
    RETURN_IF_ERROR(AdvanceEpoch(epochs));
    Diagnostic(w_, "Attempting to compact a range of epoch indexes ...");
    RETURN_IF_ERROR(Record(task::kGenerateEpochRangeIndex, [&] {
                      return NoExtra(epochs.MaybeGenerateRangeCheckpoint(ctx_));
                    }).Wrap("error creating epoch range indexes"));
    Diagnostic(w_, "Cleaning up unneeded epoch markers...");
    RETURN_IF_ERROR(Record(task::kCleanupEpochMarkers, [&] {
                      return NoExtra(epochs.CleanupMarkers(ctx_));
                    }).Wrap("error removing epoch markers"));
    Diagnostic(w_, "Cleaning up old index blobs which have already been compacted...");
    return Record(task::kDeleteSupersededEpochIndexes,
                  [&] { return NoExtra(epochs.CleanupSupersededIndexes(ctx_)); })
        .Wrap("error removing superseded epoch index blobs");
  }

  const Context& ctx_;
  repo::Writer& w_;
  repo::Repository& repo_;
  const Params& params_;
  const Time start_;
  const SafetyParameters safety_;
  Schedule schedule_;
  // Seeded once per Cycle and used only for the verification draws.
  std::mt19937_64 random_{std::random_device()()};
};

}  // namespace

Error NotOwnedError(std::string_view owner) {
  return Error::New(kNotOwned, StrCat("maintenance must be run by designated user: ", owner));
}

std::string ClientIdentity(const repo::Repository& repo) {
  return OwnerName(repo.client_options().user_name, repo.client_options().host_name);
}

// Full is checked before quick, so when both are due the full cycle wins and the quick one is not
// reported; a disabled cycle is never chosen. An empty log means nothing is said.
Mode DecideMode(const Params& params, const Schedule& schedule, Time now,
                const std::function<void(std::string_view)>& log) {
  auto say = [&](std::string_view line) {
    if (log) log(line);
  };
  // A due time more than one interval ahead was set by a clock that ran
  // ahead; waiting for it would put maintenance off for as long.
  auto skewed = [&](std::string_view cycle, Time next, std::chrono::nanoseconds interval) {
    // With a 1 h interval and now at 10:00, a due time of 11:30 counts as skewed and due at once,
    // while 10:45 is simply not due yet. A zero or negative interval turns the check off.
    if (interval.count() <= 0 || !(next > now + interval)) return false;
    say(StrCat("next ", cycle, " maintenance cycle was set for ", next.Rfc3339Local(),
               ", more than one interval from now (", now.Rfc3339Local(),
               "): a clock was ahead; due now"));
    return true;
  };
  if (params.full_cycle.enabled) {
    // The negated comparison treats a due time equal to now as due.
    if (!(now < schedule.next_full_maintenance_time) ||
        skewed("full", schedule.next_full_maintenance_time, params.full_cycle.interval)) {
      say("due for full maintenance cycle");
      return Mode::kFull;
    }
    say(StrCat("not due for full maintenance cycle until ",
               schedule.next_full_maintenance_time.Rfc3339Local()));
  } else {
    say("full maintenance cycle not enabled");
  }
  if (params.quick_cycle.enabled) {
    if (!(now < schedule.next_quick_maintenance_time) ||
        skewed("quick", schedule.next_quick_maintenance_time, params.quick_cycle.interval)) {
      say("due for quick maintenance cycle");
      return Mode::kQuick;
    }
    say(StrCat("not due for quick maintenance cycle until ",
               schedule.next_quick_maintenance_time.Rfc3339Local()));
  } else {
    say("quick maintenance cycle not enabled");
  }
  return Mode::kNone;
}

Error RunExclusive(const Context& ctx, repo::Writer& writer, Mode mode, bool force,
                   const Callback& callback, RunOutcome* outcome) {
  // A null outcome is redirected to a local so later writes need no checks; resetting it keeps
  // fields from an earlier use from showing through.
  RunOutcome ignored;
  if (!outcome) outcome = &ignored;
  *outcome = RunOutcome();
  repo::Repository& repo = writer.repository();
  // Indexes are instead refreshed explicitly just before the callback runs.
  writer.Contents().DisableIndexRefresh();
  ASSIGN_OR_RETURN_WRAP(Params params, GetParams(ctx, *manifest::Manager::ForWriter(writer)),
                        "unable to get maintenance params");
  const std::string identity = ClientIdentity(repo);
  // Without force only the configured owner passes. With force a non-owner passes, but kAuto below
  // still resolves to kNone for it, so force changes the result only with an explicit mode.
  if (!force && identity != params.owner) return NotOwnedError(params.owner);

  if (mode == Mode::kAuto) {
    if (identity != params.owner) {
      Diagnostic(writer, StrCat("maintenance owned by another user '", params.owner, "'"));
      mode = Mode::kNone;
    } else {
      auto schedule = GetSchedule(ctx, repo);
      if (schedule.failed()) {
        return schedule.error()
            .Wrap("error getting status")
            .Wrap("unable to determine if maintenance is required");
      }
      mode = DecideMode(params, *schedule, repo.Now(),
                        [&](std::string_view l) { Diagnostic(writer, l); });
    }
  }
  if (mode == Mode::kNone) {
    Diagnostic(writer, "not due for maintenance");
    return Error();
  }

  const std::string lock_path = LockPath(repo);
  Diagnostic(writer, StrCat("Acquiring maintenance lock in file ", lock_path));
  // A held lock yields false rather than an error: another local run is reported through outcome
  // and this call succeeds without running.
  auto lock = velmora::platform::TryInstanceLock(lock_path);
  if (lock.failed()) return lock.error().Wrap("error acquiring maintenance lock");
  if (!*lock) {
    Diagnostic(writer, "maintenance is already in progress locally");
    outcome->locked_elsewhere = true;
    return Error();
  }

  // Across clients, whatever the owner or --force: two runs deleting from
  // their own views of the index delete what the other one just moved.
  ASSIGN_OR_RETURN(std::unique_ptr<Lease> lease, Lease::Acquire(ctx, repo, identity));
  // From here on work uses the lease's context, which is cancelled when renewal fails, so the
  // tasks stop before another client could take the lease.
  const Context& run_ctx = lease->context();
  {
    // Due times move before any task runs, so a failing cycle is next
    // tried one interval later.
    auto schedule = GetSchedule(run_ctx, repo);
    if (schedule.failed()) {
      return schedule.error()
          .Wrap("error getting schedule")
          .Wrap("error updating maintenance schedule");
    }
    const Time now = repo.Now();
    // Only a full run moves the full due time, while every run moves the quick one: a full run at
    // 10:00 with 1 h quick and 24 h full intervals sets quick to 11:00 and full to 10:00 the next
    // day.
    if (mode == Mode::kFull)
      schedule->next_full_maintenance_time = now + params.full_cycle.interval;
    schedule->next_quick_maintenance_time = now + params.quick_cycle.interval;
    RETURN_IF_ERROR_WRAP(SetSchedule(run_ctx, repo, *schedule),
                         "error updating maintenance schedule");
  }
  ASSIGN_OR_RETURN_WRAP(blob::Metadata meta,
                        repo.BlobStorage().GetMetadata(run_ctx, kScheduleBlobID),
                        "error getting maintenance blob time");
  // The start time is the store's timestamp of the schedule blob just written, so cutoffs such as
  // not_after_time follow the repository's clock; a local clock further than kMaxClockSkew from it
  // in either direction refuses the run.
  const Time start = meta.timestamp;
  const Time local = repo.Now();
  const auto skew = local > start ? local - start : start - local;
  if (skew > content::manager::kMaxClockSkew) {
    return Error::New(
               StrCat("clock skew detected: local clock is out of sync with repository "
                      "timestamp by more than allowed ",
                      velmora::DurationText(content::manager::kMaxClockSkew),
                      " (local: ", local.Rfc3339Local(), " repository: ", start.Rfc3339Local(),
                      " skew: ", velmora::DurationText(skew), "). Refusing to run maintenance."))
        .Wrap("error checking for clock skew");
  }
  outcome->mode = mode;
  outcome->start = start;
  Diagnostic(writer, StrCat("Running ", ModeName(mode), " maintenance..."));
  // Logs the finish line on every exit after this point, errors included.
  velmora::ScopeExit finished([&writer, mode] {
    Diagnostic(writer, StrCat("Finished ", ModeName(mode), " maintenance."));
  });
  RETURN_IF_ERROR_WRAP(repo.Refresh(run_ctx), "error refreshing indexes before maintenance");
  RETURN_IF_ERROR_WRAP(writer.Contents().Refresh(run_ctx),
                       "error refreshing indexes before maintenance");
  Error err = callback(run_ctx, writer, mode, params, start);
  // A failed run while the lease was lost carries the loss in its message; a lost lease with a
  // successful run is not reported as an error.
  if (Error lost = lease->Lost(); lost.failed() && err.failed()) return err.Wrap(lost.text());
  return err;
}

Error Run(const Context& ctx, repo::Writer& writer, Mode mode, const Params& params,
          Time start_time, const SafetyParameters& safety) {
  Cycle cycle(ctx, writer, params, start_time, safety);
  switch (mode) {
    case Mode::kQuick:
      return cycle.Quick();
    case Mode::kFull:
      return cycle.Full();
    default:
      // kAuto and kNone are resolved or returned early in RunExclusive, so reaching them here
      // yields an error.
      return Error::New(StrCat("unknown mode \"", ModeName(mode), "\""));
  }
}

Error RunSnapshotGC(const Context& ctx, repo::Writer& writer, bool gc_delete,
                    const SafetyParameters& safety, Time start_time) {
  // Passes no schedule, unlike the tasks of a Cycle, so this run is reported without the cycle's
  // shared schedule.
  return ReportRun(
             ctx, writer.repository(), task::kSnapshotGC, nullptr,
             [&] { return WithExtra(CollectGarbage(ctx, writer, gc_delete, safety, start_time)); })
      .Wrap("error running snapshot gc");
}

namespace {

// A collection on a damaged index would take the contents of the snapshots
// whose manifests the lost index blobs named for garbage. Packs younger
// than the contents a collection may delete do not matter to it.
Error CheckIndexBeforeCollecting(const Context& ctx, repo::Writer& writer,
                                 const SafetyParameters& safety) {
  // The smaller of the two ages is passed as min_age: 1 h and 24 h give 1 h.
  const auto min_age = std::min<std::chrono::nanoseconds>(kUnindexedPackMinAge,
                                                          safety.min_content_age_subject_to_gc);
  ASSIGN_OR_RETURN_WRAP(IndexDamage damage, FindUnindexedPacks(ctx, writer, min_age),
                        "unable to check the index");
  if (damage.ok()) return Error();
  for (const UnindexedPack& p : damage.packs) {
    Diagnostic(writer, StrCat("pack holds contents no index names: ", p.blob_id));
  }
  return IndexDamageError(damage).Wrap("refusing to collect garbage");
}

}  // namespace

Error RunMaintenance(const Context& ctx, repo::Writer& writer, Mode mode, bool force,
                     const SafetyParameters& safety, RunOutcome* outcome) {
  // Refused before anything is read or locked.
  if (writer.repository().client_options().read_only) {
    return Error::New("not running maintenance on read-only repository connection");
  }
  // Diagnostics of the whole run go into this log while enabled is in scope, and it is flushed
  // once after RunExclusive returns, whatever its result.
  DiagnosticLog diagnostics(writer.repository());
  ScopedDiagnosticLog enabled(writer, &diagnostics);
  Error err = RunExclusive(
      ctx, writer, mode, force,
      [&](const Context& c, repo::Writer& w, Mode chosen, const Params& p, Time start) -> Error {
        // Snapshot GC with deletion runs only in a full cycle, after the index check and before
        // the cycle's own tasks; a failure of either skips the cycle.
        if (chosen == Mode::kFull) {
          RETURN_IF_ERROR(CheckIndexBeforeCollecting(c, w, safety));
          RETURN_IF_ERROR_WRAP(RunSnapshotGC(c, w, true, safety, start), "snapshot GC failure");
        }
        return Run(c, w, chosen, p, start, safety);
      },
      outcome);
  // The log is a help for support; failing to store it fails no run.
  if (Error flush = diagnostics.Flush(ctx); flush.failed() && writer.repository().log()) {
    writer.repository().log()(StrCat("unable to write diagnostic log: ", flush.text()));
  }
  return err;
}

Result<MaintenanceInfo> GetInfo(const Context& ctx, repo::Writer& writer) {
  MaintenanceInfo info;
  ASSIGN_OR_RETURN_WRAP(info.params, GetParams(ctx, *manifest::Manager::ForWriter(writer)),
                        "unable to get maintenance params");
  ASSIGN_OR_RETURN(info.schedule, GetSchedule(ctx, writer.repository()));
  info.client_identity = ClientIdentity(writer.repository());
  info.is_owner = info.client_identity == info.params.owner;
  return info;
}

namespace {
// Reads the current params, lets change edit them in place and writes the whole set back, so
// fields the change leaves alone keep their stored values.
Error UpdateParams(const Context& ctx, repo::Writer& writer,
                   const std::function<void(Params&)>& change) {
  auto manifests = manifest::Manager::ForWriter(writer);
  ASSIGN_OR_RETURN_WRAP(Params p, GetParams(ctx, *manifests), "unable to get maintenance params");
  change(p);
  return SetParams(ctx, *manifests, p);
}
}  // namespace

Error SetOwner(const Context& ctx, repo::Writer& writer, std::string owner) {
  // An empty owner makes this client the owner, with the same identity RunExclusive compares
  // against params.owner.
  if (owner.empty()) owner = ClientIdentity(writer.repository());
  return UpdateParams(ctx, writer, [&](Params& p) { p.owner = owner; });
}

// Both flags are written on every call; changing one keeps the other only if the caller passes its
// current value.
Error SetCyclesEnabled(const Context& ctx, repo::Writer& writer, bool quick, bool full) {
  return UpdateParams(ctx, writer, [&](Params& p) {
    p.quick_cycle.enabled = quick;
    p.full_cycle.enabled = full;
  });
}

}  // namespace tavro::maintenance
