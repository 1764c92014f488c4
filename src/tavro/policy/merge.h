// Merging the policies of a source's levels into its effective policy.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "tavro/policy/policy.h"
#include "tavro/policy/source.h"

namespace tavro::policy {

// Which level supplied each effective value, by "section.key" JSON name
// ("retention.keepDaily", "logging.entries.cacheHit", "noParent"). A field
// missing here comes from DefaultPolicy() or is unset.
using Definition = std::map<std::string, SourceInfo>;

// Merges `list` (most specific first): each value from the first policy
// that sets it, timeOfDay/onlyCompress/neverCompress unioned until a level
// sets the matching no-parent flag, ignore lists taken whole, folder actions
// only from the first policy. Stops after a policy with noParent; otherwise
// the defaults come last. The result carries the labels of `source`.
Policy MergePolicies(const std::vector<Policy>& list, const SourceInfo& source,
                     Definition* definition = nullptr);

}  // namespace tavro::policy
