/*
 * Next run of a service, or default Time when it is unready or has no folders.
 */
#include "agent/schedule.h"

namespace velmora::agent {

Time NextRun(const store::Service& s, Time now) {
  if (!s.ready || s.folders.empty()) return Time();
  return s.schedule.Next(s.last_run, now);
}

}  // namespace velmora::agent
