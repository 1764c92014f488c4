// Starts the real agent with 20 stored services and measures `/state` over
// loopback (median and 99th percentile), `/ping` on fresh connections alone
// and again while 200 idle and 20 slow (header dribbling) connections are
// open, then the idle agent's CPU use and resident memory.
//
//   build/bench/agent_state_bench [requests]
#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "common/json.h"
#include "testing/loopback_port.h"
#include "testing/temp_dir.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

using velmora::testing::ReadAll;

long ProcField(int pid, const char* file, const char* key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + file);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + std::strlen(key));
  }
  return -1;
}

// utime + stime in clock ticks.
long CpuTicks(int pid) {
  std::string stat = ReadAll("/proc/" + std::to_string(pid) + "/stat");
  // The command name in field 2 sits in parentheses and may itself hold spaces or ')', so parsing
  // starts two characters past the last ')' (the paren and the space), which is field 3.
  std::istringstream in(stat.substr(stat.rfind(')') + 2));
  std::string f;
  long ut = 0, st = 0;
  // The counter follows proc(5) field numbers, so fields 14 and 15 are utime and stime; if the
  // stream ends early, the missing values stay 0.
  for (int i = 3; i <= 15 && in >> f; ++i) {
    if (i == 14) ut = std::atol(f.c_str());
    if (i == 15) st = std::atol(f.c_str());
  }
  return ut + st;
}

struct Percentiles {
  double median = 0, p99 = 0, max = 0;
  size_t n = 0;
};

// Takes the samples by value so that sorting leaves the caller's vector alone. A percentile is
// index p*n, truncated and clamped to the last element: with n = 1000, p99 is element 990, and
// with n = 1 every figure is that one sample. Empty input gives all zeros.
Percentiles Measure(std::vector<double> micros) {
  if (micros.empty()) return {};
  std::sort(micros.begin(), micros.end());
  auto pct = [&](double p) {
    return micros[std::min(micros.size() - 1, size_t(p * micros.size()))];
  };
  return {pct(0.5), pct(0.99), micros.back(), micros.size()};
}

// `/ping` on a new connection each time, as a freshly started window does.
Percentiles PingFresh(int port, const std::string& token, int requests) {
  std::vector<double> micros;
  httplib::Headers headers{{"X-Token", token}};
  // A new client each pass, so each timed request includes its own TCP connect; the first failure
  // or non-200 ends the loop, and only the samples before it count.
  for (int i = 0; i < requests; ++i) {
    httplib::Client client("127.0.0.1", port);
    client.set_read_timeout(30, 0);
    auto t0 = Clock::now();
    auto r = client.Post("/ping", headers, "{}", "application/json");
    auto t1 = Clock::now();
    if (!r || r->status != 200) {
      std::fprintf(stderr, "ping failed\n");
      break;
    }
    micros.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
  }
  return Measure(std::move(micros));
}

// Keeps `idle` silent connections and `slow` ones that send a header byte
// every 200 ms (reconnecting when the server closes them) until stopped.
class Crowd {
 public:
  // All sockets are open before the thread starts, and from then on only the thread touches slow_.
  Crowd(int port, int idle, int slow) : port_(port) {
    for (int i = 0; i < idle; ++i) idle_.push_back(velmora::testing::ConnectLoopback(port));
    for (int i = 0; i < slow; ++i) slow_.push_back(velmora::testing::ConnectLoopback(port));
    thread_ = std::thread([this] {
      const std::string header = "POST /ping HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Token: ";
      size_t at = 0;
      while (!stop_) {
        for (int& fd : slow_) {
          // Each pass sends every slow socket the next byte of the same unfinished header, so no
          // request ever completes, and `at` wraps with the modulo. MSG_NOSIGNAL turns a closed
          // peer into a failed send instead of SIGPIPE, and that socket is replaced by a new
          // connection.
          if (::send(fd, &header[at % header.size()], 1, MSG_NOSIGNAL) != 1) {
            ::close(fd);
            fd = velmora::testing::ConnectLoopback(port_);
          }
        }
        ++at;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
      }
    });
  }
  // The thread sees stop_ once per 200 ms pass, so destruction can wait that long; joining before
  // the closes keeps the thread from sending on a closed descriptor.
  ~Crowd() {
    stop_ = true;
    thread_.join();
    for (int fd : idle_) ::close(fd);
    for (int fd : slow_) ::close(fd);
  }

 private:
  int port_;
  std::vector<int> idle_, slow_;
  std::atomic<bool> stop_ = false;
  std::thread thread_;
};

}  // namespace

int main(int argc, char** argv) {
  int requests = argc > 1 ? std::atoi(argv[1]) : 5000;
  // A per-pid temporary HOME keeps the agent away from the user's own settings and keeps
  // concurrent runs apart.
  fs::path home = fs::temp_directory_path() / ("state_bench_" + std::to_string(::getpid()));
  fs::path data = home / "config" / "Velmora Yedekleme";
  fs::create_directories(data);

  velmora::Json services = velmora::Json::object();
  for (int id = 1; id <= 20; ++id) {
    services[std::to_string(id)] = {
        {"id", id},
        {"name", "Dosya Yedekleme " + std::to_string(id)},
        {"ready", true},
        {"folders", {"/home/u/Belgeler", "/home/u/Resimler"}},
        {"schedule", {{"mode", "daily"}, {"hour", 12}, {"minute", 30}, {"weekday", 0}}},
        {"lastRun", "2026-12-15T12:30:05.123+03:00"}};
  }
  // The settings file the agent loads at start, indented by 2.
  std::ofstream(data / "ayarlar.json")
      << velmora::DumpJson(velmora::Json{{"ver", 2}, {"deviceId", 7}, {"services", services}}, 2);

  // The agent binary is looked for two folders above this program's own file, as in
  // build/bench/agent_state_bench next to build/velmora-yedekleme.
  std::string program =
      fs::canonical("/proc/self/exe").parent_path().parent_path() / "velmora-yedekleme";
  // The agent gets only these variables, plus the D-Bus address when set. env holds pointers into
  // env_store's strings, so env_store must outlive the spawn.
  std::vector<std::string> env_store = {"HOME=" + home.string(),
                                        "XDG_CONFIG_HOME=" + (home / "config").string(),
                                        "XDG_CACHE_HOME=" + (home / "cache").string()};
  if (const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS")) {
    env_store.push_back(std::string("DBUS_SESSION_BUS_ADDRESS=") + bus);
  }
  std::vector<char*> env;
  for (auto& e : env_store) env.push_back(e.data());
  env.push_back(nullptr);
  std::string arg0 = program, arg1 = "--agent";
  char* args[] = {arg0.data(), arg1.data(), nullptr};
  pid_t pid = -1;
  if (posix_spawn(&pid, program.c_str(), nullptr, nullptr, args, env.data()) != 0) {
    std::fprintf(stderr, "cannot start %s\n", program.c_str());
    return 1;
  }

  int port = 0;
  std::string token;
  // Polls the endpoint file every 50 ms, up to 200 times (about 10 s), until it parses as an
  // object with "port"; the token comes from the same file.
  for (int i = 0; i < 200 && port == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    auto ep = velmora::ParseJson(ReadAll(data / "ajan.json"));
    if (ep.ok() && ep->is_object() && ep->contains("port")) {
      port = (*ep)["port"];
      token = (*ep)["token"];
    }
  }
  if (port == 0) {
    std::fprintf(stderr, "agent did not start\n");
    ::kill(pid, SIGKILL);
    return 1;
  }

  httplib::Client client("127.0.0.1", port);
  client.set_keep_alive(true);
  client.set_tcp_nodelay(true);
  httplib::Headers headers{{"X-Token", token}};
  // 100 untimed requests warm up the keep-alive connection and the agent before measuring.
  for (int i = 0; i < 100; ++i) client.Post("/state", headers, "{}", "application/json");
  std::vector<double> micros;
  micros.reserve(requests);
  size_t bytes = 0;
  for (int i = 0; i < requests; ++i) {
    auto t0 = Clock::now();
    auto r = client.Post("/state", headers, "{}", "application/json");
    auto t1 = Clock::now();
    if (!r || r->status != 200) {
      std::fprintf(stderr, "request failed\n");
      break;
    }
    // Only the size of the last body is kept for the report.
    bytes = r->body.size();
    micros.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
  }
  std::sort(micros.begin(), micros.end());
  // Same percentile rule as Measure, applied to the sorted keep-alive samples.
  auto pct = [&](double p) {
    return micros[std::min(micros.size() - 1, size_t(p * micros.size()))];
  };

  Percentiles alone = PingFresh(port, token, requests / 5);
  Percentiles crowded;
  {
    Crowd crowd(port, 200, 20);
    // Half a second for the crowd's connections to be accepted and for the slow ones to start
    // dribbling before the crowded pings.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    crowded = PingFresh(port, token, requests / 5);
  }

  // The crowd is already gone, so this window measures the agent with only the idle keep-alive
  // client connected.
  long ticks0 = CpuTicks(pid);
  std::this_thread::sleep_for(std::chrono::seconds(5));
  long ticks1 = CpuTicks(pid);
  long rss_kb = ProcField(pid, "status", "VmRSS:");

  std::printf("/state with 20 services (%zu bytes), %zu requests over keep-alive loopback:\n",
              bytes, micros.size());
  std::printf("  median %.0f us   p99 %.0f us   max %.0f us\n", pct(0.5), pct(0.99), micros.back());
  std::printf("/ping on a fresh connection, %zu requests each:\n", alone.n);
  std::printf("  alone                         median %.0f us   p99 %.0f us   max %.0f us\n",
              alone.median, alone.p99, alone.max);
  std::printf("  200 idle + 20 slow connections median %.0f us   p99 %.0f us   max %.0f us\n",
              crowded.median, crowded.p99, crowded.max);
  std::printf("  crowded / alone: median %.2fx   p99 %.2fx\n", crowded.median / alone.median,
              crowded.p99 / alone.p99);
  std::printf("idle agent: %ld CPU ticks in 5 s, resident %.1f MB\n", ticks1 - ticks0,
              rss_kb / 1024.0);

  // Waiting for the agent to exit after /quit comes before removing its home folder.
  client.Post("/quit", headers, "{}", "application/json");
  int status = 0;
  ::waitpid(pid, &status, 0);
  fs::remove_all(home);
  return 0;
}
