// Forgetting a service's local repository state on this device.
#pragma once

#include <cstdint>

#include "common/context.h"
#include "store/dirs.h"

namespace velmora::adapter {

// Removes this device's connection to the repository of `service_id`: the
// connection file "depo-<id>.config" in paths.config_dir with its
// maintenance lock, and the cache folder "depo-<id>" in paths.cache_dir with
// everything in it. Failures (a file already gone included) are ignored.
// Nothing in the bucket is touched. Safe from any thread.
void Forget(const Context& ctx, const store::EnginePaths& paths, int64_t service_id);

}  // namespace velmora::adapter
