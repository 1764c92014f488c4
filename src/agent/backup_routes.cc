// /backup: a manual backup of the service's own folders; the job runs on.
#include "agent/agent.h"
#include "agent/routes.h"
#include "common/json.h"

namespace velmora::agent {

using control::IntField;

void AddBackupRoutes(std::vector<Route>& routes, Agent& agent) {
  routes.push_back({"/backup", {}, [&agent](const Context&, const Json& f) -> Result<Data> {
                      RETURN_IF_ERROR(agent.StartBackup(IntField(f, "id"), {}, "manual"));
                      return Data{};
                    }});
}

}  // namespace velmora::agent
