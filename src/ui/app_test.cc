// App against agents on real loopback sockets: the real control API server
// with test routes, and a raw peer that dies after reading a request or
// refuses the token, for the reconnect rules.
#include "ui/app.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "common/json.h"
#include "control/server.h"
#include "platform/files.h"
#include "testing/child_process.h"
#include "testing/loopback_port.h"
#include "testing/temp_dir.h"

namespace velmora::ui {
namespace {

namespace fs = std::filesystem;
using control::Data;
using control::Route;

// Counts every request per route.
class Counter {
 public:
  // Records one request: it bumps the route's count and keeps its body, replacing the previous
  // one.
  void Add(const std::string& route, const std::string& body = "") {
    std::lock_guard lock(mu_);
    counts_[route]++;
    last_[route] = body;
  }
  // map operator[] inserts a zero, so a route never seen counts as 0.
  int Count(const std::string& route) {
    std::lock_guard lock(mu_);
    return counts_[route];
  }
  // Returns "" for a route never seen.
  std::string Last(const std::string& route) {
    std::lock_guard lock(mu_);
    return last_[route];
  }

 private:
  // Guards both maps, which server threads write and the test thread reads.
  std::mutex mu_;
  std::map<std::string, int> counts_;
  std::map<std::string, std::string> last_;
};

// An agent that answers /ping and then, for any other route, reads the
// request whole and either hangs up (as an agent that died with it) or
// refuses the token.
class RawAgent {
 public:
  // kDieAfterReading closes the connection with no reply; kRefuseToken answers with 403.
  enum class Mode { kDieAfterReading, kRefuseToken };
  RawAgent(const std::string& data_dir, Mode mode, Counter& counter)
      : mode_(mode), counter_(counter) {
    // Binds loopback port 0 because addr is zeroed, so the kernel picks a free port, which
    // getsockname then reads back.
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len), 0);
    EXPECT_EQ(::listen(fd_, 16), 0);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    int port = ntohs(addr.sin_port);
    // Publishes the port and a 48-character token in ajan.json under the data folder, where the
    // app's dial reads the endpoint.
    EXPECT_FALSE(platform::WriteFileAtomic(
                     (fs::path(data_dir) / "ajan.json").string(),
                     DumpJson(Json{{"port", port}, {"token", std::string(48, 'a')}, {"pid", 1}}))
                     .failed());
    // One thread serves connections one at a time until the socket is shut down.
    thread_ = std::thread([this] { Serve(); });
  }
  // shutdown wakes the accept4 that Serve is blocked in, so it fails and the thread ends before
  // the join.
  ~RawAgent() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }

 private:
  void Serve() {
    for (;;) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      // Fails once the destructor has shut the socket down.
      if (c < 0) return;
      std::string in;
      char buf[4096];
      // need stays npos until the end of the header is seen, and then holds the full request size.
      size_t need = std::string::npos;
      while (need == std::string::npos || in.size() < need) {
        ssize_t n = ::read(c, buf, sizeof buf);
        // A read that closes or fails ends the loop with whatever has arrived.
        if (n <= 0) break;
        in.append(buf, n);
        size_t end = in.find("\r\n\r\n");
        if (end != std::string::npos && need == std::string::npos) {
          size_t cl = in.find("Content-Length: ");
          // For example, a header ending at offset 120 with "Content-Length: 9" gives need = 120 +
          // 4 + 9 = 133. With no such header there is no body.
          size_t length = cl == std::string::npos ? 0 : std::stoul(in.substr(cl + 16));
          need = end + 4 + length;
        }
      }
      // Offset 5 skips a four-letter method and its space, so "POST /backup HTTP/1.1" gives
      // "/backup".
      std::string path = in.substr(5, in.find(' ', 5) - 5);
      std::string reply;
      // The 15 in Content-Length is the body's length: 14 characters of JSON plus the newline.
      if (path == "/ping") {
        reply =
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 15\r\n\r\n"
            "{\"data\":\"9.9\"}\n";
      } else {
        // Each request other than /ping is counted before any reply, so a dropped or refused
        // request still shows in the count.
        counter_.Add(path);
        if (mode_ == Mode::kRefuseToken) {
          reply = "HTTP/1.1 403 Forbidden\r\nContent-Length: 5\r\n\r\nyasak";
        }
      }
      // The write's result is ignored; in kDieAfterReading the reply is empty and the connection
      // is only closed.
      if (!reply.empty()) (void)!::write(c, reply.data(), reply.size());
      ::close(c);
    }
  }

  Mode mode_;
  Counter& counter_;
  int fd_ = -1;
  std::thread thread_;
};

class AppTest : public ::testing::Test {
 protected:
  // All three dirs sit under the temp folder. Only data is created, since the endpoint file is
  // written there.
  void SetUp() override {
    dirs_.data = dir_.path() + "/data";
    dirs_.cache = dir_.path() + "/cache";
    dirs_.logs = dir_.path() + "/logs";
    fs::create_directories(dirs_.data);
  }
  void TearDown() override {
    // Stops the servers still running; a RawAgent stops in its own destructor.
    for (auto& stop : stops_) stop();
  }

  // A real control API server with /ping, /state and counting test routes;
  // `extra` routes are added, `omit` ones left out.
  void StartAgent(const std::string& name, std::vector<std::string> omit = {}) {
    std::vector<Route> routes;
    auto add = [&](const std::string& path, control::Operation op) {
      // Omitted routes are simply not registered, so the server does not know them.
      for (const auto& o : omit) {
        if (o == path) return;
      }
      routes.push_back({path, {}, std::move(op)});
    };
    add("/ping", [](const Context&, const Json&) -> Result<Data> { return control::DataOf("1"); });
    // /state records the request body and answers with the agent's name, so tests can tell which
    // agent replied.
    add("/state", [this, name](const Context&, const Json& f) -> Result<Data> {
      counter_.Add("/state", DumpJson(f));
      return control::DataOf(Json{{"agent", name}});
    });
    // These routes only count and return empty Data, which the page receives as null.
    for (const char* r : {"/backup", "/folders", "/quit", "/update", "/settings"}) {
      add(r, [this, r](const Context&, const Json& f) -> Result<Data> {
        counter_.Add(r, DumpJson(f));
        return Data{};
      });
    }
    // /remove always fails with an operation's own error, to show that such errors pass through
    // unchanged.
    add("/remove", [](const Context&, const Json&) -> Result<Data> {
      return Error::New("Şu anda başka bir işlem sürüyor; bitmesini bekleyin.");
    });
    auto stop = control::Serve(dirs_.data, std::move(routes));
    // A fatal assertion in a helper returns from the helper only, and the test goes on.
    ASSERT_TRUE(stop.ok()) << stop.error().text();
    // Kept for StopAgents and TearDown.
    stops_.push_back(*stop);
  }
  void StopAgents() {
    // Calls every stop and then forgets them, so TearDown does not stop them again.
    for (auto& stop : stops_) stop();
    stops_.clear();
  }

  std::unique_ptr<App> MakeApp(std::function<void()> on_start = nullptr) {
    AgentLauncher launcher;
    // Four polls of 20 ms limit a start that never answers to about 80 ms.
    launcher.polls = 4;
    launcher.interval = std::chrono::milliseconds(20);
    // Counts starts; on_start may bring up a real server in place of a launched agent.
    launcher.start = [this, on_start]() -> Error {
      starts_++;
      if (on_start) on_start();
      return {};
    };
    AppShell shell;
    // Counts closes instead of closing anything.
    shell.close_window = [this] { closes_++; };
    return std::make_unique<App>(dirs_, launcher, shell);
  }

  // Builds the page message {"method": ..., "args": [...]}.
  static std::string Msg(const std::string& method, const Json& args = Json::array()) {
    return DumpJson(Json{{"method", method}, {"args", args}});
  }

  testing::TempDir dir_;
  store::Dirs dirs_;
  Counter counter_;
  std::vector<control::StopFunc> stops_;
  // Atomic because the callbacks may run on threads other than the test's.
  std::atomic<int> starts_ = 0;
  std::atomic<int> closes_ = 0;
};

TEST_F(AppTest, ForwardsArgumentsAndResultsUnchanged) {
  StartAgent("a");
  auto app = MakeApp();
  auto state = app->Handle(Msg("State"));
  ASSERT_TRUE(state.ok()) << state.error().text();
  EXPECT_EQ(*state, R"({"agent":"a"})");
  // Non-ASCII names must reach the agent byte for byte, as the Last check shows.
  auto set = app->Handle(Msg("SetFolders", Json{3, Json{"C:/a", "ğüşiİ"}}));
  ASSERT_TRUE(set.ok()) << set.error().text();
  EXPECT_EQ(*set, "null");
  EXPECT_EQ(counter_.Last("/folders"), R"({"id":3,"folders":["C:/a","ğüşiİ"]})");
  // An operation's own error reaches the page unchanged, without a reconnect.
  auto busy = app->Handle(Msg("RemoveService", Json{3}));
  ASSERT_TRUE(busy.failed());
  EXPECT_EQ(busy.error().text(), "Şu anda başka bir işlem sürüyor; bitmesini bekleyin.");
  // The operation's error came back with no reconnect, so nothing was started.
  EXPECT_EQ(starts_, 0);
  auto platform_name = app->Handle(Msg("Platform"));
  ASSERT_TRUE(platform_name.ok());
  // Platform is answered locally, without the agent.
  EXPECT_EQ(*platform_name, "\"linux\"");
}

TEST_F(AppTest, BadCallsReachNoAgent) {
  StartAgent("a");
  auto app = MakeApp();
  // This 1<<20-byte argument pushes the message past kMaxMessage, so the first size check fails.
  const std::string big(1 << 20, 'x');
  // Each malformed message, paired with the exact error text the page must see.
  struct Case {
    std::string message;
    std::string error;
  } cases[] = {
      {"not json", "Geçersiz çağrı: istek okunamadı"},
      {R"([1,2])", "Geçersiz çağrı: istek okunamadı"},
      {R"({"args":[]})", "Geçersiz çağrı: işlem adı yok"},
      {Msg("Format", Json::array()), "Geçersiz çağrı: bilinmeyen işlem \"Format\""},
      {Msg("SetFolders", Json{3}), "Geçersiz çağrı: App.SetFolders 2 değer bekler"},
      {Msg("SetFolders", Json{"3", Json::array()}),
       "Geçersiz çağrı: App.SetFolders için id bir tam sayı olmalı"},
      {Msg("SetFolders", Json{3.5, Json::array()}),
       "Geçersiz çağrı: App.SetFolders için id bir tam sayı olmalı"},
      {Msg("SetFolders", Json{3, Json{"a", 1}}),
       "Geçersiz çağrı: App.SetFolders için folders bir metin listesi olmalı"},
      {Msg("SetRealtime", Json{3, 1}),
       "Geçersiz çağrı: App.SetRealtime için on true ya da false olmalı"},
      {Msg("Login", Json{big, "p"}), "Geçersiz çağrı: istek çok büyük"},
      {Msg("StartBackup", Json{18446744073709551615ull}),
       "Geçersiz çağrı: App.StartBackup için id bir tam sayı olmalı"},
  };
  for (const auto& c : cases) {
    auto out = app->Handle(c.message);
    ASSERT_TRUE(out.failed()) << c.message.substr(0, 80);
    EXPECT_EQ(out.error().text(), c.error) << c.message.substr(0, 80);
  }
  // None of the bad calls reached the agent.
  for (const char* r : {"/backup", "/folders", "/settings"}) EXPECT_EQ(counter_.Count(r), 0) << r;
  EXPECT_EQ(starts_, 0);
}

// Whether a call is made again after the connection broke depends on
// whether the agent may have run it.
TEST_F(AppTest, AgentThatDiesAfterReadingRunsAWriteOnlyOnce) {
  RawAgent raw(dirs_.data, RawAgent::Mode::kDieAfterReading, counter_);
  auto app = MakeApp();
  // The connection drops after the request has been read, and /backup writes, so the call is not
  // repeated.
  auto backup = app->Handle(Msg("StartBackup", Json{7}));
  ASSERT_TRUE(backup.failed());
  EXPECT_TRUE(backup.error().Is(control::kAgentUnreachable));
  EXPECT_TRUE(
      backup.error().text().starts_with("Yedekleme ajanıyla bağlantı işlem sırasında koptu"))
      << backup.error().text();
  // Counted once, which means there was no second attempt.
  EXPECT_EQ(counter_.Count("/backup"), 1);
  // A read is safe to repeat.
  auto state = app->Handle(Msg("State"));
  ASSERT_TRUE(state.failed());
  EXPECT_EQ(state.error().text(), "Yedekleme ajanına bağlanılamadı.");
  // Two attempts: the first is cut off, the client is dropped and dialed again, and the second is
  // cut off too, giving the plain unreachable text.
  EXPECT_EQ(counter_.Count("/state"), 2);
  EXPECT_EQ(starts_, 0);
}

TEST_F(AppTest, RefusedTokenIsTriedOnceMoreOnAFreshConnection) {
  RawAgent raw(dirs_.data, RawAgent::Mode::kRefuseToken, counter_);
  auto app = MakeApp();
  // A 403 means no operation ran, so the call is tried once more, and both tries are refused.
  auto backup = app->Handle(Msg("StartBackup", Json{7}));
  ASSERT_TRUE(backup.failed());
  EXPECT_EQ(backup.error().text(), "Yedekleme ajanına bağlanılamadı.");
  EXPECT_EQ(counter_.Count("/backup"), 2);  // refused twice, run never
}

TEST_F(AppTest, ReplacedAgentIsFoundAgainWithoutStartingOne) {
  StartAgent("first");
  auto app = MakeApp();
  ASSERT_EQ(*app->Handle(Msg("State")), R"({"agent":"first"})");
  StopAgents();  // the old port now refuses connections
  StartAgent("second");
  // The cached client hits a refused port. The request was not delivered, so the second attempt
  // dials the new agent from the rewritten endpoint file.
  auto backup = app->Handle(Msg("StartBackup", Json{2}));
  ASSERT_TRUE(backup.ok()) << backup.error().text();
  EXPECT_EQ(counter_.Count("/backup"), 1);
  EXPECT_EQ(*app->Handle(Msg("State")), R"({"agent":"second"})");
  EXPECT_EQ(starts_, 0);
}

TEST_F(AppTest, StartsAnAgentWhenNoneAnswers) {
  // The launcher brings up the server synchronously, so the first poll after 20 ms finds it.
  auto app = MakeApp([this] { StartAgent("started"); });
  auto state = app->Handle(Msg("State"));
  ASSERT_TRUE(state.ok()) << state.error().text();
  EXPECT_EQ(*state, R"({"agent":"started"})");
  EXPECT_EQ(starts_, 1);
}

TEST_F(AppTest, BadEndpointFileLeadsToAFreshAgent) {
  testing::LoopbackPort closed(/*listen=*/false);
  // Three unusable endpoint files: one that is not JSON, one with wrong field types, and one
  // naming a port nothing listens on.
  for (std::string file :
       {std::string("not json"), std::string(R"({"port":"x","token":1})"),
        DumpJson(Json{{"port", closed.port()}, {"token", std::string(48, 'a')}})}) {
    ASSERT_FALSE(platform::WriteFileAtomic(dirs_.data + "/ajan.json", file).failed());
    // A new App per file, so no cached client carries over between cases.
    auto app = MakeApp([this] { StartAgent("fresh"); });
    auto state = app->Handle(Msg("State"));
    ASSERT_TRUE(state.ok()) << file << ": " << state.error().text();
    EXPECT_EQ(*state, R"({"agent":"fresh"})");
    StopAgents();
  }
  // One start per file.
  EXPECT_EQ(starts_, 3);
}

TEST_F(AppTest, AgentThatNeverAnswersIsReportedAfterThePolls) {
  // The launcher brings nothing up, so all four polls fail and the error gets the start-failed
  // phrase.
  auto app = MakeApp();
  auto state = app->Handle(Msg("State"));
  ASSERT_TRUE(state.failed());
  EXPECT_TRUE(state.error().text().starts_with("Yedekleme ajanı başlatılamadı: "))
      << state.error().text();
  EXPECT_EQ(starts_, 1);
}

TEST_F(AppTest, UnknownRouteMeansAnotherVersionAndStartsNothing) {
  // The server lacks /backup, as a different version would.
  StartAgent("old", {"/backup"});
  auto app = MakeApp();
  auto backup = app->Handle(Msg("StartBackup", Json{1}));
  ASSERT_TRUE(backup.failed());
  EXPECT_TRUE(backup.error().Is(kAgentOutdated));
  EXPECT_EQ(backup.error().text(), kAgentOutdated.text);
  // kRouteUnknown returns before any Drop or Current call, so nothing is started.
  EXPECT_EQ(starts_, 0);
}

TEST_F(AppTest, QuitNeverStartsAnAgent) {
  {
    // Nothing runs: nothing to quit, the window closes all the same.
    auto app = MakeApp();
    // With no agent, the dial fails as unreachable, which QuitAgent takes as quit, and the window
    // still closes.
    auto quit = app->Handle(Msg("QuitAgent"));
    ASSERT_TRUE(quit.ok()) << quit.error().text();
    EXPECT_EQ(starts_, 0);
    EXPECT_EQ(closes_, 1);
  }
  StartAgent("running");
  auto app = MakeApp();
  // A second App, this time with a live agent: the quit reaches it once.
  ASSERT_TRUE(app->Handle(Msg("QuitAgent")).ok());
  EXPECT_EQ(counter_.Count("/quit"), 1);
  EXPECT_EQ(closes_, 2);
  StopAgents();
  // A poll after the quit finds no agent and starts none.
  auto state = app->Handle(Msg("State"));
  ASSERT_TRUE(state.failed());
  // Starting stays off after the quit, so the call drops the dead client, dials again without
  // starting and fails with the plain text.
  EXPECT_EQ(state.error().text(), "Yedekleme ajanına bağlanılamadı.");
  EXPECT_EQ(starts_, 0);
}

TEST_F(AppTest, UpdateLeavesStartingToTheInstaller) {
  StartAgent("running");
  auto app = MakeApp();
  // /update is called once and the window closes.
  ASSERT_TRUE(app->Handle(Msg("ApplyUpdate")).ok());
  EXPECT_EQ(counter_.Count("/update"), 1);
  EXPECT_EQ(closes_, 1);  // the installer takes over
  StopAgents();
  // Starting stays off after a successful update, so State fails without a launch.
  EXPECT_TRUE(app->Handle(Msg("State")).failed());
  EXPECT_EQ(starts_, 0);
}

TEST_F(AppTest, RefusedUpdateKeepsTheWindow) {
  // Without /update the call returns kAgentOutdated rather than unreachable, so starting is
  // allowed again and the window is kept.
  StartAgent("running", {"/update"});
  auto app = MakeApp();
  EXPECT_TRUE(app->Handle(Msg("ApplyUpdate")).failed());
  EXPECT_EQ(closes_, 0);
  EXPECT_TRUE(app->Handle(Msg("State")).ok());
}

TEST_F(AppTest, ShutdownEndsWaitingCalls) {
  auto app = MakeApp();
  // Cancelled before any call; EnsureAgent checks the context before launching, so nothing starts.
  app->Shutdown();
  auto state = app->Handle(Msg("State"));
  ASSERT_TRUE(state.failed());
  // The start-failed wrapping added by Current keeps the kCanceled kind.
  EXPECT_TRUE(state.error().Is(kCanceled)) << state.error().text();
  EXPECT_EQ(starts_, 0);
}

// Runs `body` in a child with HOME and the XDG folders under `home` (GLib
// reads them once per process) and returns what it wrote to "out.txt".
std::string InChildWithHome(const std::string& home, const std::function<std::string(App&)>& body) {
  // Forked so the changed environment affects only the child, which reads it anew.
  pid_t pid = testing::ForkChild([&] {
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home + "/config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home + "/data").c_str(), 1);
    ::setenv("XDG_DATA_DIRS", "/nonexistent", 1);
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    // The dirs sit under home and no agent runs; only local methods are exercised.
    store::Dirs dirs{home + "/d", home + "/c", home + "/l"};
    App app(dirs, AgentLauncher{}, AppShell{});
    // The body's result goes to out.txt for the parent to read.
    std::ofstream(home + "/out.txt") << body(app);
    return 0;
  });
  EXPECT_TRUE(testing::WaitChild(pid).Succeeded());
  // ReadAll gives "" if the child wrote nothing.
  return testing::ReadAll(home + "/out.txt");
}

TEST(AppLocalTest, SuggestedFoldersAreTheDesktopsOwnKnownFolders) {
  testing::TempDir home;
  const std::string h = home.path();
  // user-dirs.dirs goes under XDG_CONFIG_HOME, which the child points here.
  fs::create_directories(h + "/config");
  // A Turkish desktop: its own names, no videos folder, downloads turned off
  // (pointed at the home folder), music named but missing.
  std::ofstream(h + "/config/user-dirs.dirs")
      << "XDG_DOCUMENTS_DIR=\"$HOME/Belgeler\"\nXDG_DESKTOP_DIR=\"$HOME/Masaüstü\"\n"
         "XDG_PICTURES_DIR=\"$HOME/Resimler\"\nXDG_MUSIC_DIR=\"$HOME/Müzik\"\n"
         "XDG_DOWNLOAD_DIR=\"$HOME/\"\n";
  // Documents and Videos exist on disk, but the file names neither of them.
  for (const char* d : {"Belgeler", "Masaüstü", "Resimler", "Documents", "Videos"}) {
    fs::create_directories(h + "/" + d);
  }
  std::string out = InChildWithHome(h, [](App& app) {
    auto r = app.Handle(R"({"method":"SuggestedFolders","args":[]})");
    return r.ok() ? *r : "error: " + r.error().text();
  });
  Json want = Json::array();
  want.push_back(Json{{"label", "Belgeler"}, {"path", h + "/Belgeler"}});
  want.push_back(Json{{"label", "Masaüstü"}, {"path", h + "/Masaüstü"}});
  want.push_back(Json{{"label", "Resimler"}, {"path", h + "/Resimler"}});
  // Music is missing, downloads equals home and videos is not named, so three folders remain, in
  // kPairs' order.
  EXPECT_EQ(out, DumpJson(want));
}

TEST(AppLocalTest, OnlyHttpsAddressesReachTheBrowser) {
  testing::TempDir home;
  const std::string h = home.path();
  fs::create_directories(h + "/data/applications");
  fs::create_directories(h + "/config");
  // A handler that appends each URL it is given to opened.txt.
  std::ofstream(h + "/rec.sh") << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> \"" << h
                               << "/opened.txt\"\n";
  fs::permissions(h + "/rec.sh", fs::perms::owner_all);
  // Registers rec.sh as the http and https handler under XDG_DATA_HOME; with XDG_DATA_DIRS
  // pointing nowhere, no system-wide entry is read.
  std::ofstream(h + "/data/applications/rec.desktop")
      << "[Desktop Entry]\nType=Application\nName=rec\nExec=" << h << "/rec.sh %u\n"
      << "MimeType=x-scheme-handler/http;x-scheme-handler/https;\n";
  // Makes rec.desktop the default for both schemes.
  std::ofstream(h + "/config/mimeapps.list")
      << "[Default Applications]\nx-scheme-handler/http=rec.desktop\n"
         "x-scheme-handler/https=rec.desktop\n";
  std::string out = InChildWithHome(h, [](App& app) {
    std::string all;
    for (const char* url : {"http://panel.example/a", "javascript:alert(1)", "file:///etc/passwd",
                            "https://panel.example/dosya-yedekleme?a=1&b=2"}) {
      auto r = app.Handle(DumpJson(Json{{"method", "OpenURL"}, {"args", Json{url}}}));
      all += r.ok() ? *r : r.error().text();
      all += ";";
    }
    return all;
  });
  // Every OpenURL call answers null, whether it opened anything or not.
  EXPECT_EQ(out, "null;null;null;null;");
  std::string opened;
  // Waits up to 200 × 10 ms for the first launch to write.
  for (int i = 0; i < 200 && opened.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    opened = testing::ReadAll(h + "/opened.txt");
  }
  // A further pause gives any later launch time to land before the check.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // Only the https address was opened.
  EXPECT_EQ(testing::ReadAll(h + "/opened.txt"), "https://panel.example/dosya-yedekleme?a=1&b=2\n");
}

TEST(AppLocalTest, ShowInFolderOfAMissingPathSaysWhy) {
  // Paths that cannot exist; no agent is involved.
  store::Dirs dirs{"/nonexistent/d", "/nonexistent/c", "/nonexistent/l"};
  App app(dirs, AgentLauncher{}, AppShell{});
  auto r = app.Handle(R"({"method":"ShowInFolder","args":["/nonexistent/x"]})");
  ASSERT_TRUE(r.failed());
  // The path is followed by strerror's text for ENOENT.
  EXPECT_EQ(r.error().text(), "stat /nonexistent/x: No such file or directory");
}

}  // namespace
}  // namespace velmora::ui
