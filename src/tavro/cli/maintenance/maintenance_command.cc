// tavro maintenance: the group of maintenance commands; each subcommand
// lives in its own file.
#include <cstdio>
#include <string>
#include <vector>

#include "common/strings.h"
#include "tavro/cli/command.h"
#include "tavro/cli/connection.h"

namespace tavro::cli {

int RunMaintenanceRun(const std::vector<std::string>& args);
int RunMaintenanceInfo(const std::vector<std::string>& args);
int RunMaintenanceSet(const std::vector<std::string>& args);
int RunMaintenanceParams(const std::vector<std::string>& args);

namespace {

// Same shape as the top-level Command, so the table can be printed and dispatched the same way.
struct Subcommand {
  const char* name;
  const char* summary;
  int (*run)(const std::vector<std::string>& args);
};

// The usage lists the subcommands in this order.
const std::vector<Subcommand>& Subcommands() {
  static const std::vector<Subcommand> subs = {
      {"run", "run the quick cycle now, or the full one (--full)", RunMaintenanceRun},
      {"info", "show the owner, the cycles, when they are due and the last runs",
       RunMaintenanceInfo},
      {"set", "change the owner, the cycles and their intervals", RunMaintenanceSet},
      {"params", "show or change every maintenance parameter", RunMaintenanceParams},
  };
  return subs;
}

std::string MaintenanceUsage() {
  std::string u =
      "usage: tavro maintenance SUBCOMMAND ...\n\n"
      "Maintenance removes the data no snapshot needs any more and keeps the\n"
      "repository's packs and indexes small. One client, the owner, runs it.\n\n"
      "subcommands:\n";
  for (const Subcommand& s : Subcommands()) {
    u += "  " + std::string(s.name) + "\t" + s.summary + "\n";
  }
  return u + "\nRun 'tavro maintenance SUBCOMMAND --help' for its usage.\n" + kExitStatusUsage;
}

}  // namespace

// Dispatch comes before the help check, so "maintenance info --help" reaches info's own usage. The
// group's usage prints only when no argument names a subcommand. The earliest argument that names
// one wins.
int RunMaintenanceCommand(const std::vector<std::string>& args) {
  // The subcommand may follow flags of its own ("--config-file FILE params
  // show"): it is the first argument that names one.
  for (size_t i = 0; i < args.size() && args[i] != "--"; ++i) {
    for (const Subcommand& s : Subcommands()) {
      if (args[i] != s.name) continue;
      // The subcommand's name is removed and the arguments on both sides are joined. Example:
      // "--config-file F params show" becomes "--config-file F show" for RunMaintenanceParams.
      std::vector<std::string> rest(args.begin(), args.begin() + i);
      rest.insert(rest.end(), args.begin() + i + 1, args.end());
      return s.run(rest);
    }
  }
  if (WantsHelp(args)) {
    std::fputs(MaintenanceUsage().c_str(), stdout);
    return kExitOk;
  }
  // Parsed only to name the unknown word; if parsing fails, for example on an unknown flag, the
  // message falls back to "missing subcommand".
  auto parsed = ParseArgs(args, {kConfigFileFlag}, {});
  if (parsed.ok() && !parsed->positional.empty()) {
    return UsageError("unknown subcommand " + velmora::Quote(parsed->positional[0]),
                      MaintenanceUsage());
  }
  return UsageError("missing subcommand", MaintenanceUsage());
}

}  // namespace tavro::cli
