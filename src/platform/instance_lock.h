// One process per user for a role: an exclusive lock held while the process
// lives and released by the OS when it ends, even after a crash.
#pragma once

#include <memory>
#include <string>

#include "common/result.h"

namespace velmora::platform {

class InstanceLock {
 public:
  virtual ~InstanceLock() = default;
};

// Takes the lock named by `path` (a file, created owner-only if missing)
// without waiting. Null when another process holds it; an error when the
// lock cannot be tried at all.
Result<std::unique_ptr<InstanceLock>> TryInstanceLock(const std::string& path);

}  // namespace velmora::platform
