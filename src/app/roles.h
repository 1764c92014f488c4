// The two process roles of the one executable and how they start each other.
#pragma once

#include <string>
#include <vector>

#include "common/result.h"
#include "control/client.h"
#include "store/dirs.h"

namespace velmora::app {

// Runs the agent until it quits; returns the process exit status. Ends at
// once with 0 when another agent already answers.
int RunAgent(const store::Dirs& dirs);

// Runs the window role; returns the process exit status.
int RunUI(const store::Dirs& dirs);

// A client for a live agent, starting one when none answers (up to 40 polls
// 250 ms apart).
Result<control::Client> EnsureAgent(const store::Dirs& dirs);

// Starts this executable again with `args`, detached, never waited for.
Error SpawnSelf(const std::vector<std::string>& args);

// True when any argument after the program name is exactly "--agent".
bool WantsAgentRole(int argc, const char* const* argv);

}  // namespace velmora::app
