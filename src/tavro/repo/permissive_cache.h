// The rule every way of opening a repository shares for permissive cache
// loading: caches read that leniently may serve reads only.
#pragma once

#include "common/error.h"

namespace tavro::repo {

// Fails when a connection with permissive cache loading is not read-only.
velmora::Error CheckPermissiveCacheLoading(bool permissive_cache_loading, bool read_only);

}  // namespace tavro::repo
