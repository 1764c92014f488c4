// Setting up a service whose space already holds a repository, as a second
// device does: the S3 and panel requests of `/setup` and of the connect that
// follows, and `/state` latency (median, 99th percentile) while set-ups run
// against the idle figure. Real parts: s3rver behind the key-checking proxy,
// the panel emulator, a private keyring session (the bench starts one).
//
//   build/bench/setup_bench [rounds]
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "agent/agent.h"
#include "agent/routes.h"
#include "common/json.h"
#include "common/strings.h"
#include "store/store.h"
#include "testing/emulator_process.h"
#include "testing/fault_proxy.h"
#include "testing/s3rver.h"
#include "testing/temp_dir.h"

namespace {

using namespace velmora;
using Clock = std::chrono::steady_clock;

// The service id declared in the panel config; the first device and each round's device set it up.
constexpr int64_t kService = 7;
// Set in the re-run child; its presence tells main not to re-run again.
constexpr char kSessionMarker[] = "VELMORA_SETUP_BENCH_SESSION";

// Runs this program again inside a private session bus with an unlocked
// keyring and a throwaway home, so no real keyring is touched.
int RerunInSession(char** argv) {
  // The throwaway home is removed only when this function returns, after the child has exited.
  testing::TempDir home;
  setenv("HOME", home.path().c_str(), 1);
  setenv(kSessionMarker, "1", 1);
  unsetenv("DISPLAY");
  // Unlocks a new keyring daemon with a password given on stdin (exit 90 if that fails), then
  // polls the session bus up to about 200 times at 0.05 s, roughly ten seconds, for the secrets
  // service (exit 91 on timeout), and finally execs the remaining arguments.
  std::string script =
      "printf bench | gnome-keyring-daemon --unlock --components=secrets >/dev/null || exit 90; "
      "n=0; until dbus-send --session --print-reply --dest=org.freedesktop.DBus "
      "/org/freedesktop/DBus org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets "
      "2>/dev/null | grep -q true; do n=$((n+1)); [ $n -gt 200 ] && exit 91; sleep 0.05; done; "
      "exec \"$@\"";
  // The "sh" after the script becomes $0, so this program's own argv become $@ and run unchanged.
  std::vector<char*> args = {const_cast<char*>("dbus-run-session"),
                             const_cast<char*>("--"),
                             const_cast<char*>("sh"),
                             const_cast<char*>("-c"),
                             script.data(),
                             const_cast<char*>("sh")};
  for (char** a = argv; *a != nullptr; ++a) args.push_back(*a);
  args.push_back(nullptr);
  pid_t pid = 0;
  // posix_spawnp searches PATH for the program, and environ carries the HOME and marker set above
  // to the child.
  if (posix_spawnp(&pid, "dbus-run-session", nullptr, nullptr, args.data(), environ) != 0) {
    std::perror("dbus-run-session");
    return 1;
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // The child's exit status becomes this program's, and death by a signal gives 1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

struct Device {
  std::unique_ptr<store::Store> st;
  std::unique_ptr<agent::Agent> agent;
};

struct Figures {
  double median_us = 0, p99_us = 0;
  size_t samples = 0;
};

// us is taken by value, so sorting leaves the caller's vector alone. The median is the upper
// middle, so 400 samples give index 200. The p99 is index size*99/100 capped at the last: 396 for
// 400 samples, 49 for 50. Empty input gives zeros.
Figures Summarise(std::vector<double> us) {
  Figures f;
  f.samples = us.size();
  if (us.empty()) return f;
  std::sort(us.begin(), us.end());
  f.median_us = us[us.size() / 2];
  f.p99_us = us[std::min(us.size() - 1, us.size() * 99 / 100)];
  return f;
}

// Calls a route the way the control API does, returning its time.
double TimeRoute(const std::vector<control::Route>& routes, const std::string& path) {
  for (const auto& r : routes) {
    if (r.path != path) continue;
    auto start = Clock::now();
    auto out = r.op(Context::Background(), Json::object());
    double us = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    if (out.failed()) std::fprintf(stderr, "%s: %s\n", path.c_str(), out.error().text().c_str());
    return us;
  }
  // A path with no matching route yields 0 and makes no call.
  return 0;
}

// The proxy's count since its last reset, by method.
std::string Split(const testing::FaultProxy& proxy) {
  std::string out;
  for (const char* m : {"GET", "HEAD", "PUT", "POST", "DELETE"}) {
    // Only methods with a count appear, for example "GET 4 HEAD 1"; when every count is zero the
    // result is an empty string.
    if (int n = proxy.Count(m); n > 0) out += StrCat(out.empty() ? "" : " ", m, " ", n);
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  // The benchmark proper runs only in the re-run child; the first process just waits for it and
  // returns its status.
  if (std::getenv(kSessionMarker) == nullptr) return RerunInSession(argv);
  // Rounds come from the first argument, at least 1: a non-number or 0 makes atoi return 0, which
  // is raised to 1.
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;

  std::string why;
  auto server = testing::S3rver::Start(VELMORA_SOURCE_DIR, &why);
  if (!server) {
    std::fprintf(stderr, "s3rver: %s\n", why.c_str());
    return 1;
  }
  auto proxy = testing::FaultProxy::Start(server->port(), &why);
  if (!proxy) {
    std::fprintf(stderr, "proxy: %s\n", why.c_str());
    return 1;
  }
  Json config = Json::parse(R"({
    "accounts": [{"email": "ayse@example.com", "password": "gizli parola", "name": "Ayşe"}]})");
  // The service's endpoint is the proxy, so every S3 request of the agents passes through it and
  // is counted.
  config["services"].push_back(Json{{"id", kService},
                                    {"owner", "ayse@example.com"},
                                    {"name", "Yedek"},
                                    {"key_mode", "own"},
                                    {"endpoint", "http://" + proxy->endpoint()},
                                    {"region", "us-east-1"},
                                    {"bucket", server->bucket()},
                                    {"prefix", "hizmet/"}});
  auto emu = testing::EmulatorProcess::Start(config.dump());
  if (emu.failed()) {
    std::fprintf(stderr, "emulator: %s\n", emu.error().text().c_str());
    return 1;
  }
  testing::EmulatorProcess& panel = **emu;
  // The proxy asks the panel emulator whether a key may pass.
  proxy->SetKeyGate([&panel](const std::string& key) { return panel.JudgeKey(key); });
  auto panel_requests = [&panel] {
    // Counts the requests the emulator has logged; the difference before and after a step gives
    // that step's panel requests.
    return Json::parse(panel.Send("GET", "/_emulator/state")->second)["requests"].size();
  };

  testing::TempDir tmp;
  int made = 0;
  auto sign_in = [&]() -> Device {
    Device d;
    // Each device gets its own data, cache and log folders under cihaz-N, where N counts the
    // devices made so far.
    std::string root = StrCat(tmp.path(), "/cihaz-", ++made);
    d.st = std::move(*store::Store::Open({root + "/veri", root + "/onbellek", root + "/gunluk"},
                                         panel.BaseUrl()));
    d.st->Update([&](store::Config& c) { c.device_name = StrCat("PC ", made); })
        .Ignore("the name only labels the device");
    d.agent = std::make_unique<agent::Agent>(d.st.get(), "1.2.1", nullptr);
    auto in = d.agent->Login(Context::Background(), "ayse@example.com", "gizli parola");
    // A failed sign-in is only printed; the device is still returned, and its later set-up reports
    // the failure.
    if (in.failed()) std::fprintf(stderr, "sign-in: %s\n", in.error().text().c_str());
    return d;
  };

  const std::string password = "bench parolası 2026";
  Device first = sign_in();
  const Context bg = Context::Background();
  // The first device sets the service up and creates the repository with the password, so each
  // round's device finds one in place.
  auto attached = first.agent->SetupService(bg, kService);
  Error created =
      attached.failed() ? attached.error() : first.agent->SetPassword(bg, kService, password, true);
  if (created.failed()) {
    std::fprintf(stderr, "the first device could not create the repository: %s\n",
                 created.text().c_str());
    return 1;
  }

  std::vector<double> idle, busy;
  std::vector<int> s3_setup, s3_connect, panel_setup;
  std::string by_method, by_method_connect;
  for (int round = 0; round < rounds; ++round) {
    Device d = sign_in();
    auto routes = agent::AllRoutes(*d.agent, {});
    // 400 idle /state calls run before anything else, as the baseline.
    for (int i = 0; i < 400; ++i) idle.push_back(TimeRoute(routes, "/state"));

    std::atomic<bool> running{true};
    // Polls /state every 2 ms while this round's set-up and connect run; busy is read only after
    // the join.
    std::thread poll([&] {
      while (running.load()) {
        busy.push_back(TimeRoute(routes, "/state"));
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
    // The count is reset before each phase, so s3_setup and s3_connect each hold a single phase's
    // requests.
    proxy->ResetCount();
    size_t panel_before = panel_requests();
    auto setup = d.agent->SetupService(bg, kService);
    s3_setup.push_back(proxy->Count());
    if (round == 0) by_method = Split(*proxy);
    panel_setup.push_back(static_cast<int>(panel_requests() - panel_before));
    proxy->ResetCount();
    Error connected = d.agent->SetPassword(bg, kService, password, false);
    s3_connect.push_back(proxy->Count());
    if (round == 0) by_method_connect = Split(*proxy);
    running = false;
    // Joined before the failure check, so the early return never destroys a thread that is still
    // running.
    poll.join();
    // repo_exists must be set, because a new device has to find the first device's repository.
    if (setup.failed() || !setup->repo_exists || connected.failed()) {
      std::fprintf(stderr, "round %d: set-up failed: %s %s\n", round,
                   setup.failed() ? setup.error().text().c_str() : "", connected.text().c_str());
      return 1;
    }
  }

  auto range = [](const std::vector<int>& v) {
    auto [lo, hi] = std::minmax_element(v.begin(), v.end());
    // Prints one number when every round agreed, otherwise min-max, for example "6-8".
    return *lo == *hi ? std::to_string(*lo) : StrCat(*lo, "-", *hi);
  };
  Figures i = Summarise(idle), b = Summarise(busy);
  std::printf("set-up of an existing repository by a new device, %d rounds\n", rounds);
  std::printf("  /setup:    S3 requests %s (%s), panel requests %s\n", range(s3_setup).c_str(),
              by_method.c_str(), range(panel_setup).c_str());
  std::printf("  connect:   S3 requests %s (%s)\n", range(s3_connect).c_str(),
              by_method_connect.c_str());
  std::printf("  /state idle:         median %.0f us, p99 %.0f us (%zu calls)\n", i.median_us,
              i.p99_us, i.samples);
  std::printf("  /state during setup: median %.0f us, p99 %.0f us (%zu calls)\n", b.median_us,
              b.p99_us, b.samples);
  return 0;
}
