// /login, /login2fa and /logout.
#include "agent/agent.h"
#include "agent/routes.h"

namespace velmora::agent {

using control::StringField;

namespace {
// A route that waits on the panel gets the panel's own time limit.
constexpr std::chrono::seconds kPanelLimit = panel::Client::kTimeout;
}  // namespace

// Adds three routes, each limited to the panel's own timeout, that read string fields from the
// request JSON and pass any agent error back unchanged.
void AddAuthRoutes(std::vector<Route>& routes, Agent& agent) {
  routes.push_back(
      {"/login", kPanelLimit, [&agent](const Context& ctx, const Json& f) -> Result<Data> {
         ASSIGN_OR_RETURN(Agent::LoginResult r,
                          agent.Login(ctx, StringField(f, "email"), StringField(f, "password")));
         Json out = Json::object();
         // Tells the caller whether it must send a second-factor code to /login2fa next.
         out["need2fa"] = r.need_2fa;
         return DataOf(out);
       }});
  routes.push_back(
      {"/login2fa", kPanelLimit, [&agent](const Context& ctx, const Json& f) -> Result<Data> {
         RETURN_IF_ERROR(agent.Login2FA(ctx, StringField(f, "code")));
         // Success carries no body.
         return Data{};
       }});
  routes.push_back(
      {"/logout", kPanelLimit, [&agent](const Context& ctx, const Json&) -> Result<Data> {
         RETURN_IF_ERROR(agent.Logout(ctx));
         return Data{};
       }});
}

}  // namespace velmora::agent
