// Forgetting a service's local repository state on this device.
#pragma once

#include <cstdint>

#include "adapter/target.h"
#include "common/context.h"

namespace velmora::adapter {

// Ends this device's connection to the repository of `service_id` through
// the engine's disconnect: the connection file "depo-<id>.config" with its
// maintenance lock and its keyring entry, then the cache folder "depo-<id>"
// with everything in it, and a record of owed first settings. A connection
// file that no longer reads is removed all the same. Failures (a file
// already gone included) are ignored. Nothing in the bucket is touched. Safe
// from any thread.
void Forget(const Context& ctx, const Paths& paths, int64_t service_id);

}  // namespace velmora::adapter
