// The agent's control API: HTTP + JSON on 127.0.0.1 at a port the OS picks,
// guarded by a random token that only readers of "ajan.json" know.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/result.h"
#include "control/loopback_options.h"
#include "control/route.h"

namespace velmora::control {

// Removes "ajan.json", then stops the server: running requests get 2 s, then
// their contexts end and they are waited for. Must not run on a request's
// own task (the quit route hands it to the agent's tasks).
using StopFunc = std::function<void()>;

struct ServeOptions {
  LoopbackServerOptions connections;  // tests shorten the limits
};

// Opens the listener, writes "ajan.json" (port, token, pid; owner-only) into
// `data_dir`, and serves `routes` on tasks of its own. Each route runs under
// a context that ends when its caller hangs up.
Result<StopFunc> Serve(const std::string& data_dir, std::vector<Route> routes,
                       const ServeOptions& options = {});

}  // namespace velmora::control
