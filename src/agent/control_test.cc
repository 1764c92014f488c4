/*
 * Starts the control server with test routes in a per-test temp folder and calls it through the
 * client that Dial returns. The cases check that data, op errors and route timeouts round trip;
 * that a 404, a wrong token and a stopped server are reported as unreachable while the caller's
 * own deadline is not; and the shape and permissions of ajan.json.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "agent/control_client.h"
#include "agent/control_server.h"
#include "common/json.h"
#include "platform/files.h"

namespace velmora::agent {
namespace {

namespace fs = std::filesystem;

class ControlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The folder name carries the pid and the test name, so concurrent runs and cases do not share
    // an ajan.json.
    dir_ = fs::temp_directory_path() /
           ("control_test_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    dirs_.data = dir_.string();
  }
  void TearDown() override {
    // The first test stops the server itself and clears stop_, so TearDown only stops a server
    // that is still running.
    if (stop_) stop_();
    fs::remove_all(dir_);
  }
  void Start(std::vector<Route> routes) {
    auto s = Serve(dirs_.data, std::move(routes));
    ASSERT_TRUE(s.ok()) << s.error().text();
    stop_ = *s;
  }

  fs::path dir_;
  store::Dirs dirs_;
  StopFunc stop_;
};

TEST_F(ControlTest, CallRoundTripsDataAndErrors) {
  std::vector<Route> routes;
  routes.push_back(
      {"/ping", {}, [](const Context&, const Json&) -> Result<Data> { return DataOf("1.2.1"); }});
  routes.push_back(
      {"/echo", {}, [](const Context&, const Json& f) -> Result<Data> {
         // Echoes the parsed fields, so the client's request shows how IntField and
         // StringListField read them.
         return DataOf(Json{{"id", IntField(f, "id")}, {"f", StringListField(f, "folders")}});
       }});
  routes.push_back({"/fail", {}, [](const Context&, const Json&) -> Result<Data> {
                      return Error::New("Bu hizmetin kurulumu tamamlanmamış.");
                    }});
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
  // 3.9 comes back as 3, and the non-string 2 is dropped from the folders list.
  EXPECT_EQ(*echo, R"({"id":3,"f":["a","b"]})");
  auto fail = client->Call(Context::Background(), "/fail");
  ASSERT_TRUE(fail.failed());
  EXPECT_EQ(fail.error().text(), "Bu hizmetin kurulumu tamamlanmamış.");
  EXPECT_FALSE(fail.error().Is(kAgentUnreachable));
  // The route's own limit ends the operation with the deadline error.
  auto slow = client->Call(Context::Background(), "/slow");
  ASSERT_TRUE(slow.failed());
  EXPECT_EQ(slow.error().text(), "context deadline exceeded");

  // A 404 page is not an envelope.
  auto missing = client->Call(Context::Background(), "/nope");
  ASSERT_TRUE(missing.failed());
  EXPECT_TRUE(missing.error().Is(kAgentUnreachable));
  EXPECT_TRUE(
      missing.error().text().starts_with("yedekleme ajanına bağlanılamadı: yanıt okunamadı: "))
      << missing.error().text();

  // A client with a stale token gets 403 "yasak", which is also unreachable.
  Client stale(std::stoi(client->base_url().substr(client->base_url().rfind(':') + 1)),
               std::string(48, '0'));
  auto denied = stale.Call(Context::Background(), "/ping");
  EXPECT_TRUE(denied.error().Is(kAgentUnreachable));

  // After stop the endpoint file is gone, Dial fails with not-found, and the old client's calls
  // are refused as unreachable.
  stop_();
  stop_ = nullptr;
  EXPECT_FALSE(fs::exists(dir_ / "ajan.json"));
  auto gone = Dial(dirs_);
  ASSERT_TRUE(gone.failed());
  EXPECT_TRUE(platform::IsNotFound(gone.error())) << gone.error().text();
  auto refused = client->Call(Context::Background(), "/ping");
  ASSERT_TRUE(refused.failed());
  EXPECT_TRUE(refused.error().Is(kAgentUnreachable));
  EXPECT_TRUE(refused.error().text().starts_with("yedekleme ajanına bağlanılamadı: "))
      << refused.error().text();
}

// The op sleeps 2 s while the caller's deadline is 200 ms, so the failure is the caller's own
// deadline, not an unreachable agent.
TEST_F(ControlTest, CallerCancellationIsNotUnreachable) {
  std::vector<Route> routes;
  routes.push_back(
      {"/ping", {}, [](const Context&, const Json&) -> Result<Data> { return Data{}; }});
  routes.push_back({"/wait", {}, [](const Context&, const Json&) -> Result<Data> {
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

// The endpoint file lists port, token and pid in that order with no spaces; the token is 48 hex
// characters, and only the owner may read and write the file.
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

}  // namespace
}  // namespace velmora::agent
