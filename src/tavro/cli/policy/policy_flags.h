// The flags of "tavro policy set": one per field a person sets by hand.
// Each takes the value "inherit" to leave the field to the less specific
// levels again.
#pragma once

#include <string>
#include <vector>

#include "common/result.h"
#include "tavro/cli/storage_flags.h"
#include "tavro/policy/policy.h"

namespace tavro::cli {

// Names for ParseArgs: flags with a value, and switches.
std::vector<std::string> PolicyFlagNames();
std::vector<std::string> PolicySwitchNames();

// The flags' part of the usage text.
std::string PolicyFlagsUsage();

// Whether any policy flag was given.
bool HasPolicyFlags(const ParsedArgs& args);

// Changes `p` as the flags say. A value of the wrong form is a kBadUsage
// error naming the flag; ranges and names are left to the policy's own
// validation, so that the command line and the engine cannot disagree.
velmora::Error ApplyPolicyFlags(const ParsedArgs& args, policy::Policy& p);

}  // namespace tavro::cli
