// Policies kept in the manifest store: setting, reading, listing and
// removing them, the effective policy of a source with the origin of each
// value, the policy tree, and retention applied to a source's snapshots.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.h"
#include "tavro/manifest/manager.h"
#include "tavro/policy/merge.h"
#include "tavro/policy/policy.h"
#include "tavro/policy/retention.h"
#include "tavro/policy/source.h"
#include "tavro/policy/tree.h"

namespace tavro::policy {

using velmora::Context;
// Receives the messages of skipped records and debug lines; may be empty.
using Log = std::function<void(std::string_view)>;

// The policy defined at the source's own level (its labels, "id"
// included). None: kPolicyNotFound ("policy not found"). Several manifests
// at the level: the newest, ties by the greater ID.
Result<Policy> GetDefinedPolicy(const Context& ctx, manifest::Manager& m, const SourceInfo& source);

// Validates (kInvalidPolicy, "failed to validate policy" / "invalid policy
// path") and replaces every manifest of the source's level by one holding
// `p`. Refused input stores nothing.
Error SetPolicy(const Context& ctx, manifest::Manager& m, const SourceInfo& source,
                const Policy& p);

// Deletes every manifest of the source's level; none is no error.
Error RemovePolicy(const Context& ctx, manifest::Manager& m, const SourceInfo& source);

struct DefinedPolicy {
  SourceInfo source;
  Policy policy;
};

// Every defined policy, one per source (the newest), ordered by source. A
// stored policy that does not read is logged ("skipping malformed policy
// %v: %v") and left out, so it cannot hide the others.
Result<std::vector<DefinedPolicy>> ListPolicies(const Context& ctx, manifest::Manager& m,
                                                const Log& log = {});

struct Hierarchy {
  Policy effective;
  Definition definition;       // which level set each value
  std::vector<Policy> merged;  // most specific first, the defaults not included
};

// The source's policy merged from its own level (or `override` in its
// place) up to the global one and the defaults. Only the newest manifest of
// each level counts. A stored policy on the way that does not read fails
// this source alone ("got unexpected error when loading policy item %v").
Result<Hierarchy> GetPolicyHierarchy(const Context& ctx, manifest::Manager& m,
                                     const SourceInfo& source, const Policy* override = nullptr);
Result<Policy> GetEffectivePolicy(const Context& ctx, manifest::Manager& m,
                                  const SourceInfo& source, const Policy* override = nullptr);

// The source's effective policy at "." and the path policies of the same
// user and host below the source's path, relative to it ("./a/b"; with a
// drive-letter source, backslashes become slashes). A malformed nested
// policy is logged and left out.
Result<std::shared_ptr<const Tree>> TreeForSourceWithOverride(const Context& ctx,
                                                              manifest::Manager& m,
                                                              const SourceInfo& source,
                                                              const Policy* override = nullptr,
                                                              const Log& log = {});

struct RetentionVerdict {
  std::string id;
  SourceInfo source;
  Time start_time;
  std::string incomplete;
  std::vector<std::string> reasons;  // why it stays
  std::vector<std::string> pins;
  bool expired = false;  // no reasons and no pins
};

// The snapshots of `source` (any of host, user and path may be empty to
// take every value), grouped by their own source, judged by the effective
// retention of each group. With `really_delete` the expired manifests are
// deleted in the order returned ("error deleting manifest %v"); without,
// nothing changes (a dry run). `now` is the repository's current time. A
// snapshot manifest that does not read is logged and kept.
Result<std::vector<RetentionVerdict>> ApplyRetentionPolicy(const Context& ctx, manifest::Manager& m,
                                                           const SourceInfo& source,
                                                           bool really_delete, Time now,
                                                           const Log& log = {});

}  // namespace tavro::policy
