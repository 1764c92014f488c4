// The window's one connection to the agent: finds it, starts it when none
// answers, and repeats a call after a lost connection only when that cannot
// run an operation twice.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "common/context.h"
#include "common/result.h"
#include "control/client.h"
#include "store/dirs.h"

namespace velmora::ui {

// The agent was reached but does not know the operation: another version.
inline constexpr ErrorKind kAgentOutdated{
    "Çalışan yedekleme ajanı bu pencereyle aynı sürümde değil ve bu işlemi bilmiyor; ajanı "
    "kapatıp Velmora Yedekleme'yi yeniden başlatın."};

// How an agent is started and waited for.
struct AgentLauncher {
  std::function<Error()> start;  // starts an agent process, detached
  int polls = 40;
  std::chrono::milliseconds interval{250};
};

// A client for a live agent, starting one with `launcher` when none answers
// and polling until it does. The last failure when it never answers.
// Gives up when `ctx` ends.
Result<control::Client> EnsureAgent(const Context& ctx, const store::Dirs& dirs,
                                    const AgentLauncher& launcher);

// Whether `route` only reads, so that running it twice changes nothing.
bool RouteOnlyReads(const std::string& route);

class AgentLink {
 public:
  AgentLink(store::Dirs dirs, AgentLauncher launcher);

  // Posts `request_json` to `route` and returns the raw JSON of `data`.
  // After a lost connection the call is made once more on a fresh one when
  // the request provably did not reach the agent (nothing listened, or the
  // agent refused the token) or the route only reads; otherwise the outcome
  // is unknown and said so. An unknown route is kAgentOutdated and starts
  // no agent. Safe from many threads; calls run in parallel. Ends early
  // with the context's error when `ctx` ends.
  Result<std::string> Call(const Context& ctx, const std::string& route,
                           const std::string& request_json = "");

  // From now on an agent is only looked for, never started (after quitting
  // it, or while it installs an update and quits by itself). Undone by
  // AllowStarting.
  void StopStarting();
  void AllowStarting();

 private:
  Result<control::Client> Current(const Context& ctx);
  void Drop(const control::Client& failed);

  const store::Dirs dirs_;
  const AgentLauncher launcher_;
  std::mutex mu_;  // held while an agent starts: other calls wait for it
  std::optional<control::Client> client_;
  bool may_start_ = true;
};

}  // namespace velmora::ui
