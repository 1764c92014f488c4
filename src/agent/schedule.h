#pragma once

#include "common/time.h"
#include "store/config.h"

namespace velmora::agent {

// The next scheduled run of a service: zero when it is not ready, has no
// folders or is manual; otherwise the schedule's next time after its last
// run (which may lie in the past: the run is due).
Time NextRun(const store::Service& s, Time now);

}  // namespace velmora::agent
