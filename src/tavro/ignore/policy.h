// What the ignore rules need of a policy: the fields of its `files` section,
// and the policy tree that places policies on directories below the source.
// The policy layer converts its own records into these.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavro::ignore {

// The ignore file read in every directory unless a policy names others.
inline constexpr std::string_view kDefaultIgnoreFile = ".tavroignore";

struct IgnorePolicy {
  std::vector<std::string> ignore_rules;  // wildcard patterns
  bool no_parent_ignore = false;
  std::vector<std::string> dot_ignore_files;  // names of ignore files
  bool no_parent_dot_files = false;
  std::optional<bool> ignore_cache_dirs;  // absent: skip cache directories
  int64_t max_file_size = 0;              // 0: no limit
  std::optional<bool> one_file_system;    // absent: cross file systems
};

// The ignore fields of the built-in default policy.
IgnorePolicy DefaultIgnorePolicy();

// A node of the policy tree: the effective policy of a directory, and
// whether it merely inherits it (no policy is defined at the node itself).
struct IgnorePolicyTree {
  IgnorePolicy policy;
  bool inherited = false;
  std::map<std::string, std::shared_ptr<const IgnorePolicyTree>, std::less<>> children;

  // The policy defined at this node, or null when inherited.
  const IgnorePolicy* DefinedPolicy() const { return inherited ? nullptr : &policy; }
};

// The node of `name` below `node`: "." or "" is the node itself; a name
// with "/" is walked by component; an unknown child inherits the node's
// effective policy. An absent tree acts as an inherited default policy.
std::shared_ptr<const IgnorePolicyTree> ChildPolicy(
    const std::shared_ptr<const IgnorePolicyTree>& node, std::string_view name);

}  // namespace tavro::ignore
