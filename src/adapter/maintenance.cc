// Maintenance after a backup: this device takes the maintenance over from
// an owner that has been idle for 10 days, then the engine decides what is
// due.
#include <algorithm>

#include "adapter/repo.h"
#include "tavro/maintenance/maintenance.h"
#include "tavro/maintenance/params/params.h"
#include "tavro/manifest/manager.h"
#include "tavro/snapshot/snapshots.h"

namespace velmora::adapter {

namespace engine = tavro::repo;
namespace maint = tavro::maintenance;

namespace {

constexpr char kMaintenancePurpose[] = "velmora:maintenance";
constexpr auto kOwnerIdle = std::chrono::hours(24 * 10);

// The latest end of any recorded run of any task; zero when none.
Time LatestRun(const maint::Schedule& schedule) {
  Time latest;
  for (const auto& [type, runs] : schedule.runs) {
    for (const maint::RunInfo& run : runs) latest = std::max(latest, run.end);
  }
  return latest;
}

}  // namespace

Time Repo::CreatedAt(const Context& ctx) {
  Time now = engine_->Now();
  auto session = tavro::snapshot::Session::ForReading(ctx, *engine_);
  if (session.failed()) return now;
  auto sources = tavro::snapshot::ListSources(ctx, (*session)->manifests());
  if (sources.failed()) return now;
  Time earliest = now;
  for (const auto& source : *sources) {
    auto snapshots = tavro::snapshot::ListSnapshots(ctx, (*session)->manifests(), source);
    if (snapshots.failed()) continue;
    for (const auto& m : *snapshots)
      earliest = std::min(earliest, Time::FromUnixNanos(m.start_time.UnixNanosClamped()));
  }
  return earliest;
}

Error Repo::Maintenance(const Context& ctx) {
  ASSIGN_OR_RETURN(auto op, BeginOperation(ctx));
  const Context& c = op->ctx();
  engine::WriteSessionOptions options;
  options.purpose = kMaintenancePurpose;
  Error err = engine::WriteSession(c, *engine_, options, [&](const Context& cc, engine::Writer& w) {
    ASSIGN_OR_RETURN(maint::Params params,
                     maint::GetParams(cc, *tavro::manifest::Manager::ForWriter(w)));
    const std::string me = maint::OwnerName(target_.username, target_.hostname);
    if (params.owner != me) {
      ASSIGN_OR_RETURN(maint::Schedule schedule, maint::GetSchedule(cc, *engine_));
      const Time now = engine_->Now();
      const Time latest = LatestRun(schedule);
      if (!latest.IsZero() && now - latest < kOwnerIdle) return Error();
      if (latest.IsZero() && now - CreatedAt(cc) < kOwnerIdle) return Error();
      RETURN_IF_ERROR(maint::SetOwner(cc, w, me));
      // The run below reads the owner from the repository.
      RETURN_IF_ERROR(w.Flush(cc));
    }
    return maint::RunMaintenance(cc, w, maint::Mode::kAuto, /*force=*/false, maint::kSafetyFull);
  });
  if (err.Is(maint::kNotOwned)) return Error();
  return err;
}

}  // namespace velmora::adapter
