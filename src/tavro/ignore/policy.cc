/*
 * Makes the default policy by adding the default ignore file name, and finds the policy node for a
 * path below a tree node by following named children. Where the tree has no child for a part, an
 * inherited copy of the current policy stands in for it; a null node starts from an inherited
 * default policy.
 */
#include "tavro/ignore/policy.h"

namespace tavro::ignore {

IgnorePolicy DefaultIgnorePolicy() {
  IgnorePolicy p;
  p.dot_ignore_files.emplace_back(kDefaultIgnoreFile);
  return p;
}

std::shared_ptr<const IgnorePolicyTree> ChildPolicy(
    const std::shared_ptr<const IgnorePolicyTree>& node, std::string_view name) {
  std::shared_ptr<const IgnorePolicyTree> current = node;
  if (!current) {
    auto fallback = std::make_shared<IgnorePolicyTree>();
    fallback->policy = DefaultIgnorePolicy();
    fallback->inherited = true;
    current = std::move(fallback);
  }
  while (!name.empty()) {
    size_t slash = name.find('/');
    std::string_view part = name.substr(0, slash);
    name = slash == std::string_view::npos ? std::string_view() : name.substr(slash + 1);
    // Empty parts and "." are skipped, so "./a//b" resolves like "a/b".
    if (part.empty() || part == ".") continue;
    auto it = current->children.find(part);
    if (it != current->children.end()) {
      current = it->second;
    } else if (!current->children.empty() || !current->inherited) {
      auto inherited = std::make_shared<IgnorePolicyTree>();
      inherited->policy = current->policy;
      inherited->inherited = true;
      current = std::move(inherited);
    }
    // else: an inherited leaf stands for everything below it.
  }
  return current;
}

}  // namespace tavro::ignore
