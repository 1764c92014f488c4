// The agent's control API: HTTP + JSON on 127.0.0.1 at a port the OS picks,
// guarded by a random token that only readers of "ajan.json" know.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "agent/control_routes.h"
#include "common/result.h"

namespace velmora::agent {

class ControlServer;

// Removes "ajan.json", then stops the server, waiting at most 2 s for
// running requests.
using StopFunc = std::function<void()>;

// Opens the listener, writes "ajan.json" (port, token, pid; owner-only) into
// `data_dir`, and serves `routes` on a task of its own.
Result<StopFunc> Serve(const std::string& data_dir, std::vector<Route> routes);

}  // namespace velmora::agent
