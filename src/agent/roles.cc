/*
 * Runs the process roles. In the agent role, RunAgent first dials and returns 0 if an agent
 * already answers. Otherwise it opens the store and a log rotated at 5 MiB, builds the Agent and
 * serves every route, then blocks on a latch. The quit action releases that latch once it has shut
 * down the agent and stopped the server. In the window role, EnsureAgent dials, and if that fails
 * it starts this same executable with --agent and keeps dialling.
 */
#include "agent/roles.h"

#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <thread>

#include "agent/agent.h"
#include "agent/control_server.h"
#include "common/log.h"
#include "platform/process.h"
#include "store/store.h"

#ifndef VELMORA_VERSION
#define VELMORA_VERSION "0.0.0"
#endif
#ifndef VELMORA_PANEL_URL_DEFAULT
#define VELMORA_PANEL_URL_DEFAULT ""
#endif

namespace velmora::agent {

namespace {
constexpr int64_t kLogRotateBytes = 5 * 1024 * 1024;

// Lets the main thread wait until the quit action has run.
class QuitLatch {
 public:
  // released_ stays true afterwards, so a Wait after Release returns at once.
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  void Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return released_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
};
}  // namespace

bool WantsAgentRole(int argc, const char* const* argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--agent") return true;
  }
  return false;
}

Error SpawnSelf(const std::vector<std::string>& args) {
  ASSIGN_OR_RETURN(std::string exe, platform::ExecutablePath());
  return platform::SpawnDetached(exe, args);
}

int RunAgent(const store::Dirs& dirs) {
  if (Dial(dirs).ok()) return 0;

  auto opened = store::Store::Open(dirs, VELMORA_PANEL_URL_DEFAULT);
  if (opened.failed()) {
    std::fprintf(stderr, "%s\n", opened.error().text().c_str());
    return 1;
  }
  std::unique_ptr<store::Store> st = std::move(*opened);
  auto log = OpenLogFile((std::filesystem::path(dirs.logs) / "ajan.log").string(), kLogRotateBytes);
  log->Log(std::string("ajan başladı, sürüm ") + VELMORA_VERSION);
  Agent agent(st.get(), VELMORA_VERSION, log);

  QuitLatch latch;
  std::mutex stop_mu;
  StopFunc stop;
  std::once_flag quit_once;
  ProcessActions actions;
  // call_once makes repeated /quit requests shut down only once. The agent is shut down before the
  // server is stopped.
  actions.quit = [&] {
    std::call_once(quit_once, [&] {
      log->Log("ajan kapanıyor");
      agent.Shutdown();
      StopFunc s;
      {
        std::lock_guard lock(stop_mu);
        // Copies stop under stop_mu because the main thread sets it after Serve returns. The copy
        // is called outside the lock.
        s = stop;
      }
      if (s) s();
      latch.Release();
    });
  };
  actions.open = [&] {
    Error e = SpawnSelf({});
    if (e.failed()) log->Log("pencere açılamadı: " + e.text());
  };

  auto served = Serve(dirs.data, AllRoutes(agent, actions));
  if (served.failed()) {
    log->Log("IPC başlatılamadı: " + served.error().text());
    return 1;
  }
  {
    std::lock_guard lock(stop_mu);
    stop = *served;
  }
  // The tray's loop will run here; until then the main thread waits for quit.
  latch.Wait();
  return 0;
}

Result<Client> EnsureAgent(const store::Dirs& dirs) {
  auto client = Dial(dirs);
  if (client.ok()) return client;
  RETURN_IF_ERROR(SpawnSelf({"--agent"}));
  // Dials up to 40 times, 250 ms apart (about 10 seconds), then returns the last dial error.
  for (int i = 0; i < 40; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    client = Dial(dirs);
    if (client.ok()) return client;
  }
  return client.error();
}

int RunUI(const store::Dirs& dirs) {
  // The window arrives later; for now the window role makes sure an agent runs.
  auto client = EnsureAgent(dirs);
  if (client.failed()) {
    std::fprintf(stderr, "Hata: %s\n", client.error().text().c_str());
    return 1;
  }
  return 0;
}

}  // namespace velmora::agent
