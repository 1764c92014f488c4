/*
 * Builds the route table the control server answers. AllRoutes adds the core, auth, service,
 * restore and backup groups in that order, and callers pick a route by matching its path. The core
 * routes forward to the Agent: its version, its state JSON, cancelling the job, and settings.
 * /open and /quit hand the process actions to the agent's own tasks.
 */
#include "agent/routes.h"

#include "agent/agent.h"

namespace velmora::agent {

using control::BoolField;
using control::IntField;
using control::StringField;

void AddCoreRoutes(std::vector<Route>& routes, Agent& agent, const ProcessActions& actions) {
  routes.push_back({"/ping", {}, [&agent](const Context&, const Json&) -> Result<Data> {
                      return DataOf(agent.version());
                    }});
  routes.push_back({"/state", {}, [&agent](const Context&, const Json&) -> Result<Data> {
                      return Data{agent.StateJson()};
                    }});
  routes.push_back({"/cancel", {}, [&agent](const Context&, const Json&) -> Result<Data> {
                      agent.CancelJob();
                      return Data{};
                    }});
  routes.push_back({"/settings", {}, [&agent](const Context&, const Json& f) -> Result<Data> {
                      RETURN_IF_ERROR(agent.SetSettings(
                          BoolField(f, "pauseOnBattery"), BoolField(f, "pauseOnMetered"),
                          IntField(f, "uploadLimitMbps"), StringField(f, "lang")));
                      return Data{};
                    }});
  // Both return at once; the action runs on the agent's own tasks (quitting
  // stops this very server, which waits for its requests).
  routes.push_back(
      {"/open", {}, [&agent, open = actions.open](const Context&, const Json&) -> Result<Data> {
         // An empty action, as in routes built with {}, makes /open and /quit do nothing.
         if (open) agent.Spawn(open);
         return Data{};
       }});
  routes.push_back(
      {"/quit", {}, [&agent, quit = actions.quit](const Context&, const Json&) -> Result<Data> {
         if (quit) agent.Spawn(quit);
         return Data{};
       }});
}

std::vector<Route> AllRoutes(Agent& agent, const ProcessActions& actions) {
  std::vector<Route> routes;
  AddCoreRoutes(routes, agent, actions);
  AddAuthRoutes(routes, agent);
  AddServiceRoutes(routes, agent);
  AddRestoreRoutes(routes, agent);
  AddBackupRoutes(routes, agent);
  return routes;
}

}  // namespace velmora::agent
