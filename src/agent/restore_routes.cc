// /snapshots, /browse and /restore.
#include "agent/agent.h"
#include "agent/routes.h"
#include "common/json.h"

namespace velmora::agent {

using control::BoolField;
using control::IntField;
using control::StringField;

namespace {

// Builds the JSON object for one snapshot in the /snapshots reply. The time is written as local
// RFC 3339, and thisDevice is copied from the snapshot's this_device flag.
Json SnapJson(const adapter::Snap& s) {
  return Json{{"id", s.id},
              {"host", s.host},
              {"user", s.user},
              {"path", s.path},
              {"time", s.time.Rfc3339Local()},
              {"files", s.files},
              {"dirs", s.dirs},
              {"bytes", s.bytes},
              {"errors", s.errors},
              {"partial", s.partial},
              {"thisDevice", s.this_device}};
}

// Builds one /browse entry: its name, whether it is a folder, its size and its modification time
// in local RFC 3339.
Json ItemJson(const adapter::Item& i) {
  return Json{
      {"name", i.name}, {"dir", i.dir}, {"size", i.size}, {"modTime", i.mod_time.Rfc3339Local()}};
}

}  // namespace

void AddRestoreRoutes(std::vector<Route>& routes, Agent& agent) {
  using std::chrono::seconds;
  routes.push_back(
      {"/snapshots", seconds(120), [&agent](const Context& ctx, const Json& f) -> Result<Data> {
         // Lists the snapshots of the service named by "id". An error from Agent::Snapshots goes
         // back to the caller unchanged, and an empty list becomes an empty JSON array.
         ASSIGN_OR_RETURN(auto list, agent.Snapshots(ctx, IntField(f, "id")));
         Json out = Json::array();
         for (const auto& s : list) out.push_back(SnapJson(s));
         return DataOf(out);
       }});
  routes.push_back(
      {"/browse", seconds(120), [&agent](const Context& ctx, const Json& f) -> Result<Data> {
         // The snapshot and path are passed on as the caller wrote them. Agent::Browse cleans up
         // the path and refuses bad requests.
         ASSIGN_OR_RETURN(auto items, agent.Browse(ctx, IntField(f, "id"), StringField(f, "snap"),
                                                   StringField(f, "path")));
         Json out = Json::array();
         for (const auto& i : items) out.push_back(ItemJson(i));
         return DataOf(out);
       }});
  // Only starts the restore and returns empty data at once. The caller reads progress and the
  // outcome later from the job in /state. An empty "target" asks for a restore back in place.
  routes.push_back({"/restore", {}, [&agent](const Context&, const Json& f) -> Result<Data> {
                      RETURN_IF_ERROR(agent.StartRestore(
                          IntField(f, "id"), StringField(f, "snap"), StringField(f, "path"),
                          StringField(f, "target"), BoolField(f, "overwrite")));
                      return Data{};
                    }});
}

}  // namespace velmora::agent
