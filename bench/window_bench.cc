// The window against the real agent: time from opening the window to the
// first drawn state (median of 5), and App.State() through the page's bridge
// against the same call made directly on the control API (medians of 15
// batches of 20 calls each: the page's clock is coarse).
// Needs a display and a session bus:
//
//   NO_AT_BRIDGE=1 xvfb-run -a dbus-run-session -- build/bench/window_bench
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

#include "common/json.h"
#include "control/client.h"
#include "platform/process.h"
#include "platform/window.h"
#include "store/dirs.h"
#include "testing/temp_dir.h"
#include "ui/app_window.h"

namespace {

using namespace velmora;
using Clock = std::chrono::steady_clock;

// Sorts its own copy and takes the element at size/2, so an even count gives the upper of the two
// middle values (4 values: the third smallest); an empty list gives 0, which is what bridge_only
// holds when the local calls fail.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Runs the script in the page and pumps the main loop until its callback has stored the result or
// 60 seconds have passed; on a timeout the preset error is what comes back.
Result<std::string> RunInPage(platform::Window& w, const std::string& body) {
  bool done = false;
  Result<std::string> out = Error::New("timed out");
  w.RunScript(body, [&](Result<std::string> r) {
    out = std::move(r);
    done = true;
  });
  auto end = Clock::now() + std::chrono::seconds(60);
  while (!done && Clock::now() < end) platform::PumpMainLoop();
  return out;
}

}  // namespace

int main() {
  if (std::getenv("DISPLAY") == nullptr) {
    std::fprintf(stderr, "needs a display: NO_AT_BRIDGE=1 xvfb-run -a dbus-run-session -- %s\n",
                 "build/bench/window_bench");
    return 2;
  }
  // A temporary home with its config and cache folders inside it, set before the GUI, the
  // directories and the agent are started so that all of them see it.
  testing::TempDir home;
  ::setenv("HOME", home.path().c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (home.path() + "/config").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (home.path() + "/cache").c_str(), 1);
  platform::KeepProcessLocale();
  if (Error e = platform::InitGui(); e.failed()) {
    std::fprintf(stderr, "%s\n", e.text().c_str());
    return 1;
  }
  store::Dirs dirs = store::DefaultDirs();
  const std::string program = std::string(VELMORA_BINARY_DIR) + "/velmora-yedekleme";
  ui::AgentLauncher launcher;
  // The launcher starts the built binary in agent mode, detached from this process.
  launcher.start = [&] { return platform::SpawnDetached(program, {"--agent"}); };
  // The agent runs before the first measured start, as it usually does.
  auto client = ui::EnsureAgent(Context::Background(), dirs, launcher);
  if (client.failed()) {
    std::fprintf(stderr, "agent: %s\n", client.error().text().c_str());
    return 1;
  }

  std::vector<double> starts;
  std::vector<double> bridge;
  std::vector<double> bridge_only;  // a local method: the bridge without the agent
  for (int run = 0; run < 5; ++run) {
    // t0 is taken before the window is built, so each start figure covers construction, Open and
    // the wait for the first draw.
    auto t0 = Clock::now();
    ui::AppWindow shown(dirs, launcher);
    if (Error e = shown.Open([] {}); e.failed()) {
      std::fprintf(stderr, "%s\n", e.text().c_str());
      return 1;
    }
    // Asks the page again and again until it reports the drawn flag; a failed or timed-out query
    // simply asks again.
    for (;;) {
      auto r = RunInPage(*shown.window(),
                         "return Boolean(document.body && document.body.dataset.drawn);");
      if (r.ok() && *r == "true") break;
    }
    starts.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    // The bridge timings come from the first window only; the other four runs measure start time
    // alone.
    if (run == 0) {
      // Each of the 15 numbers returned is one batch's total divided by 20, in milliseconds.
      auto times = RunInPage(*shown.window(),
                             "const t = []; for (let r = 0; r < 15; r++) {"
                             " const s = performance.now();"
                             " for (let i = 0; i < 20; i++) await App.State();"
                             " t.push((performance.now() - s) / 20); } return t;");
      if (times.failed()) {
        std::fprintf(stderr, "%s\n", times.error().text().c_str());
        return 1;
      }
      auto local = RunInPage(*shown.window(),
                             "const t = []; for (let r = 0; r < 15; r++) {"
                             " const s = performance.now();"
                             " for (let i = 0; i < 20; i++) await App.Platform();"
                             " t.push((performance.now() - s) / 20); } return t;");
      // A failed local run does not stop the benchmark: it parses as an empty array and leaves
      // bridge_only empty.
      auto local_parsed = ParseJson(local.ok() ? *local : "[]");
      if (local_parsed.ok()) {
        for (const auto& v : *local_parsed) bridge_only.push_back(v.get<double>());
      }
      auto parsed = ParseJson(*times);
      if (parsed.failed()) return 1;
      for (const auto& v : *parsed) bridge.push_back(v.get<double>());
    }
  }
  std::vector<double> direct;
  // Uses the same shape as the page's batches, 15 batches of 20 calls, so the medians compare per
  // call.
  for (int r = 0; r < 15; ++r) {
    auto t0 = Clock::now();
    for (int i = 0; i < 20; ++i) {
      if (client->Call(Context::Background(), "/state").failed()) return 1;
    }
    direct.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count() / 20);
  }
  std::printf("window start to first state drawn: median %.0f ms of 5 (%.0f .. %.0f)\n",
              Median(starts), *std::min_element(starts.begin(), starts.end()),
              *std::max_element(starts.begin(), starts.end()));
  // The difference of the two medians is the cost the bridge adds per call; with 0.9 ms through
  // the page and 0.2 ms direct it prints 0.700.
  double b = Median(bridge), d = Median(direct);
  std::printf(
      "App.State() through the bridge: %.3f ms; direct /state: %.3f ms; "
      "added %.3f ms (goal: under 1 ms)\n",
      b, d, b - d);
  std::printf("App.Platform() (the bridge alone, no agent): %.3f ms\n", Median(bridge_only));
  // Stops the agent whose pid is recorded in ajan.json in the data folder: SIGTERM, then up to 300
  // checks 10 ms apart (about 3 s) for it to exit, then SIGKILL.
  auto ep = ParseJson(testing::ReadAll(std::filesystem::path(dirs.data) / "ajan.json"));
  if (ep.ok() && ep->contains("pid")) {
    int pid = (*ep)["pid"].get<int>();
    ::kill(pid, SIGTERM);
    for (int i = 0; i < 300 && ::kill(pid, 0) == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid, SIGKILL);
  }
  return 0;
}
