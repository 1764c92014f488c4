#include "app/roles.h"

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <thread>

#include "agent/agent.h"
#include "agent/routes.h"
#include "common/log.h"
#include "control/client.h"
#include "control/server.h"
#include "platform/files.h"
#include "platform/instance_lock.h"
#include "platform/process.h"
#include "platform/termination.h"
#include "store/store.h"
#include "ui/shell.h"

#ifndef VELMORA_VERSION
#define VELMORA_VERSION "0.0.0"
#endif
#ifndef VELMORA_PRODUCT_ID
#define VELMORA_PRODUCT_ID "com.velmora.yedekleme"
#endif
#ifndef VELMORA_PANEL_URL_DEFAULT
#define VELMORA_PANEL_URL_DEFAULT ""
#endif

namespace velmora::app {

using agent::Agent;
using control::Client;
using control::Dial;
using control::StopFunc;

namespace {
constexpr int64_t kLogRotateBytes = 5 * 1024 * 1024;

// Everything the agent role owns, destroyed in one known order: the agent
// (whose destructor waits for its tasks, the quit action among them) goes
// before the state those tasks touch.
class AgentProcess {
 public:
  AgentProcess(const store::Dirs& dirs, std::unique_ptr<store::Store> st,
               std::shared_ptr<Logger> log)
      : dirs_(dirs),
        st_(std::move(st)),
        log_(std::move(log)),
        agent_(st_.get(), VELMORA_VERSION, log_) {}

  // Serves until the quit action has run; returns the exit status.
  int Run() {
    agent::ProcessActions actions;
    actions.quit = [this] { Quit(); };
    actions.open = [this] {
      Error e = SpawnSelf({});
      if (e.failed()) log_->Log("pencere açılamadı: " + e.text());
    };
    agent_.Spawn([this] { agent_.RecoverPhoneKeys(agent_.ctx()); });
    auto served = control::Serve(dirs_.data, agent::AllRoutes(agent_, actions));
    if (served.failed()) {
      log_->Log("IPC başlatılamadı: " + served.error().text());
      return 1;
    }
    bool quitting;
    {
      std::lock_guard lock(mu_);
      quitting = quitting_;
      if (!quitting) stop_server_ = *served;
    }
    // A quit that began while the server was starting could not stop it.
    if (quitting) (*served)();
    // The tray's loop will run here; until then the main thread waits.
    std::unique_lock lock(mu_);
    quit_done_cv_.wait(lock, [&] { return quit_done_; });
    return 0;
  }

  // Starts the quit action on the agent's tasks (from signals and the tray).
  void RequestQuit() {
    agent_.Spawn([this] { Quit(); });
  }

 private:
  void Quit() {
    std::call_once(quit_once_, [&] {
      StopFunc stop;
      {
        std::lock_guard lock(mu_);
        quitting_ = true;
        stop = stop_server_;
      }
      log_->Log("ajan kapanıyor");
      agent_.Shutdown();
      if (stop) stop();
      std::lock_guard lock(mu_);
      quit_done_ = true;
      quit_done_cv_.notify_all();
    });
  }

  const store::Dirs dirs_;
  const std::unique_ptr<store::Store> st_;
  const std::shared_ptr<Logger> log_;
  std::mutex mu_;
  std::condition_variable quit_done_cv_;
  bool quitting_ = false;  // Run stops a server that started after this
  bool quit_done_ = false;
  StopFunc stop_server_;
  std::once_flag quit_once_;
  // Last: destroyed first, after waiting for its tasks.
  Agent agent_;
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
  // Before any other thread exists, so that every thread leaves the
  // termination signals to the watch.
  // A request that comes before the agent exists ends the start-up instead.
  std::atomic<bool> asked_to_quit = false;
  std::atomic<AgentProcess*> running = nullptr;
  auto watch = platform::WatchTermination([&] {
    asked_to_quit = true;
    if (AgentProcess* p = running.load()) p->RequestQuit();
  });
  if (watch.failed()) {
    std::fprintf(stderr, "%s\n", watch.error().text().c_str());
    return 1;
  }
  if (Dial(dirs).ok()) return 0;
  // One agent per user, even when the running one is too busy to answer:
  // the lock is taken before anything is written.
  if (Error e = platform::MakeDirsOwnerOnly(dirs.data); e.failed()) {
    std::fprintf(stderr, "%s\n", e.text().c_str());
    return 1;
  }
  auto lock = platform::TryInstanceLock((std::filesystem::path(dirs.data) / "ajan.lock").string());
  if (lock.failed()) {
    std::fprintf(stderr, "%s\n", lock.error().text().c_str());
    return 1;
  }
  if (!*lock) return 0;

  auto opened = store::Store::Open(dirs, VELMORA_PANEL_URL_DEFAULT);
  if (opened.failed()) {
    std::fprintf(stderr, "%s\n", opened.error().text().c_str());
    return 1;
  }
  auto log = OpenLogFile((std::filesystem::path(dirs.logs) / "ajan.log").string(), kLogRotateBytes);
  log->Log(std::string("ajan başladı, sürüm ") + VELMORA_VERSION);
  if (asked_to_quit) return 0;
  AgentProcess process(dirs, std::move(*opened), log);
  running = &process;
  if (asked_to_quit) process.RequestQuit();  // twice is harmless: quit runs once
  int status = process.Run();
  running = nullptr;
  // A signal arriving now finds no process; the watch's task ends with it.
  watch->reset();
  return status;
}

ui::AgentLauncher AgentLauncher() {
  ui::AgentLauncher launcher;
  launcher.start = [] { return SpawnSelf({"--agent"}); };
  return launcher;
}

int RunUI(const store::Dirs& dirs, bool browser_mode) {
  ui::ShellOptions options;
  options.app_id = std::string(VELMORA_PRODUCT_ID) + ".ui";
  options.launcher = AgentLauncher();
  return browser_mode ? ui::RunBrowserMode(dirs, options) : ui::RunWindow(dirs, options);
}

bool WantsBrowserMode(int argc, const char* const* argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--browser") return true;
  }
  return false;
}

}  // namespace velmora::app
