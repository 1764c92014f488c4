/*
 * Builds and queries the policy tree of one source. `Build` first creates a node for every path
 * component of every defined policy and marks the nodes that carry a policy. It then fills in
 * effective policies top-down, so each parent is final before its children merge over it. `Child`
 * walks existing nodes and, past the last known node, hands out inherited nodes that copy the
 * effective policy.
 */
#include "tavro/policy/tree.h"

#include <vector>

#include "tavro/policy/merge.h"

namespace tavro::policy {
namespace {

// Splits on '/' and drops empty and "." components. For example, "./a//b" gives {a, b} and "."
// gives nothing.
std::vector<std::string_view> Components(std::string_view path) {
  std::vector<std::string_view> out;
  while (!path.empty()) {
    size_t slash = path.find('/');
    std::string_view part = path.substr(0, slash);
    if (!part.empty() && part != ".") out.push_back(part);
    if (slash == std::string_view::npos) break;
    path = path.substr(slash + 1);
  }
  return out;
}

}  // namespace

std::shared_ptr<const Tree> Tree::Single(Policy root) { return Build(std::move(root), {}); }

// Finds or creates the child for one component. A new child starts inherited, with default
// policies.
Tree* Tree::Descend(std::string_view component) {
  auto it = children_.find(component);
  if (it == children_.end()) {
    auto node = std::shared_ptr<Tree>(new Tree());
    it = children_.emplace(std::string(component), std::move(node)).first;
  }
  return it->second.get();
}

std::shared_ptr<const Tree> Tree::Build(Policy root, const std::map<std::string, Policy>& defined) {
  auto tree = std::shared_ptr<Tree>(new Tree());
  tree->defined_ = root;
  tree->effective_ = std::move(root);
  tree->inherited_ = false;
  for (const auto& [path, policy] : defined) {
    Tree* node = tree.get();
    for (std::string_view c : Components(path)) node = node->Descend(c);
    // A key with no real components, such as "." or "", resolves to the root and is skipped.
    if (node == tree.get()) continue;  // the root keeps the source's own policy
    node->defined_ = policy;
    node->inherited_ = false;
  }
  // Effective policies top-down: parents are final before their children.
  std::vector<std::pair<Tree*, const Policy*>> stack = {{tree.get(), nullptr}};
  while (!stack.empty()) {
    auto [node, parent] = stack.back();
    stack.pop_back();
    if (parent) {
      if (node->inherited_) {
        node->effective_ = *parent;
      } else {
        std::vector<Policy> list = {node->defined_};
        // A node marked noParent merges only its own policy.
        if (!node->defined_.no_parent) list.push_back(*parent);
        // The parent's effective policy already holds the defaults it
        // takes, so merging them again adds nothing it lacks on purpose.
        node->effective_ = MergePolicies(list, SourceFromLabels(node->defined_.labels));
        // The node keeps its own labels instead of whatever labels the merge produced.
        node->effective_.labels = node->defined_.labels;
      }
    }
    for (auto& [name, child] : node->children_) stack.push_back({child.get(), &node->effective_});
  }
  return tree;
}

std::shared_ptr<const Tree> Tree::Child(std::string_view name) const {
  std::shared_ptr<const Tree> node = shared_from_this();
  for (std::string_view c : Components(name)) {
    auto it = node->children_.find(c);
    if (it != node->children_.end()) {
      node = it->second;
      continue;
    }
    // An inherited leaf already stands for everything below it. For example, `Child("x/y/z")` on a
    // bare tree builds one inherited copy at "x" and returns that same node for "y" and "z".
    if (node->children_.empty() && node->inherited_) continue;
    auto inherited = std::shared_ptr<Tree>(new Tree());
    inherited->effective_ = node->effective_;
    node = std::move(inherited);
  }
  return node;
}

}  // namespace tavro::policy
