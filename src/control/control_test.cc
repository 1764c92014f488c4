/*
 * Runs the control server and client together over real loopback connections. Each test starts
 * Serve on a fresh temporary data directory and reads back the port and token it publishes in
 * ajan.json. It then drives the server through Dial and Client::Call, or through raw sockets when
 * it needs malformed or slow traffic. The tests cover envelope round trips, error kinds, timeouts,
 * cancellation on hang-up and on stop, the endpoint file's form, idle and dribbling connections,
 * and the JSON field readers.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "common/json.h"
#include "control/client.h"
#include "control/server.h"
#include "platform/files.h"
#include "testing/loopback_port.h"

namespace velmora::control {
namespace {

namespace fs = std::filesystem;

class ControlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The directory name joins the process id and the test name, so concurrent runs and separate
    // tests do not share an endpoint file.
    dir_ = fs::temp_directory_path() /
           ("control_test_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears anything left by an earlier run under the same name.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    dirs_.data = dir_.string();
  }
  void TearDown() override {
    // Stops the server only if the test has not already done so; tests that stop it themselves set
    // stop_ to null so it is not called twice.
    if (stop_) stop_();
    fs::remove_all(dir_);
  }
  void Start(std::vector<Route> routes, ServeOptions options = {}) {
    // Serve writes ajan.json into the data directory, and reading it back gives the raw-socket
    // tests the port and token.
    auto s = Serve(dirs_.data, std::move(routes), options);
    ASSERT_TRUE(s.ok()) << s.error().text();
    stop_ = *s;
    auto ep = ParseJson(*platform::ReadFile((dir_ / "ajan.json").string()));
    port_ = (*ep)["port"];
    token_ = (*ep)["token"];
  }
  // A raw TCP connection to the server; -1 on failure.
  int Connect() const { return velmora::testing::ConnectLoopback(port_); }
  // Everything the server sends until it closes or `limit` passes.
  static std::string ReadUntilClosed(int fd, std::chrono::milliseconds limit) {
    std::string got;
    auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      pollfd p{fd, POLLIN, 0};
      // Returns what has arrived so far once the deadline passes or poll reports no data or an
      // error; only a recv of zero or less marks the connection as closed.
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return got;
      char buf[4096];
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      // The "<closed>" marker lets callers tell a server close from a timeout.
      if (n <= 0) return got + "<closed>";
      got.append(buf, static_cast<size_t>(n));
    }
  }
  static std::vector<Route> PingRoute() {
    std::vector<Route> routes;
    // This route's data, the string "1.2.1", arrives at a client as the JSON text "\"1.2.1\"".
    routes.push_back(
        {"/ping", {}, [](const Context&, const Json&) -> Result<Data> { return DataOf("1.2.1"); }});
    return routes;
  }

  fs::path dir_;
  store::Dirs dirs_;
  StopFunc stop_;
  int port_ = 0;
  std::string token_;
};

TEST_F(ControlTest, CallRoundTripsDataAndErrors) {
  std::vector<Route> routes;
  routes.push_back(
      {"/ping", {}, [](const Context&, const Json&) -> Result<Data> { return DataOf("1.2.1"); }});
  routes.push_back(
      {"/echo", {}, [](const Context&, const Json& f) -> Result<Data> {
         // Echoes fields through the readers: id 3.9 reads as 3 and the number 2 drops out of
         // folders, giving {"id":3,"f":["a","b"]}.
         return DataOf(Json{{"id", IntField(f, "id")}, {"f", StringListField(f, "folders")}});
       }});
  routes.push_back({"/fail", {}, [](const Context&, const Json&) -> Result<Data> {
                      return Error::New("Bu hizmetin kurulumu tamamlanmamış.");
                    }});
  // /slow has a route limit of one second and sleeps thirty seconds under its context, so only the
  // limit can end it.
  routes.push_back(
      {"/slow", std::chrono::seconds(1), [](const Context& ctx, const Json&) -> Result<Data> {
         RETURN_IF_ERROR(ctx.SleepFor(std::chrono::seconds(30)));
         return Data{};
       }});
  Start(std::move(routes));

  auto client = Dial(dirs_);
  ASSERT_TRUE(client.ok()) << client.error().text();
  auto echo = client->Call(Context::Background(), "/echo", R"({"id":3.9,"folders":["a",2,"b"]})");
  ASSERT_TRUE(echo.ok()) << echo.error().text();
  EXPECT_EQ(*echo, R"({"id":3,"f":["a","b"]})");
  auto fail = client->Call(Context::Background(), "/fail");
  ASSERT_TRUE(fail.failed());
  // The route's error text comes back word for word and is not a transport failure.
  EXPECT_EQ(fail.error().text(), "Bu hizmetin kurulumu tamamlanmamış.");
  EXPECT_FALSE(fail.error().Is(kAgentUnreachable));
  // The route's own limit ends the operation with the deadline error.
  auto slow = client->Call(Context::Background(), "/slow");
  ASSERT_TRUE(slow.failed());
  EXPECT_EQ(slow.error().text(), "context deadline exceeded");

  // A 404 page is not an envelope.
  auto missing = client->Call(Context::Background(), "/nope");
  ASSERT_TRUE(missing.failed());
  // The 404 is reported as unreachable with the "could not read reply" prefix, and it carries the
  // route-unknown kind but not the token kind.
  EXPECT_TRUE(missing.error().Is(kAgentUnreachable));
  EXPECT_TRUE(
      missing.error().text().starts_with("yedekleme ajanına bağlanılamadı: yanıt okunamadı: "))
      << missing.error().text();
  EXPECT_TRUE(missing.error().Is(kRouteUnknown));
  EXPECT_FALSE(missing.error().Is(kTokenRefused));

  // A client with a stale token gets 403 "yasak", which is also unreachable.
  Client stale(std::stoi(client->base_url().substr(client->base_url().rfind(':') + 1)),
               std::string(48, '0'));
  // The port is cut from base_url after its last colon, so this client reaches the same server
  // with only the token changed.
  auto denied = stale.Call(Context::Background(), "/ping");
  EXPECT_TRUE(denied.error().Is(kAgentUnreachable));
  EXPECT_TRUE(denied.error().Is(kTokenRefused));
  EXPECT_FALSE(denied.error().Is(kRouteUnknown));
  // A route error carries neither refusal kind.
  EXPECT_FALSE(fail.error().IsAny({&kTokenRefused, &kRouteUnknown}));

  // Stopping by hand and then clearing stop_ keeps TearDown from stopping the server twice;
  // stopping also removes ajan.json.
  stop_();
  stop_ = nullptr;
  EXPECT_FALSE(fs::exists(dir_ / "ajan.json"));
  auto gone = Dial(dirs_);
  ASSERT_TRUE(gone.failed());
  // With the endpoint file gone, Dial fails with the file read's not-found error.
  EXPECT_TRUE(platform::IsNotFound(gone.error())) << gone.error().text();
  // The old client still holds the port, but nothing listens there now, so the call fails as
  // unreachable.
  auto refused = client->Call(Context::Background(), "/ping");
  ASSERT_TRUE(refused.failed());
  EXPECT_TRUE(refused.error().Is(kAgentUnreachable));
  EXPECT_TRUE(refused.error().text().starts_with("yedekleme ajanına bağlanılamadı: "))
      << refused.error().text();
}

// The caller's 200 ms deadline ends the call while /wait is still sleeping, and the error is the
// deadline kind, not kAgentUnreachable.
TEST_F(ControlTest, CallerCancellationIsNotUnreachable) {
  std::vector<Route> routes;
  routes.push_back(
      {"/ping", {}, [](const Context&, const Json&) -> Result<Data> { return Data{}; }});
  routes.push_back({"/wait", {}, [](const Context&, const Json&) -> Result<Data> {
                      // sleep_for ignores the context, so only the client side's deadline can end
                      // this call early.
                      std::this_thread::sleep_for(std::chrono::seconds(2));
                      return Data{};
                    }});
  Start(std::move(routes));
  auto client = Dial(dirs_);
  ASSERT_TRUE(client.ok());
  auto [ctx, cancel] = Context::Background().WithTimeout(std::chrono::milliseconds(200));
  auto r = client->Call(ctx, "/wait");
  ASSERT_TRUE(r.failed());
  EXPECT_FALSE(r.error().Is(kAgentUnreachable));
  EXPECT_TRUE(r.error().Is(kDeadlineExceeded));
}

// The endpoint file must hold exactly port, token and pid in that order, contain no spaces, carry
// a 48-character lower-case hex token, and be readable and writable by its owner only.
TEST_F(ControlTest, EndpointFileIsCompactAndOwnerOnly) {
  std::vector<Route> routes;
  routes.push_back(
      {"/ping", {}, [](const Context&, const Json&) -> Result<Data> { return Data{}; }});
  Start(std::move(routes));
  auto text = platform::ReadFile((dir_ / "ajan.json").string());
  ASSERT_TRUE(text.ok());
  auto ep = ParseJson(*text);
  ASSERT_TRUE(ep.ok());
  std::vector<std::string> keys;
  for (auto it = ep->begin(); it != ep->end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"port", "token", "pid"}));
  EXPECT_EQ(text->find(' '), std::string::npos);
  std::string token = (*ep)["token"];
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(token.size(), 48u);
  EXPECT_EQ(fs::status(dir_ / "ajan.json").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(ControlTest, IdleAndSlowConnectionsNeverKeepARequestWaiting) {
  ServeOptions options;
  // Caps the server at 64 connections, fewer than the 100 idle ones opened next.
  options.connections.max_connections = 64;
  Start(PingRoute(), options);
  // More idle connections than the server keeps, and some that send their
  // header one byte at a time.
  std::vector<int> idle;
  for (int i = 0; i < 100; ++i) idle.push_back(Connect());
  std::vector<int> slow;
  for (int i = 0; i < 20; ++i) {
    // Each slow connection sends a single byte of a header and then stalls.
    slow.push_back(Connect());
    ::send(slow.back(), "P", 1, MSG_NOSIGNAL);
  }
  // Each round dials afresh, which pings, and must get its answer within two seconds despite the
  // idle and stalled connections.
  for (int round = 0; round < 5; ++round) {
    auto [ctx, cancel] = Context::Background().WithTimeout(std::chrono::seconds(2));
    auto client = Dial(dirs_);
    ASSERT_TRUE(client.ok()) << client.error().text();
    auto pong = client->Call(ctx, "/ping");
    ASSERT_TRUE(pong.ok()) << "round " << round << ": " << pong.error().text();
    EXPECT_EQ(*pong, "\"1.2.1\"");
  }
  for (int fd : idle) ::close(fd);
  for (int fd : slow) ::close(fd);
}

TEST_F(ControlTest, ARequestMustArriveWholeWithinTheLimit) {
  ServeOptions options;
  // A whole request must arrive within 600 ms of its start.
  options.connections.request_limit = std::chrono::milliseconds(600);
  Start(PingRoute(), options);
  // Every byte arrives well inside the limit, the whole header never does.
  int fd = Connect();
  // The header lacks its closing blank line, so it never completes. At about 97 bytes with up to
  // 100 ms of reading after each, the dribble would last nearly ten seconds.
  std::string header = "POST /ping HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Token: " + token_ + "\r\n";
  auto started = std::chrono::steady_clock::now();
  bool closed = false;
  for (char c : header) {
    // A failed send means the server has already closed its end.
    if (::send(fd, &c, 1, MSG_NOSIGNAL) != 1) break;
    // Closing has to come from the 600 ms request limit, since each single byte arrives well
    // inside it.
    if (ReadUntilClosed(fd, std::chrono::milliseconds(100)).ends_with("<closed>")) {
      closed = true;
      break;
    }
  }
  EXPECT_TRUE(closed) << "a header dribbled for "
                      << std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::steady_clock::now() - started)
                             .count()
                      << " ms was still being read";
  ::close(fd);
}

TEST_F(ControlTest, BodilessPostIsAnsweredAtOnceAndUnknownPathsGetANotFoundPage) {
  std::vector<Route> routes;
  routes.push_back(
      {"/echo", {}, [](const Context&, const Json& f) -> Result<Data> { return DataOf(f); }});
  Start(std::move(routes));
  int fd = Connect();
  // The request has no body and no Content-Length, so the server must take the body as empty and
  // answer without waiting for more.
  std::string req = "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Token: " + token_ +
                    "\r\nConnection: close\r\n\r\n";
  ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  std::string reply = ReadUntilClosed(fd, std::chrono::seconds(3));
  ::close(fd);
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 200")) << reply;
  // The empty body reads as the object {}, which /echo returns as its data.
  EXPECT_TRUE(reply.ends_with("{\"data\":{}}\n<closed>")) << reply;

  // Unknown paths get the same page whatever the method, with or without a
  // body.
  const char* unknown[] = {
      "GET /nowhere HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n",
      "POST /nowhere HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n",
      "POST /nowhere HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Length: "
      "7\r\n\r\n{\"a\":1}",
  };
  // Each raw request uses a new connection and asks the server to close after replying, so reading
  // until close captures the whole reply.
  for (const char* raw : unknown) {
    fd = Connect();
    req = raw;
    ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    reply = ReadUntilClosed(fd, std::chrono::seconds(3));
    ::close(fd);
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 404")) << raw << "\n" << reply;
    EXPECT_NE(reply.find("text/plain"), std::string::npos) << reply;
    EXPECT_TRUE(reply.ends_with("404 page not found\n<closed>")) << raw << "\n" << reply;
  }
}

TEST_F(ControlTest, RouteEndsWhenItsCallerHangsUpAndStopEndsStragglers) {
  // Promises let the test see, from the server side, what each route's SleepFor returned.
  std::promise<Error> seen;
  std::vector<Route> routes = PingRoute();
  routes.push_back(
      {"/wait", std::chrono::seconds(60), [&seen](const Context& ctx, const Json&) -> Result<Data> {
         Error e = ctx.SleepFor(std::chrono::seconds(30));
         seen.set_value(e);
         return Data{};
       }});
  std::promise<Error> straggler;
  routes.push_back({"/long", {}, [&straggler](const Context& ctx, const Json&) -> Result<Data> {
                      straggler.set_value(ctx.SleepFor(std::chrono::seconds(60)));
                      return Data{};
                    }});
  Start(std::move(routes));
  auto client = Dial(dirs_);
  ASSERT_TRUE(client.ok());
  auto [ctx, cancel] = Context::Background().WithTimeout(std::chrono::milliseconds(300));
  // The client gives up at 300 ms and closes the connection, and the server must then cancel the
  // route's context.
  EXPECT_TRUE(client->Call(ctx, "/wait").failed());
  auto result = seen.get_future();
  ASSERT_EQ(result.wait_for(std::chrono::seconds(5)), std::future_status::ready)
      << "the route kept running after its caller left";
  // Canceled rather than a deadline shows that the hang-up ended the route, not its limit.
  EXPECT_TRUE(result.get().Is(kCanceled));

  // A request still running when the server stops is ended after the grace
  // period, and stop returns.
  std::thread caller([c = *client] { (void)c.Call(Context::Background(), "/long"); });
  // The pause gives /long time to start running before the server stops.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  stop_();
  stop_ = nullptr;
  auto ended = straggler.get_future();
  // The route must see its context canceled within a second of stop returning.
  ASSERT_EQ(ended.wait_for(std::chrono::seconds(1)), std::future_status::ready);
  EXPECT_TRUE(ended.get().Is(kCanceled));
  // The caller's copy of the client shares its connection, and its call ends once the server
  // stops, so the join returns.
  caller.join();
}

TEST(FieldReadersTest, DefaultsForMissingOrMistyped) {
  // Holds mistyped values: a string id, a fractional n, a mixed folders list, the string "true"
  // and a number s.
  Json f = Json::parse(R"({"id":"7","n":3.9,"folders":["a",1,"b",null],"on":"true","s":5})");
  // A numeric string is not converted, so id reads as 0.
  EXPECT_EQ(IntField(f, "id"), 0);
  // Fractions truncate toward zero, so 3.9 reads as 3 (and -2.5 below reads as -2).
  EXPECT_EQ(IntField(f, "n"), 3);
  // Non-strings, null included, drop out of the list.
  EXPECT_EQ(StringListField(f, "folders"), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(StringListField(f, "s").empty());
  // Only a JSON boolean counts, so the string "true" reads as false.
  EXPECT_FALSE(BoolField(f, "on"));
  EXPECT_EQ(StringField(f, "s"), "");
}

// Values beyond int64 read as 0 rather than saturating. The exact limits, in-range doubles and
// truncated fractions read as numbers, and non-numbers read as 0.
TEST(FieldReadersTest, IntegersThatDoNotFitReadAsMissingNotClamped) {
  struct Case {
    const char* value;
    int64_t read;
  } cases[] = {
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", 0},
      {"18446744073709551615", 0},
      {"1e300", 0},
      {"-1e300", 0},
      {"-2.5", -2},
      {"1e18", 1000000000000000000},
      {"true", 0},
      {"null", 0},
  };
  for (const Case& c : cases) {
    // Each value is spliced into {"n":...} and parsed on its own.
    Json f = Json::parse(std::string(R"({"n":)") + c.value + "}");
    EXPECT_EQ(IntField(f, "n"), c.read) << c.value;
  }
}

}  // namespace
}  // namespace velmora::control
