// /remote, /setup, /setup-managed, /password, /remove, /folders, /schedule,
// /realtime, /chpass and /kit.
#include "agent/agent.h"
#include "agent/routes.h"
#include "common/json.h"

namespace velmora::agent {

using control::BoolField;
using control::IntField;
using control::StringField;
using control::StringListField;

namespace {

// Copies a panel service into the object the control API returns; an absent used value becomes
// JSON null, so the key is present either way.
Json ServiceJson(const panel::Service& s) {
  Json o = Json::object();
  o["id"] = s.id;
  o["since"] = s.since;
  o["key_mode"] = s.key_mode;
  o["name"] = s.name;
  o["size"] = s.size;
  o["status"] = s.status;
  o["used"] = s.used ? Json(*s.used) : Json(nullptr);
  o["quota"] = s.quota;
  o["attached"] = s.attached;
  o["endpoint"] = s.endpoint;
  o["region"] = s.region;
  o["bucket"] = s.bucket;
  o["prefix"] = s.prefix;
  return o;
}

}  // namespace

// Each route pairs a path with a duration and an operation that reads its arguments from the
// request fields by name. Routes that reach the panel or the repository carry a duration and pass
// the request context on, while /folders, /schedule, /realtime and /kit carry none and ignore the
// context.
void AddServiceRoutes(std::vector<Route>& routes, Agent& agent) {
  using std::chrono::seconds;
  // The operations capture the agent by reference, so the agent must outlive every route added
  // here.
  routes.push_back(
      {"/remote", seconds(60), [&agent](const Context& ctx, const Json&) -> Result<Data> {
         ASSIGN_OR_RETURN(auto list, agent.RemoteServices(ctx));
         Json out = Json::array();
         for (const auto& s : list) out.push_back(ServiceJson(s));
         // An empty service list answers with an empty JSON array.
         return DataOf(out);
       }});
  routes.push_back(
      {"/setup", seconds(120), [&agent](const Context& ctx, const Json& f) -> Result<Data> {
         ASSIGN_OR_RETURN(SetupResult r, agent.SetupService(ctx, IntField(f, "id")));
         Json out = Json::object();
         // The reply keys are camelCase: repoExists is true when the space holds a repository or a
         // phone key file, and managed is true when the escrowed password finished the setup.
         out["repoExists"] = r.repo_exists;
         out["managed"] = r.managed;
         return DataOf(out);
       }});
  routes.push_back(
      {"/setup-managed", seconds(180), [&agent](const Context& ctx, const Json& f) -> Result<Data> {
         RETURN_IF_ERROR(agent.SetupManaged(ctx, IntField(f, "id")));
         // A route with nothing to report returns empty Data.
         return Data{};
       }});
  routes.push_back(
      {"/password", seconds(300), [&agent](const Context& ctx, const Json& f) -> Result<Data> {
         // create chooses between making a new repository and connecting to an existing one with
         // the given password.
         RETURN_IF_ERROR(agent.SetPassword(ctx, IntField(f, "id"), StringField(f, "password"),
                                           BoolField(f, "create")));
         return Data{};
       }});
  routes.push_back(
      {"/remove", seconds(60), [&agent](const Context& ctx, const Json& f) -> Result<Data> {
         RETURN_IF_ERROR(agent.RemoveService(ctx, IntField(f, "id")));
         return Data{};
       }});
  routes.push_back({"/folders", {}, [&agent](const Context&, const Json& f) -> Result<Data> {
                      RETURN_IF_ERROR(
                          agent.SetFolders(IntField(f, "id"), StringListField(f, "folders")));
                      return Data{};
                    }});
  routes.push_back({"/schedule", {}, [&agent](const Context&, const Json& f) -> Result<Data> {
                      // Out-of-range hour, minute and weekday are clamped by SetSchedule; only the
                      // mode can be refused.
                      RETURN_IF_ERROR(agent.SetSchedule(IntField(f, "id"), StringField(f, "mode"),
                                                        IntField(f, "hour"), IntField(f, "minute"),
                                                        IntField(f, "weekday")));
                      return Data{};
                    }});
  routes.push_back({"/realtime", {}, [&agent](const Context&, const Json& f) -> Result<Data> {
                      RETURN_IF_ERROR(agent.SetRealtime(IntField(f, "id"), BoolField(f, "on")));
                      return Data{};
                    }});
  routes.push_back(
      {"/chpass", seconds(180), [&agent](const Context& ctx, const Json& f) -> Result<Data> {
         // managed decides whether the panel keeps the new password afterwards or is told to
         // forget it.
         RETURN_IF_ERROR(agent.ChangePassword(ctx, IntField(f, "id"), StringField(f, "password"),
                                              BoolField(f, "managed")));
         return Data{};
       }});
  routes.push_back({"/kit", {}, [&agent](const Context&, const Json& f) -> Result<Data> {
                      ASSIGN_OR_RETURN(std::string kit, agent.RecoveryKit(IntField(f, "id")));
                      // The recovery kit is a plain text string, sent as the route's data.
                      return DataOf(kit);
                    }});
}

}  // namespace velmora::agent
