// tavro maintenance params show|set: the repository's maintenance
// parameters (which client runs maintenance, how often each cycle is due,
// how long diagnostic logs stay).
#include <cstdio>
#include <string>
#include <vector>

#include "common/duration_text.h"
#include "common/json.h"
#include "common/strings.h"
#include "tavro/cli/command.h"
#include "tavro/cli/connection.h"
#include "tavro/cli/session.h"
#include "tavro/cli/snapshot/progress_line.h"
#include "tavro/maintenance/params/params.h"

namespace tavro::cli {
namespace {

using maintenance::Params;
using velmora::Context;
using velmora::Error;

std::string ParamsUsage() {
  return "usage: tavro maintenance params show [--json]\n"
         "       tavro maintenance params set FLAGS...\n\n"
         "flags of \"set\" (what is not named stays as it was):\n"
         "  --owner USER@HOST|me           the one client that runs maintenance (\"me\":\n"
         "                                 this connection's user and host)\n"
         "  --quick-cycle true|false       run the quick cycle\n"
         "  --quick-interval DURATION      time between quick cycles (1h, 30m, ...)\n"
         "  --full-cycle true|false        run the full cycle\n"
         "  --full-interval DURATION       time between full cycles\n"
         "  --log-max-total-size BYTES     diagnostic logs kept: total size,\n"
         "  --log-max-count N              number,\n"
         "  --log-max-age DURATION         and age (all three 0: 1 GiB, 10000, 30 days)\n"
         "  --extend-object-locks true|false\n"
         "  --list-parallelism N           pack listing and deletion at once (0: 16)\n\n" +
         ConnectionUsage() + kExitStatusUsage;
}

const std::vector<std::string>& SetFlags() {
  static const std::vector<std::string> flags = {
      "owner",           "quick-cycle",   "quick-interval",
      "full-cycle",      "full-interval", "log-max-total-size",
      "log-max-count",   "log-max-age",   "extend-object-locks",
      "list-parallelism"};
  return flags;
}

std::string CycleText(const maintenance::CycleParams& c) {
  return std::string(c.enabled ? "enabled" : "disabled") + ", every " +
         velmora::DurationText(c.interval);
}

void Print(const Params& p) {
  const maintenance::LogRetentionOptions logs = p.log_retention.OrDefault();
  std::printf("owner:               %s\n", p.owner.empty() ? "(none)" : p.owner.c_str());
  std::printf("quick cycle:         %s\n", CycleText(p.quick_cycle).c_str());
  std::printf("full cycle:          %s\n", CycleText(p.full_cycle).c_str());
  std::printf("log retention:       %s, %d logs, %s\n", SizeText(logs.max_total_size).c_str(),
              logs.max_count, velmora::DurationText(logs.max_age).c_str());
  std::printf("extend object locks: %s\n", p.extend_object_locks ? "true" : "false");
  std::printf("list parallelism:    %d\n", p.ListParallelism());
}

Error BoolFlag(const ParsedArgs& args, const std::string& name, bool* out) {
  if (!args.flags.count(name)) return Error();
  const std::string v = FlagValue(args, name);
  if (v != "true" && v != "false") {
    return Error::New(kBadUsage, "--" + name + " needs true or false, not " + velmora::Quote(v));
  }
  *out = v == "true";
  return Error();
}

template <typename Duration>
Error DurationFlag(const ParsedArgs& args, const std::string& name, Duration* out) {
  if (!args.flags.count(name)) return Error();
  std::chrono::seconds d;
  if (!ParseDurationText(FlagValue(args, name), &d)) {
    return Error::New(kBadUsage, "--" + name + " needs a duration such as 1h, 30m or 7d, not " +
                                     velmora::Quote(FlagValue(args, name)));
  }
  *out = d;
  return Error();
}

// Changes `p` as the flags say; `me` is this connection's "user@host".
Error Apply(const ParsedArgs& args, const std::string& me, Params& p) {
  if (args.flags.count("owner")) {
    const std::string owner = FlagValue(args, "owner");
    if (owner == "me") {
      p.owner = me;
    } else if (owner.find('@') == std::string::npos || owner.back() == '@') {
      return Error::New(kBadUsage,
                        "--owner needs USER@HOST or \"me\", not " + velmora::Quote(owner));
    } else {
      p.owner = owner;
    }
  }
  RETURN_IF_ERROR(BoolFlag(args, "quick-cycle", &p.quick_cycle.enabled));
  RETURN_IF_ERROR(DurationFlag(args, "quick-interval", &p.quick_cycle.interval));
  RETURN_IF_ERROR(BoolFlag(args, "full-cycle", &p.full_cycle.enabled));
  RETURN_IF_ERROR(DurationFlag(args, "full-interval", &p.full_cycle.interval));
  RETURN_IF_ERROR(DurationFlag(args, "log-max-age", &p.log_retention.max_age));
  RETURN_IF_ERROR(BoolFlag(args, "extend-object-locks", &p.extend_object_locks));
  ASSIGN_OR_RETURN(p.log_retention.max_total_size, IntFlag(args, "log-max-total-size", 0, INT64_MAX,
                                                           p.log_retention.max_total_size));
  ASSIGN_OR_RETURN(int64_t count,
                   IntFlag(args, "log-max-count", 0, INT32_MAX, p.log_retention.max_count));
  p.log_retention.max_count = static_cast<int>(count);
  ASSIGN_OR_RETURN(int64_t lists, IntFlag(args, "list-parallelism", 0, 1024, p.list_parallelism));
  p.list_parallelism = static_cast<int>(lists);
  return Error();
}

}  // namespace

int RunMaintenanceParams(const std::vector<std::string>& raw) {
  if (PrintHelp(raw, ParamsUsage())) return kExitOk;
  std::vector<std::string> known = SetFlags();
  known.push_back(kConfigFileFlag);
  auto parsed = ParseArgs(raw, known, {"json"});
  if (parsed.failed()) return UsageError(parsed.error().text(), ParamsUsage());
  const auto& pos = parsed->positional;
  if (pos.size() != 1) {
    return UsageError(pos.empty() ? "missing subcommand" : "too many arguments", ParamsUsage());
  }
  const bool any_set = std::any_of(SetFlags().begin(), SetFlags().end(),
                                   [&](const std::string& f) { return parsed->flags.count(f); });
  Context ctx = Context::Background();
  Error err;
  if (pos[0] == "show") {
    if (any_set) return UsageError("show takes no flags but --json", ParamsUsage());
    err = WithReadSession(
        ctx, *parsed, [&](const Context& c, repo::Repository&, snapshot::Session& s) -> Error {
          ASSIGN_OR_RETURN(Params p, maintenance::GetParams(c, s.manifests()));
          if (parsed->flags.count("json")) {
            std::printf("%s\n", velmora::DumpJson(maintenance::ToJson(p), 2).c_str());
          } else {
            Print(p);
          }
          return Error();
        });
  } else if (pos[0] == "set") {
    if (!any_set) return UsageError("nothing to set", ParamsUsage());
    Params scratch;
    if (Error e = Apply(*parsed, "me@here", scratch); e.failed()) return Report(e, ParamsUsage());
    err = WithWriteSession(
        ctx, *parsed, "maintenance params set",
        [&](const Context& c, repo::Repository& repo, snapshot::Session& s) -> Error {
          ASSIGN_OR_RETURN(Params p, maintenance::GetParams(c, s.manifests()));
          const auto& client = repo.client_options();
          RETURN_IF_ERROR(
              Apply(*parsed, maintenance::OwnerName(client.user_name, client.host_name), p));
          RETURN_IF_ERROR(maintenance::SetParams(c, s.manifests(), p));
          Print(p);
          return Error();
        });
  } else {
    return UsageError("unknown subcommand " + velmora::Quote(pos[0]), ParamsUsage());
  }
  return ExitStatus(err);
}

}  // namespace tavro::cli
