// The agent's control-API routes, each registered with the operation it
// calls.
#pragma once

#include <functional>
#include <vector>

#include "control/route.h"

namespace velmora::agent {

class Agent;

using control::Data;
using control::DataOf;
using control::Route;

// The quit and open-window actions of the process.
struct ProcessActions {
  std::function<void()> quit;
  std::function<void()> open;
};

// /ping, /state, /cancel, /settings, /open, /quit.
void AddCoreRoutes(std::vector<Route>& routes, Agent& agent, const ProcessActions& actions);

// /login, /login2fa, /logout.
void AddAuthRoutes(std::vector<Route>& routes, Agent& agent);

// /remote, /setup, /setup-managed, /password, /remove, /folders,
// /schedule, /realtime.
void AddServiceRoutes(std::vector<Route>& routes, Agent& agent);

// /snapshots, /browse, /restore.
void AddRestoreRoutes(std::vector<Route>& routes, Agent& agent);

// /backup.
void AddBackupRoutes(std::vector<Route>& routes, Agent& agent);

// Every route of the agent.
std::vector<Route> AllRoutes(Agent& agent, const ProcessActions& actions);

}  // namespace velmora::agent
