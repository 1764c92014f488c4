// The policy tree of one source: the source's effective policy at the root
// "." and the path policies defined below it, by path component.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "tavro/policy/policy.h"

namespace tavro::policy {

class Tree : public std::enable_shared_from_this<Tree> {
 public:
  // A tree of `root` alone.
  static std::shared_ptr<const Tree> Single(Policy root);
  // `root` at "." and each defined policy under its relative path ("./a/b"
  // or "a/b", components separated by "/"). A node with its own policy gets
  // that policy merged over its parent's effective one (stopping at its
  // noParent); the others inherit their parent's effective policy.
  static std::shared_ptr<const Tree> Build(Policy root,
                                           const std::map<std::string, Policy>& defined);

  // The merged policy that applies here.
  const Policy& EffectivePolicy() const { return effective_; }
  // The policy defined at this node itself, or null when inherited.
  const Policy* DefinedPolicy() const { return inherited_ ? nullptr : &defined_; }
  bool inherited() const { return inherited_; }
  bool IsInherited() const { return inherited_; }

  // "." or "" is this node; "a/b" walks component by component. An unknown
  // child is an inherited node with this node's effective policy (the node
  // itself when it has no children and is inherited).
  std::shared_ptr<const Tree> Child(std::string_view name) const;

  const std::map<std::string, std::shared_ptr<Tree>, std::less<>>& children() const {
    return children_;
  }

 private:
  Tree() = default;
  Tree* Descend(std::string_view component);

  Policy effective_;
  Policy defined_;
  bool inherited_ = true;
  std::map<std::string, std::shared_ptr<Tree>, std::less<>> children_;
};

// The effective policy of an absent tree is the default one.
inline const Policy& EffectivePolicyOf(const Tree* tree) {
  return tree ? tree->EffectivePolicy() : DefaultPolicy();
}

}  // namespace tavro::policy
