// Runs a callable when the enclosing scope ends, however it is left: for a
// step every return path of a function must take.
#pragma once

#include <utility>

namespace velmora {

template <typename F>
class ScopeExit {
 public:
  explicit ScopeExit(F f) : f_(std::move(f)) {}
  ~ScopeExit() { f_(); }
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;

 private:
  F f_;
};

}  // namespace velmora
