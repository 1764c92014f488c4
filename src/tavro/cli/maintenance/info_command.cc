// tavro maintenance info: who runs maintenance, when each cycle is next
// due, and how the last runs of each task went.
#include <cstdio>
#include <string>
#include <vector>

#include "common/bytes_text.h"
#include "common/duration_text.h"
#include "common/json.h"
#include "common/strings.h"
#include "tavro/cli/command.h"
#include "tavro/cli/connection.h"
#include "tavro/cli/maintenance/params_flags.h"
#include "tavro/cli/session.h"
#include "tavro/maintenance/maintenance.h"

namespace tavro::cli {
namespace {

using velmora::Context;
using velmora::Error;
using velmora::Json;
using velmora::Time;

// Runs shown per task type in text; --json shows every run kept.
constexpr size_t kRunsShown = 3;

// The count in the text comes from kRunsShown, so the help stays right if that limit changes.
std::string InfoUsage() {
  return "usage: tavro maintenance info [--json]\n\n"
         "Shows which client runs maintenance, whether the quick and full cycles are\n"
         "on and when they are next due, and the last runs of each task (newest\n"
         "first, " +
         std::to_string(kRunsShown) + " of each; --json: all of them, with the parameters).\n\n" +
         ConnectionUsage() + kExitStatusUsage;
}

// Three cases: no owner set, this client is the owner, or another client is; only the last shows
// two identities.
std::string OwnerText(const maintenance::MaintenanceInfo& info) {
  if (info.params.owner.empty()) return "(none; this client is " + info.client_identity + ")";
  if (info.is_owner) return info.params.owner + " (this client)";
  return info.params.owner + " (this client is " + info.client_identity + ")";
}

// A zero time means the cycle never ran. A time not after now is overdue and is shown with when it
// fell due. Example: next at 10:00 and now 10:05 gives "due now (since" followed by 10:00 in local
// time. Any later time is shown as the next run.
std::string NextText(Time next, Time now) {
  if (next.IsZero()) return "due now (never ran)";
  if (!(now < next)) return "due now (since " + LocalTimeText(next.UnixNanos()) + ")";
  return "next " + LocalTimeText(next.UnixNanos());
}

// A statistics record as "key value, ...", sizes as byte counts.
std::string StatsText(const maintenance::TaskExtra& extra) {
  std::string out;
  // A record whose data is not a JSON object prints as an empty line.
  if (!extra.data.is_object()) return out;
  for (const auto& [key, value] : extra.data.items()) {
    if (!out.empty()) out += ", ";
    out += key + " ";
    // Only unsigned numbers under keys ending in "Size" become byte counts, for example a size of
    // 2048 passed through BytesToString; negative or fractional sizes print as JSON text, like any
    // other value.
    if (velmora::EndsWith(key, "Size") && value.is_number_unsigned()) {
      out += velmora::BytesToString(value.get<int64_t>());
    } else if (value.is_string()) {
      out += value.get<std::string>();
    } else {
      out += velmora::DumpJson(value);
    }
  }
  return out;
}

void PrintText(const maintenance::MaintenanceInfo& info, Time now) {
  const maintenance::Schedule& s = info.schedule;
  std::printf("owner:        %s\n", OwnerText(info).c_str());
  std::printf("quick cycle:  %s, %s\n", CycleText(info.params.quick_cycle).c_str(),
              NextText(s.next_quick_maintenance_time, now).c_str());
  std::printf("full cycle:   %s, %s\n", CycleText(info.params.full_cycle).c_str(),
              NextText(s.next_full_maintenance_time, now).c_str());
  if (s.runs.empty()) {
    std::printf("\nno maintenance task has run yet\n");
    return;
  }
  std::printf("\nlast runs (newest first, at most %zu of each task):\n", kRunsShown);
  // Runs print in their stored order, and the inner loop stops after kRunsShown; with four
  // advance-epoch runs, only the first three appear.
  for (const auto& [type, runs] : s.runs) {
    std::printf("  %s\n", type.c_str());
    for (size_t i = 0; i < runs.size() && i < kRunsShown; ++i) {
      const maintenance::RunInfo& r = runs[i];
      // The run's length is end minus start, cut to whole milliseconds before formatting.
      const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(r.end - r.start);
      // A failed run prints "failed: " and its error where a successful run prints "ok".
      std::printf("    %s  %-8s %s%s\n", LocalTimeText(r.start.UnixNanos()).c_str(),
                  velmora::DurationText(took).c_str(),
                  r.success ? "ok" : "failed: ", r.success ? "" : r.error.c_str());
      for (const maintenance::TaskExtra& e : r.extra) {
        std::printf("      %s\n", StatsText(e).c_str());
      }
    }
  }
}

Json InfoJson(const maintenance::MaintenanceInfo& info) {
  Json j = Json::object();
  j["clientIdentity"] = info.client_identity;
  j["isOwner"] = info.is_owner;
  j["params"] = maintenance::ToJson(info.params);
  j["schedule"] = maintenance::ToJson(info.schedule);
  return j;
}

}  // namespace

int RunMaintenanceInfo(const std::vector<std::string>& raw) {
  // Help is checked before parsing, so "--help" works even next to a flag the parser would refuse.
  if (PrintHelp(raw, InfoUsage())) return kExitOk;
  auto parsed = ParseArgs(raw, {kConfigFileFlag}, {"json"});
  if (parsed.failed()) return UsageError(parsed.error().text(), InfoUsage());
  if (!parsed->positional.empty()) return UsageError("too many arguments", InfoUsage());
  Context ctx = Context::Background();
  // The callback's error comes back through WithReadSession, and ExitStatus turns any failure into
  // exit status 1.
  Error err = WithReadSession(
      ctx, *parsed, [&](const Context& c, repo::Repository& repo, snapshot::Session& s) -> Error {
        ASSIGN_OR_RETURN(maintenance::MaintenanceInfo info, maintenance::GetInfo(c, s.writer()));
        if (parsed->flags.count("json")) {
          std::printf("%s\n", velmora::DumpJson(InfoJson(info), 2).c_str());
        } else {
          // "Now" comes from the repository's clock, the same clock the due times are compared
          // against.
          PrintText(info, repo.Now());
        }
        return Error();
      });
  return ExitStatus(err);
}

}  // namespace tavro::cli
