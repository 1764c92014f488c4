// Checks a policy before it is stored.
#pragma once

#include "tavro/policy/policy.h"
#include "tavro/policy/source.h"

namespace tavro::policy {

// Refuses (with kInvalidPolicy, naming the field):
// - negative counts, sizes, intervals and parallelism;
// - compressor names the registry does not know ("none" is allowed) and
//   unknown splitter names;
// - scheduling: cron expressions that do not parse ("invalid cron expression
//   %q"), hours or minutes out of range, `manual` with any other schedule;
//   wrapped as "invalid scheduling policy";
// - upload: maxParallelSnapshots on a path policy, wrapped as "invalid
//   upload policy".
// `target` is the source the policy is for.
Error ValidatePolicy(const SourceInfo& target, const Policy& p);

}  // namespace tavro::policy
