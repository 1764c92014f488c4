// tavro maintenance params show|set: the repository's maintenance
// parameters (which client runs maintenance, how often each cycle is due,
// how long diagnostic logs stay).
#include <cstdio>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/strings.h"
#include "tavro/cli/command.h"
#include "tavro/cli/connection.h"
#include "tavro/cli/maintenance/params_flags.h"
#include "tavro/cli/session.h"

namespace tavro::cli {
namespace {

using maintenance::Params;
using velmora::Context;
using velmora::Error;

std::string ParamsUsage() {
  return "usage: tavro maintenance params show [--json]\n"
         "       tavro maintenance params set FLAGS...\n\n"
         "flags of \"set\" (what is not named stays as it was):\n" +
         ParamsSetFlagsUsage() + "\n" + ConnectionUsage() + kExitStatusUsage;
}

}  // namespace

int RunMaintenanceParams(const std::vector<std::string>& raw) {
  if (PrintHelp(raw, ParamsUsage())) return kExitOk;
  // The set flags and --config-file are all accepted at parse time, so "show" has to refuse set
  // flags itself further down.
  std::vector<std::string> known = ParamsSetFlags();
  known.push_back(kConfigFileFlag);
  auto parsed = ParseArgs(raw, known, {"json"});
  if (parsed.failed()) return UsageError(parsed.error().text(), ParamsUsage());
  const auto& pos = parsed->positional;
  // Exactly one positional word is allowed, the action; none, or more than one, each get their own
  // message.
  if (pos.size() != 1) {
    return UsageError(pos.empty() ? "missing subcommand" : "too many arguments", ParamsUsage());
  }
  // "set" is handled before the show-only checks, so --json with set is left to
  // SetParamsFromFlags.
  if (pos[0] == "set") return SetParamsFromFlags(*parsed, ParamsUsage());
  if (pos[0] != "show") {
    return UsageError("unknown subcommand " + velmora::Quote(pos[0]), ParamsUsage());
  }
  // A set flag next to "show" is refused with exit status 2 instead of being ignored.
  if (AnyParamsSetFlag(*parsed)) return UsageError("show takes no flags but --json", ParamsUsage());
  Context ctx = Context::Background();
  Error err = WithReadSession(
      ctx, *parsed, [&](const Context& c, repo::Repository&, snapshot::Session& s) -> Error {
        // The parameters are read through the session's manifests. --json prints the same ToJson
        // record that "maintenance info --json" puts under "params".
        ASSIGN_OR_RETURN(Params p, maintenance::GetParams(c, s.manifests()));
        if (parsed->flags.count("json")) {
          std::printf("%s\n", velmora::DumpJson(maintenance::ToJson(p), 2).c_str());
        } else {
          PrintParams(p);
        }
        return Error();
      });
  return ExitStatus(err);
}

}  // namespace tavro::cli
