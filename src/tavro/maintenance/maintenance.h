// Running maintenance: the owner rule, the machine-local lock, the
// schedule's due times, the quick and full cycles with their task order and
// timing rules, and the entry point that collects garbage first in a full
// cycle. Every task run is recorded in the schedule (schedule.h).
//
// Time is the repository's (repo::OpenOptions::clock), so tests move it.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "common/context.h"
#include "common/result.h"
#include "common/time.h"
#include "tavro/maintenance/params/params.h"
#include "tavro/maintenance/safety.h"
#include "tavro/maintenance/schedule.h"
#include "tavro/maintenance/tasks.h"

namespace tavro::repo {
class Repository;
class Writer;
}  // namespace tavro::repo

namespace tavro::maintenance {

inline constexpr velmora::ErrorKind kNotOwned{"maintenance must be run by designated user"};

// "maintenance must be run by designated user: <owner>".
Error NotOwnedError(std::string_view owner);

// User name + "@" + host name of this client.
std::string ClientIdentity(const repo::Repository& repo);

// Decides "auto" from the parameters and schedule at `now`.
Mode DecideMode(const Params& params, const Schedule& schedule, Time now,
                const std::function<void(std::string_view)>& log);

using Callback = std::function<Error(const Context&, repo::Writer&, Mode, const Params&, Time)>;

// What a run did, for callers that tell a user: a run that is not due and
// one that found the lock held both succeed without running anything.
struct RunOutcome {
  Mode mode = Mode::kNone;        // the cycle that started; kNone when none did
  bool locked_elsewhere = false;  // another run on this machine holds the lock
  Time start;                     // the maintenance start time of the cycle
};

// The guarded start of a run: owner check (unless forced), mode decided,
// local lock taken (held elsewhere: success at once), due times advanced,
// start time read from the schedule blob, clock checked, indexes
// refreshed; then `callback`. `outcome`, when given, is filled in.
Error RunExclusive(const Context& ctx, repo::Writer& writer, Mode mode, bool force,
                   const Callback& callback, RunOutcome* outcome = nullptr);

// One cycle ("quick" or "full"); other modes fail with "unknown mode %q".
Error Run(const Context& ctx, repo::Writer& writer, Mode mode, const Params& params,
          Time start_time, const SafetyParameters& safety);

// Snapshot garbage collection recorded as a "snapshot-gc" run.
Error RunSnapshotGC(const Context& ctx, repo::Writer& writer, bool gc_delete,
                    const SafetyParameters& safety, Time start_time);

// The entry point after a backup: read-only connections refused, then
// RunExclusive with garbage collection before a full cycle.
Error RunMaintenance(const Context& ctx, repo::Writer& writer, Mode mode, bool force,
                     const SafetyParameters& safety = kSafetyFull, RunOutcome* outcome = nullptr);

// What a user sees: the parameters, the schedule with its runs, and who
// this client is.
struct MaintenanceInfo {
  Params params;
  Schedule schedule;
  std::string client_identity;
  bool is_owner = false;
};
Result<MaintenanceInfo> GetInfo(const Context& ctx, repo::Writer& writer);
// Makes `owner` ("": this client) the one that runs maintenance; stored
// when the writer flushes.
Error SetOwner(const Context& ctx, repo::Writer& writer, std::string owner = "");
Error SetCyclesEnabled(const Context& ctx, repo::Writer& writer, bool quick, bool full);

}  // namespace tavro::maintenance
