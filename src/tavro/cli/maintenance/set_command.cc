// tavro maintenance set: changes who runs maintenance and when; the same
// change as "maintenance params set".
#include <string>
#include <vector>

#include "tavro/cli/command.h"
#include "tavro/cli/connection.h"
#include "tavro/cli/maintenance/params_flags.h"

namespace tavro::cli {
namespace {

std::string SetUsage() {
  return "usage: tavro maintenance set FLAGS...\n\n"
         "Changes the maintenance parameters; what is not named stays as it was.\n\n"
         "flags:\n" +
         ParamsSetFlagsUsage() + "\n" + ConnectionUsage() + kExitStatusUsage;
}

}  // namespace

int RunMaintenanceSet(const std::vector<std::string>& raw) {
  if (PrintHelp(raw, SetUsage())) return kExitOk;
  std::vector<std::string> known = ParamsSetFlags();
  known.push_back(kConfigFileFlag);
  auto parsed = ParseArgs(raw, known, {});
  if (parsed.failed()) return UsageError(parsed.error().text(), SetUsage());
  if (!parsed->positional.empty()) return UsageError("too many arguments", SetUsage());
  return SetParamsFromFlags(*parsed, SetUsage());
}

}  // namespace tavro::cli
