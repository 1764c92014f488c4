// The flags that change the maintenance parameters, shared by "maintenance
// set" and "maintenance params set", and how the parameters are printed.
#pragma once

#include <string>
#include <vector>

#include "tavro/cli/storage_flags.h"
#include "tavro/maintenance/params/params.h"

namespace tavro::cli {

// Names of the flags, to pass to ParseArgs.
const std::vector<std::string>& ParamsSetFlags();
// Their usage lines.
std::string ParamsSetFlagsUsage();
// Whether `args` name any of them.
bool AnyParamsSetFlag(const ParsedArgs& args);

void PrintParams(const maintenance::Params& p);
// "enabled, every 1h0m0s" or "disabled, every ...".
std::string CycleText(const maintenance::CycleParams& c);

// Changes the stored parameters as the flags say (what is not named stays
// as it was; "--owner me" is this client) and prints them. Returns the exit
// status; bad flag values are usage errors with `usage`.
int SetParamsFromFlags(const ParsedArgs& args, const std::string& usage);

}  // namespace tavro::cli
