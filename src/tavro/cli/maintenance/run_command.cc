// tavro maintenance run: runs a quick or full maintenance cycle now and
// says which tasks ran.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "common/duration_text.h"
#include "common/strings.h"
#include "tavro/cli/command.h"
#include "tavro/cli/connection.h"
#include "tavro/cli/session.h"
#include "tavro/maintenance/maintenance.h"

namespace tavro::cli {
namespace {

using velmora::Context;
using velmora::Error;
using velmora::Time;

std::string RunUsage() {
  return std::string(
             "usage: tavro maintenance run [--full] [--force] [--safety full|none]\n\n"
             "Runs the quick maintenance cycle now, or the full one (garbage collection\n"
             "of the snapshots' data first). Only the owner of maintenance runs it (see\n"
             "'tavro maintenance info').\n\n"
             "flags:\n"
             "  --full               the full cycle instead of the quick one\n"
             "  --force              run even though this client is not the owner\n"
             "  --safety full|none   the time margins that guard every deletion (default\n"
             "                       full). \"none\" deletes what is unused at once: only for\n"
             "                       a repository that no other client writes to meanwhile.\n"
             "                       A backup running elsewhere loses the data it has written\n"
             "                       and not yet indexed, and the snapshot it then saves can\n"
             "                       name contents this run deleted: that snapshot is damaged.\n"
             "                       Maintenance runs of two clients never overlap, whatever\n"
             "                       the flags: the second one fails, naming the first\n\n") +
         ConnectionUsage() + kExitStatusUsage;
}

// The plain-words refusal when this client is not the owner.
Error NotOwner(const Context& ctx, repo::Writer& writer) {
  // Reads the maintenance info again to name the current owner and this client's identity in the
  // refusal.
  ASSIGN_OR_RETURN(maintenance::MaintenanceInfo info, maintenance::GetInfo(ctx, writer));
  const std::string how =
      "Make this client the owner with 'tavro maintenance set --owner me', or run once "
      "anyway with --force.";
  // An empty owner means no client is set. Both messages point to "--owner me" and "--force".
  if (info.params.owner.empty()) {
    return Error::New("no client is set to run maintenance of this repository (this client is " +
                      info.client_identity + "). " + how);
  }
  return Error::New("maintenance of this repository is run by " + info.params.owner +
                    ", not by this client (" + info.client_identity +
                    "). Run it there, or make this client the owner with 'tavro maintenance set "
                    "--owner me', or run here anyway with --force.");
}

// The tasks recorded since `since`, in the order they ran.
Error PrintSummary(const Context& ctx, repo::Repository& repo, maintenance::Mode mode, Time since) {
  ASSIGN_OR_RETURN(maintenance::Schedule schedule, maintenance::GetSchedule(ctx, repo));
  struct Ran {
    std::string type;
    maintenance::RunInfo run;
  };
  std::vector<Ran> ran;
  // The schedule groups runs by task type. Every run that started at or after `since` is kept,
  // including one that started at exactly that time.
  for (const auto& [type, runs] : schedule.runs) {
    for (const maintenance::RunInfo& r : runs) {
      if (!(r.start < since)) ran.push_back({type, r});
    }
  }
  // Sorting by start time puts the runs from all task types back into the order in which they ran.
  std::sort(ran.begin(), ran.end(),
            [](const Ran& a, const Ran& b) { return a.run.start < b.run.start; });
  std::printf("%s maintenance: %zu task%s\n", std::string(maintenance::ModeName(mode)).c_str(),
              ran.size(), ran.size() == 1 ? "" : "s");
  for (const Ran& r : ran) {
    // Truncated to whole milliseconds before it is printed.
    const auto took =
        std::chrono::duration_cast<std::chrono::milliseconds>(r.run.end - r.run.start);
    // A successful run prints "ok"; a failed one prints "failed: " followed by its recorded error.
    std::printf("  %-32s %-8s %s%s\n", r.type.c_str(), velmora::DurationText(took).c_str(),
                r.run.success ? "ok" : "failed: ", r.run.success ? "" : r.run.error.c_str());
  }
  return Error();
}

}  // namespace

int RunMaintenanceRun(const std::vector<std::string>& raw) {
  if (PrintHelp(raw, RunUsage())) return kExitOk;
  // "safety" takes a value, while "full" and "force" are switches.
  auto parsed = ParseArgs(raw, {kConfigFileFlag, "safety"}, {"full", "force"});
  if (parsed.failed()) return UsageError(parsed.error().text(), RunUsage());
  if (!parsed->positional.empty()) return UsageError("too many arguments", RunUsage());
  const std::string safety_name = FlagValue(*parsed, "safety");
  // An empty value means the flag was absent, which selects the full margins.
  if (!safety_name.empty() && safety_name != "full" && safety_name != "none") {
    return UsageError("--safety needs full or none, not " + velmora::Quote(safety_name),
                      RunUsage());
  }
  const maintenance::SafetyParameters& safety =
      safety_name == "none" ? maintenance::kSafetyNone : maintenance::kSafetyFull;
  const maintenance::Mode mode =
      parsed->flags.count("full") ? maintenance::Mode::kFull : maintenance::Mode::kQuick;
  const bool force = parsed->flags.count("force") > 0;

  Context ctx = Context::Background();
  Error err = WithWriteSession(
      ctx, *parsed, "maintenance run",
      [&](const Context& c, repo::Repository& repo, snapshot::Session& s) -> Error {
        // Taken from the repository's clock before the cycle starts, so it is compared with
        // recorded start times on the same clock.
        const Time since = repo.Now();
        maintenance::RunOutcome outcome;
        Error run = maintenance::RunMaintenance(c, s.writer(), mode, force, safety, &outcome);
        // The run's own error is replaced by a refusal that names the owner and the ways around
        // it; the test expects exit status 1.
        if (run.Is(maintenance::kNotOwned)) return NotOwner(c, s.writer());
        // The instance lock is held by another process. The run test expects exit status 0 here
        // and no recorded tasks.
        if (outcome.locked_elsewhere) {
          std::printf(
              "Maintenance is already running on this computer; nothing was done this time.\n");
          return run;
        }
        // A failed task is recorded too: the summary shows how far the
        // cycle got before the error is reported.
        Error summary;
        // The summary uses the mode that outcome reports and is skipped when that mode is kNone.
        if (outcome.mode != maintenance::Mode::kNone) {
          summary = PrintSummary(c, repo, outcome.mode, since);
        }
        // A failed run is reported before a failed summary. The summary error is wrapped only when
        // the cycle itself succeeded.
        if (run.failed()) return run;
        if (summary.failed()) return summary.Wrap("maintenance ran, but its record does not read");
        return Error();
      });
  return ExitStatus(err);
}

}  // namespace tavro::cli
