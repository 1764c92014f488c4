// Requests from outside to end the process (Linux: SIGTERM, SIGINT, SIGHUP;
// a desktop logout sends SIGTERM).
#pragma once

#include <functional>
#include <memory>

#include "common/result.h"

namespace velmora::platform {

class TerminationWatch {
 public:
  virtual ~TerminationWatch() = default;  // stops watching and waits for its task
};

// Routes termination requests to `on_request`, called on a task of the
// watch's own for every request. Must be called before the process starts
// other threads, so that none of them takes the requests instead.
Result<std::unique_ptr<TerminationWatch>> WatchTermination(std::function<void()> on_request);

}  // namespace velmora::platform
