// Processes: the running executable and detached children.
#pragma once

#include <string>
#include <vector>

#include "common/error.h"
#include "common/result.h"

namespace velmora::platform {

// Absolute path of the running executable.
Result<std::string> ExecutablePath();

// Starts `program` with `args` fully detached: its own session, no
// controlling terminal, standard streams on the null device, never waited
// for and never left as a zombie.
Error SpawnDetached(const std::string& program, const std::vector<std::string>& args);

// Process id of this process.
int CurrentProcessId();

}  // namespace velmora::platform
