// The two process roles of the one executable and how they start each other.
#pragma once

#include <string>
#include <vector>

#include "common/result.h"
#include "store/dirs.h"
#include "ui/agent_link.h"

namespace velmora::app {

// Runs the agent until it quits; returns the process exit status. Ends at
// once with 0 when another agent already answers.
int RunAgent(const store::Dirs& dirs);

// Runs the window role; returns the process exit status. The browser mode
// serves the window's page to a web browser instead (development, tests).
int RunUI(const store::Dirs& dirs, bool browser_mode);

// How the window starts an agent: this executable with "--agent", waited
// for up to 40 polls 250 ms apart.
ui::AgentLauncher AgentLauncher();

// Starts this executable again with `args`, detached, never waited for.
Error SpawnSelf(const std::vector<std::string>& args);

// True when any argument after the program name is exactly "--agent".
bool WantsAgentRole(int argc, const char* const* argv);
// True when any argument after the program name is exactly "--browser".
bool WantsBrowserMode(int argc, const char* const* argv);

}  // namespace velmora::app
