/*
 * Checks that ScopeExit runs its callable once on each return path of a function.
 */
#include "common/scope_exit.h"

#include <gtest/gtest.h>

#include <string>

namespace velmora {
namespace {

std::string Leave(bool early, std::string& trace) {
  ScopeExit done([&] { trace += "done"; });
  trace += "start ";
  if (early) return "early";
  trace += "end ";
  return "late";
}

TEST(ScopeExit, RunsOnceOnEveryWayOut) {
  for (bool early : {true, false}) {
    std::string trace;
    std::string returned = Leave(early, trace);
    EXPECT_EQ(returned, early ? "early" : "late");
    // The trailing "done" shows that the callable ran after every earlier step, on the early
    // return too.
    EXPECT_EQ(trace, early ? "start done" : "start end done");
  }
}

}  // namespace
}  // namespace velmora
