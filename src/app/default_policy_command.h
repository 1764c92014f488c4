// "--default-policy [CONFIG_FILE]": prints the product's default policy as
// JSON, or gives the repository a connection file points at that policy and
// the maintenance settings the agent gives every repository it creates. For
// the development scripts' local repository, so that they never keep a copy
// of those values.
#pragma once

#include <string>

namespace velmora::app {

// True when the arguments ask for this command.
bool WantsDefaultPolicy(int argc, const char* const* argv);

// Runs it with the repository password from TAVRO_PASSWORD; returns the exit
// status (0 done, 1 failed, 2 misused) after printing what went wrong.
int RunDefaultPolicy(int argc, const char* const* argv);

}  // namespace velmora::app
