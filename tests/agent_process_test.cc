// The built executable as a real agent process, spoken to over real HTTP.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/json.h"
#include "testing/loopback_port.h"
#include "testing/temp_dir.h"

extern char** environ;

namespace velmora {
namespace {

using velmora::testing::ReadAll;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Path of the built executable under test; every Start call spawns it and also passes it as
// argv[0].
const std::string kProgram = std::string(VELMORA_BINARY_DIR) + "/velmora-yedekleme";

// Fixture that gives each test its own home folder, spawns the program there and kills whatever it
// leaves running, so tests never share endpoint files, settings or logs.
class AgentProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The folder name joins this process's pid and the test name, so parallel test binaries and
    // consecutive tests do not collide; remove_all first clears leftovers from an earlier run that
    // was killed before TearDown.
    home_ = fs::temp_directory_path() /
            ("agent_proc_" + std::to_string(::getpid()) + "_" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(home_);
    fs::create_directories(home_);
    // The program's data folder, derived from the XDG_CONFIG_HOME that Start sets; ajan.json and
    // ayarlar.json are looked up here. It is not created, so tests that need it before the program
    // runs create it themselves.
    data_ = home_ / "config" / "Velmora Yedekleme";
  }
  void TearDown() override {
    // Whatever the test left running goes now.
    if (fs::exists(data_ / "ajan.json")) {
      // An agent started indirectly is not in children_, so the pid it wrote to the endpoint file
      // is the only way to reach it; it is not waited for because it may not be this process's
      // child.
      auto ep = ParseJson(ReadAll(data_ / "ajan.json"));
      if (ep.ok() && ep->contains("pid")) ::kill((*ep)["pid"].get<int>(), SIGKILL);
    }
    // Children still listed are killed and reaped; Wait removes children that already exited, so
    // they are not signalled again here.
    for (pid_t p : children_) {
      ::kill(p, SIGKILL);
      ::waitpid(p, nullptr, 0);
    }
    fs::remove_all(home_);
  }

  // Starts the program with `args` under the test's folders; stderr goes to
  // a file.
  pid_t Start(std::vector<std::string> args) {
    // The child gets a minimal environment: home, config and cache point inside home_, PATH is
    // fixed, and only the session bus, time zone and sanitizer variables pass through, and only
    // when set.
    std::vector<std::string> env_store = {
        "HOME=" + home_.string(), "XDG_CONFIG_HOME=" + (home_ / "config").string(),
        "XDG_CACHE_HOME=" + (home_ / "cache").string(), "PATH=/usr/bin:/bin"};
    for (const char* keep : {"DBUS_SESSION_BUS_ADDRESS", "TZ", "TSAN_OPTIONS", "ASAN_OPTIONS"}) {
      if (const char* v = std::getenv(keep)) env_store.push_back(std::string(keep) + "=" + v);
    }
    std::vector<char*> env;
    // The char pointers point into env_store's strings, so env_store, like args for argv, must
    // outlive the posix_spawn call below.
    for (auto& e : env_store) env.push_back(e.data());
    env.push_back(nullptr);
    args.insert(args.begin(), kProgram);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    std::string err_path = (home_ / "stderr.txt").string();
    // The child's descriptor 2 is opened on stderr.txt and truncated on every Start, so tests read
    // only the latest child's error output.
    posix_spawn_file_actions_addopen(&fa, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    // EXPECT rather than ASSERT, because gtest's fatal assertions only work in functions returning
    // void.
    EXPECT_EQ(posix_spawn(&pid, kProgram.c_str(), &fa, nullptr, argv.data(), env.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
    children_.push_back(pid);
    return pid;
  }

  // Waits for the child to exit; returns its status or -1 after `limit`.
  int Wait(pid_t pid, std::chrono::milliseconds limit = 10s) {
    // Polls with WNOHANG every 20 ms until the deadline; the default 10 s allows about 500 polls.
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      int status = 0;
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        std::erase(children_, pid);
        // A normal exit returns its code; death by a signal is encoded shell-style as 128 plus the
        // signal, so SIGTERM (15) gives 143, which TerminationDuringStartUpIsNeverLost accepts.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(20ms);
    }
    return -1;
  }

  // Contents of ajan.json: the loopback port, the X-Token value and the agent's pid.
  struct Endpoint {
    int port = 0;
    std::string token;
    int pid = 0;
  };
  // Waits until an agent answers /ping and returns its endpoint.
  Endpoint WaitForAgent() {
    // Up to 200 tries 50 ms apart, roughly 10 s plus request time. The file can exist before the
    // agent answers, or hold JSON without a port, so parse failures and failed pings just retry.
    for (int i = 0; i < 200; ++i) {
      if (fs::exists(data_ / "ajan.json")) {
        auto ep = ParseJson(ReadAll(data_ / "ajan.json"));
        if (ep.ok() && ep->is_object() && ep->contains("port")) {
          Endpoint e{(*ep)["port"], (*ep)["token"], (*ep)["pid"]};
          httplib::Client c("127.0.0.1", e.port);
          httplib::Headers h{{"X-Token", e.token}};
          auto r = c.Post("/ping", h, "{}", "application/json");
          if (r && r->status == 200) return e;
        }
      }
      std::this_thread::sleep_for(50ms);
    }
    // Once the tries run out, the failure is recorded and a zeroed Endpoint is returned, so
    // callers go on and fail at their own checks.
    ADD_FAILURE() << "no agent answered";
    return {};
  }

  // Every request is a JSON POST carrying the endpoint's token; the 10 s read timeout also covers
  // the body of more than 1 MiB sent to /settings.
  httplib::Result Post(const Endpoint& e, const std::string& path, const std::string& body = "{}") {
    httplib::Client c("127.0.0.1", e.port);
    c.set_read_timeout(10, 0);
    return c.Post(path.c_str(), httplib::Headers{{"X-Token", e.token}}, body, "application/json");
  }

  fs::path home_, data_;
  // Pids spawned by Start and not yet reaped by Wait.
  std::vector<pid_t> children_;
};

TEST_F(AgentProcessTest, ServesGuardsAndQuits) {
  pid_t pid = Start({"--agent"});
  Endpoint ep = WaitForAgent();
  EXPECT_EQ(ep.pid, pid);
  // The token is 48 characters, and ajan.json is readable and writable by its owner alone.
  EXPECT_EQ(ep.token.size(), 48u);
  EXPECT_EQ(fs::status(data_ / "ajan.json").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  auto ping = Post(ep, "/ping");
  ASSERT_TRUE(ping);
  // Replies wrap their payload in a data field and end with a newline.
  EXPECT_EQ(ping->body, "{\"data\":\"1.2.1\"}\n");
  EXPECT_EQ(ping->get_header_value("Content-Type"), "application/json");

  httplib::Client c("127.0.0.1", ep.port);
  struct Refused {
    const char* name;
    httplib::Headers headers;
    bool get;
  } refused[] = {
      {"no token", {}, false},
      {"wrong token", {{"X-Token", std::string(48, 'a')}}, false},
      {"short token", {{"X-Token", ep.token.substr(0, 47)}}, false},
      {"GET", {{"X-Token", ep.token}}, true},
  };
  // Every request without the exact token, including one a character short and a GET carrying the
  // right token, is refused with 403 and body yasak, even though /state exists.
  for (const auto& r : refused) {
    auto res =
        r.get ? c.Get("/state", r.headers) : c.Post("/state", r.headers, "{}", "application/json");
    ASSERT_TRUE(res) << r.name;
    EXPECT_EQ(res->status, 403) << r.name;
    EXPECT_EQ(res->body, "yasak") << r.name;
  }
  // An unknown path with a valid token gets 404 and a plain-text body.
  auto unknown = Post(ep, "/backup-everything");
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->status, 404);
  EXPECT_EQ(unknown->body, "404 page not found\n");

  // A fresh agent reports version 1.2.1, not logged in and no job.
  auto state = Post(ep, "/state");
  ASSERT_TRUE(state);
  auto s = ParseJson(state->body);
  ASSERT_TRUE(s.ok());
  EXPECT_EQ((*s)["data"]["version"], "1.2.1");
  EXPECT_EQ((*s)["data"]["loggedIn"], false);
  EXPECT_TRUE((*s)["data"]["job"].is_null());

  // An upload limit of 20000 is rejected with 400 and an error field in place of data.
  auto bad = Post(ep, "/settings", R"({"uploadLimitMbps":20000})");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 400);
  EXPECT_EQ(bad->body, "{\"error\":\"geçersiz hız sınırı\"}\n");

  auto good =
      Post(ep, "/settings",
           R"({"pauseOnBattery":true,"pauseOnMetered":false,"uploadLimitMbps":5,"lang":"en"})");
  ASSERT_TRUE(good);
  EXPECT_EQ(good->body, "{\"data\":null}\n");
  // Accepted settings are already in ayarlar.json when the reply arrives.
  auto saved = ParseJson(ReadAll(data_ / "ayarlar.json"));
  ASSERT_TRUE(saved.ok());
  EXPECT_EQ((*saved)["uploadLimitMbps"], 5);
  EXPECT_EQ((*saved)["lang"], "en");

  // Over 1 MiB, and invalid JSON: the operation sees defaults.
  std::string huge =
      R"({"pauseOnBattery":true,"lang":"en","pad":")" + std::string(1 << 20, 'x') + "\"}";
  // The padding alone exceeds 1 MiB, yet the reply is 200; the saved file then holds defaults
  // (pauseOnBattery false, empty lang), not the request's values.
  auto cut = Post(ep, "/settings", huge);
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->status, 200);
  saved = ParseJson(ReadAll(data_ / "ayarlar.json"));
  EXPECT_EQ((*saved)["pauseOnBattery"], false);
  EXPECT_EQ((*saved)["lang"], "");
  // Truncated JSON is likewise answered with 200, not 400.
  auto garbage = Post(ep, "/settings", "{\"uploadLimitMbps\": 7,");
  ASSERT_TRUE(garbage);
  EXPECT_EQ(garbage->status, 200);

  auto cancel = Post(ep, "/cancel");
  ASSERT_TRUE(cancel);
  EXPECT_EQ(cancel->body, "{\"data\":null}\n");

  auto quit = Post(ep, "/quit");
  ASSERT_TRUE(quit);
  EXPECT_EQ(quit->status, 200);
  // After /quit the process exits 0 and removes its endpoint file.
  EXPECT_EQ(Wait(pid), 0);
  EXPECT_FALSE(fs::exists(data_ / "ajan.json"));
  // The agent's log lives under XDG_CACHE_HOME; it must record start-up and shutdown but never the
  // token.
  std::string log = ReadAll(home_ / "cache" / "Velmora Yedekleme" / "Logs" / "ajan.log");
  EXPECT_NE(log.find("ajan başladı, sürüm 1.2.1"), std::string::npos) << log;
  EXPECT_NE(log.find("ajan kapanıyor"), std::string::npos) << log;
  EXPECT_EQ(log.find(ep.token), std::string::npos) << "the token never reaches the log";
}

// A second --agent finds the live first one and exits 0 without replacing it; the endpoint file
// still names the first pid and token.
TEST_F(AgentProcessTest, SecondAgentLeavesTheFirstAlone) {
  pid_t first = Start({"--agent"});
  Endpoint ep = WaitForAgent();
  pid_t second = Start({"--agent"});
  EXPECT_EQ(Wait(second), 0);
  Endpoint again = WaitForAgent();
  EXPECT_EQ(again.pid, first);
  EXPECT_EQ(again.token, ep.token);
  ASSERT_TRUE(Post(ep, "/quit"));
  EXPECT_EQ(Wait(first), 0);
}

TEST_F(AgentProcessTest, SecondAgentExitsWhileTheFirstIsTooBusyToAnswer) {
  pid_t first = Start({"--agent"});
  WaitForAgent();
  // Idle connections first (they must not starve anyone), then the first
  // agent stops answering altogether.
  std::vector<int> idle;
  // Fifty idle loopback connections are opened and held, and then SIGSTOP freezes the first agent
  // so that it answers nothing at all.
  int port = ParseJson(ReadAll(data_ / "ajan.json"))->at("port").get<int>();
  for (int i = 0; i < 50; ++i) idle.push_back(velmora::testing::ConnectLoopback(port));
  ASSERT_EQ(::kill(first, SIGSTOP), 0);
  // Content and modification time are captured to prove that the second agent does not rewrite the
  // file.
  std::string endpoint = ReadAll(data_ / "ajan.json");
  auto written = fs::last_write_time(data_ / "ajan.json");
  pid_t second = Start({"--agent"});
  // The second agent must give up and exit 0 within 8 s, even though the first agent cannot
  // answer.
  EXPECT_EQ(Wait(second, 8s), 0);
  EXPECT_EQ(ReadAll(data_ / "ajan.json"), endpoint);
  EXPECT_EQ(fs::last_write_time(data_ / "ajan.json"), written);
  ::kill(first, SIGCONT);
  // After SIGCONT the idle sockets are closed, and the resumed agent must still answer
  // WaitForAgent's ping.
  for (int fd : idle) ::close(fd);
  Endpoint ep = WaitForAgent();
  EXPECT_EQ(ep.pid, first);
  ASSERT_TRUE(Post(ep, "/quit"));
  EXPECT_EQ(Wait(first), 0);
}

TEST_F(AgentProcessTest, TerminationSignalsQuitCleanly) {
  // Each signal gets a fresh agent in turn; the log is deleted after each round, so the next round
  // sees only its own shutdown line.
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    pid_t pid = Start({"--agent"});
    Endpoint ep = WaitForAgent();
    ASSERT_EQ(ep.pid, pid);
    ASSERT_EQ(::kill(pid, sig), 0);
    EXPECT_EQ(Wait(pid), 0) << strsignal(sig);
    EXPECT_FALSE(fs::exists(data_ / "ajan.json")) << strsignal(sig);
    std::string log = ReadAll(home_ / "cache" / "Velmora Yedekleme" / "Logs" / "ajan.log");
    EXPECT_NE(log.rfind("ajan kapanıyor"), std::string::npos) << strsignal(sig);
    fs::remove(home_ / "cache" / "Velmora Yedekleme" / "Logs" / "ajan.log");
  }
}

TEST_F(AgentProcessTest, TerminationDuringStartUpIsNeverLost) {
  // Whenever the request lands (before the handler exists, while the agent
  // starts, once it serves), the process ends and leaves no endpoint file.
  for (int delay_ms = 0; delay_ms <= 40; delay_ms += 2) {
    pid_t pid = Start({"--agent"});
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    int status = Wait(pid);
    // Exit 0 means the agent handled the signal; 143 means the default action ended it first.
    // Either way no ajan.json may remain.
    EXPECT_TRUE(status == 0 || status == 128 + SIGTERM)
        << "after " << delay_ms << " ms: " << status;
    EXPECT_FALSE(fs::exists(data_ / "ajan.json")) << "after " << delay_ms << " ms";
  }
}

TEST_F(AgentProcessTest, StaleEndpointFileDoesNotStopANewAgent) {
  fs::create_directories(data_);
  // A port nobody listens on: bind, note it, close.
  int dead = velmora::testing::FreeLoopbackPort();  // nothing listens there
  std::ofstream(data_ / "ajan.json")
      << R"({"port":)" << dead << R"(,"token":")" << std::string(48, 'b') << R"(","pid":1})";
  pid_t pid = Start({"--agent"});
  Endpoint ep = WaitForAgent();
  EXPECT_EQ(ep.pid, pid);
  EXPECT_NE(ep.token, std::string(48, 'b'));
  ASSERT_TRUE(Post(ep, "/quit"));
  EXPECT_EQ(Wait(pid), 0);
}

// An unparsable ayarlar.json makes the agent exit 1 with a message on stderr, leave the file byte
// for byte as it was and publish no endpoint.
TEST_F(AgentProcessTest, CorruptSettingsStopTheAgentAndStayUntouched) {
  fs::create_directories(data_);
  std::ofstream(data_ / "ayarlar.json") << "{\"deviceId\": ";
  pid_t pid = Start({"--agent"});
  EXPECT_EQ(Wait(pid), 1);
  EXPECT_TRUE(ReadAll(home_ / "stderr.txt").starts_with("ayar dosyası bozuk: "))
      << ReadAll(home_ / "stderr.txt");
  EXPECT_EQ(ReadAll(data_ / "ayarlar.json"), "{\"deviceId\": ");
  EXPECT_FALSE(fs::exists(data_ / "ajan.json"));
}

TEST_F(AgentProcessTest, AnArgumentThatMerelyStartsWithAgentSelectsTheWindowRole) {
  // Here without a display: the window role says so and starts no agent
  // (the window's tests show it starting one at the page's first call).
  pid_t ui = Start({"--agent-like", "/some/file"});
  EXPECT_EQ(Wait(ui, 15s), 1);
  EXPECT_EQ(ReadAll(home_ / "stderr.txt"),
            "Ekran bulunamadı; Velmora Yedekleme penceresi açılamıyor.\n");
  EXPECT_FALSE(fs::exists(data_ / "ajan.json"));
}

TEST_F(AgentProcessTest, LogIsRotatedOnlyWhenOverFiveMebibytes) {
  fs::path logs = home_ / "cache" / "Velmora Yedekleme" / "Logs";
  fs::create_directories(logs);
  // 5242880 is exactly 5 MiB (5 × 1048576): a log of that size is kept, while one byte more moves
  // it to ajan.log.1 at start-up.
  for (size_t size : {size_t{5242880}, size_t{5242881}}) {
    // Clears the previous round's rotated file, so each round's check sees only its own rotation.
    fs::remove(logs / "ajan.log.1");
    std::ofstream(logs / "ajan.log", std::ios::trunc) << std::string(size, 'x');
    pid_t pid = Start({"--agent"});
    Endpoint ep = WaitForAgent();
    ASSERT_TRUE(Post(ep, "/quit"));
    EXPECT_EQ(Wait(pid), 0);
    bool rotated = fs::exists(logs / "ajan.log.1");
    EXPECT_EQ(rotated, size > 5242880) << size;
    if (rotated) {
      // The rotated file keeps the old log whole, at its full size.
      EXPECT_EQ(fs::file_size(logs / "ajan.log.1"), size);
    }
  }
}

}  // namespace
}  // namespace velmora
