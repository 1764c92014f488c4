// Where a stored service's repository lives, as the adapter needs it.
#pragma once

#include "adapter/target.h"
#include "store/config.h"

namespace velmora::agent {

// The service's storage fields, its "s3" secret ("" when missing) and this
// device's snapshot identity in the repository.
adapter::Target TargetOf(const store::Service& service);

}  // namespace velmora::agent
