// The control API's route table: each route is registered together with the
// operation it calls. Operations receive the request's fields as a loosely
// typed JSON object (missing or mistyped fields read as defaults).
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "common/context.h"
#include "common/json.h"
#include "common/result.h"

namespace velmora::agent {

class Agent;

// The `data` of a successful reply, as JSON text ("null" when none).
struct Data {
  std::string json = "null";
};
inline Data DataOf(const Json& value) { return Data{DumpJson(value)}; }

using Operation = std::function<Result<Data>(const Context& ctx, const Json& fields)>;

struct Route {
  std::string path;
  std::chrono::seconds timeout{0};  // 0: no limit of its own
  Operation op;
};

// The quit and open-window actions of the process.
struct ProcessActions {
  std::function<void()> quit;
  std::function<void()> open;
};

// /ping, /state, /cancel, /settings, /open, /quit.
void AddCoreRoutes(std::vector<Route>& routes, Agent& agent, const ProcessActions& actions);

// /login, /login2fa, /logout.
void AddAuthRoutes(std::vector<Route>& routes, Agent& agent);

// Every route of the agent.
std::vector<Route> AllRoutes(Agent& agent, const ProcessActions& actions);

// The field readers: defaults for missing or mistyped fields.
std::string StringField(const Json& f, const char* key);
int64_t IntField(const Json& f, const char* key);
bool BoolField(const Json& f, const char* key);
std::vector<std::string> StringListField(const Json& f, const char* key);

}  // namespace velmora::agent
