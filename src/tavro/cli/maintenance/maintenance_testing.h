// Test support for the maintenance commands' tests. Header-only.
#pragma once

#include <string>

#include "common/json.h"
#include "tavro/cli/cli_testing.h"

namespace tavro::cli::testing {

class MaintenanceCliTest : public RepoCliTest {
 protected:
  // What "maintenance info --json" gives: the parameters, the schedule and
  // who this client is.
  velmora::Json Info() {
    auto r = Run({"maintenance", "info", "--json"});
    EXPECT_EQ(r.status, 0) << r.err;
    auto j = velmora::ParseJson(r.out);
    EXPECT_TRUE(j.ok()) << r.out;
    return j.ok() ? *j : velmora::Json::object();
  }

  // The recorded runs of one task type, newest first.
  velmora::Json Runs(const std::string& type) {
    velmora::Json info = Info();
    const velmora::Json& runs = info["schedule"]["runs"];
    return runs.contains(type) ? runs[type] : velmora::Json::array();
  }
};

}  // namespace tavro::cli::testing
