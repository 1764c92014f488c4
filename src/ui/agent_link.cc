/*
 * Keeps at most one cached control client per AgentLink behind one mutex. Current dials the agent
 * from the data dirs and, while starting is allowed, launches one and polls until it answers. Call
 * runs a request on that client and, on an unreachable error, drops the client so the next pass
 * dials afresh. It tries once more only when the request never reached an operation or the route
 * only reads, and returns operation errors and unknown routes at once.
 */
#include "ui/agent_link.h"

#include <thread>

#include "common/http_client.h"

namespace velmora::ui {

using control::Client;
using control::kAgentUnreachable;

namespace {

constexpr const char* kUnreachableText = "Yedekleme ajanına bağlanılamadı.";
constexpr const char* kStartFailedPhrase = "Yedekleme ajanı başlatılamadı";
// The connection broke after the request had left: the agent may have run it.
constexpr const char* kOutcomeUnknownText =
    "Yedekleme ajanıyla bağlantı işlem sırasında koptu; işlemin yapılıp yapılmadığı bilinmiyor. "
    "Durumu kontrol edip gerekirse yeniden deneyin.";

// The request never reached an operation of the agent.
bool NotDelivered(const Error& err) {
  return err.IsAny({&http::kConnectionRefused, &control::kTokenRefused});
}

}  // namespace

Result<Client> EnsureAgent(const Context& ctx, const store::Dirs& dirs,
                           const AgentLauncher& launcher) {
  auto client = control::Dial(dirs);
  if (client.ok()) return client;
  if (!launcher.start) return client.error();
  // Checked before launching, so a context that has already ended starts no agent.
  RETURN_IF_ERROR(ctx.Err());
  RETURN_IF_ERROR(launcher.start());
  // With the defaults, 40 polls of 250 ms give the agent about ten seconds, and the context is
  // checked after each sleep.
  for (int i = 0; i < launcher.polls; ++i) {
    std::this_thread::sleep_for(launcher.interval);
    RETURN_IF_ERROR(ctx.Err());
    client = control::Dial(dirs);
    if (client.ok()) return client;
  }
  // Holds the last dial's failure; with zero polls it is the first dial's failure.
  return client.error();
}

bool RouteOnlyReads(const std::string& route) {
  return route == "/ping" || route == "/state" || route == "/remote" || route == "/snapshots" ||
         route == "/browse" || route == "/kit";
}

AgentLink::AgentLink(store::Dirs dirs, AgentLauncher launcher)
    : dirs_(std::move(dirs)), launcher_(std::move(launcher)) {}

void AgentLink::StopStarting() {
  std::lock_guard lock(mu_);
  may_start_ = false;
}

void AgentLink::AllowStarting() {
  std::lock_guard lock(mu_);
  may_start_ = true;
}

Result<Client> AgentLink::Current(const Context& ctx) {
  std::lock_guard lock(mu_);
  if (client_) return *client_;
  // mu_ stays held through EnsureAgent, so concurrent calls wait for one start instead of each
  // launching an agent.
  if (!may_start_) {
    auto dialed = control::Dial(dirs_);
    if (dialed.failed()) return Error::New(kAgentUnreachable, kUnreachableText);
    client_ = *dialed;
    return *client_;
  }
  auto started = EnsureAgent(ctx, dirs_, launcher_);
  if (started.failed()) return started.error().Wrap(kStartFailedPhrase);
  client_ = *started;
  return *client_;
}

void AgentLink::Drop(const Client& failed) {
  std::lock_guard lock(mu_);
  // Another call may already have put a fresh client in place.
  if (client_ && client_->base_url() == failed.base_url()) client_.reset();
}

Result<std::string> AgentLink::Call(const Context& ctx, const std::string& route,
                                    const std::string& request_json) {
  // The second pass comes only after Drop, so Current dials anew and may start an agent.
  for (int attempt = 0; attempt < 2; ++attempt) {
    ASSIGN_OR_RETURN(Client client, Current(ctx));
    auto reply = client.Call(ctx, route, request_json);
    if (reply.ok()) return reply;
    const Error& err = reply.error();
    if (err.Is(control::kRouteUnknown)) return Error::New(kAgentOutdated);
    if (!err.Is(kAgentUnreachable)) return err;  // the operation's own error
    Drop(client);
    // A write such as /backup that is cut off after sending is not repeated, while /state in the
    // same case is tried again.
    if (!NotDelivered(err) && !RouteOnlyReads(route)) {
      return Error::New(kAgentUnreachable, kOutcomeUnknownText);
    }
  }
  // Reached when both attempts lost the connection on a request that could be repeated.
  return Error::New(kAgentUnreachable, kUnreachableText);
}

}  // namespace velmora::ui
