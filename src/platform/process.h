// Processes: the running executable and detached children.
#pragma once

#include <string>
#include <vector>

#include "common/error.h"
#include "common/result.h"

namespace velmora::platform {

// Absolute path of the running executable (Linux: /proc/self/exe; after the
// file was replaced on disk the kernel appends " (deleted)").
Result<std::string> ExecutablePath();

// Starts `program` (a path; no PATH search, no shell) with `args` fully
// detached: its own session, no controlling terminal, standard streams on
// the null device, no other inherited descriptors, default signal handling;
// never waited for and never left as a zombie. Returns once the program has
// been executed, or the reason it could not be (e.g. a missing file). Safe
// from any thread.
Error SpawnDetached(const std::string& program, const std::vector<std::string>& args);

// Process id of this process.
int CurrentProcessId();

}  // namespace velmora::platform
