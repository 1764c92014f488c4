// The built agent signs in and out against the panel emulator over real
// HTTP, with the real keyring of a private session bus.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/json.h"
#include "common/sha256.h"
#include "common/strings.h"
#include "platform/system_info.h"
#include "store/store.h"
#include "testing/emulator_process.h"
#include "testing/session_bus.h"
#include "testing/temp_dir.h"

extern char** environ;

namespace velmora {
namespace {

using velmora::testing::ReadAll;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::EmulatorProcess;

// Path of the built agent; StartAgent runs it with only the `--agent` argument and an environment
// it builds itself.
const std::string kProgram = std::string(VELMORA_BINARY_DIR) + "/velmora-yedekleme";
// Environment marker checked by InSession: the driver test below reruns this binary with the
// SignInProcess.* filter inside a private session, and only that rerun gets past SetUp.
constexpr char kMarker[] = "VELMORA_SIGNIN_KEYRING_SESSION";

// Three panel accounts: one signs in with a password only, one also needs the code 123456, and one
// has an address in capitals with letters outside ASCII, used by the letter-case test.
constexpr char kPanelConfig[] = R"({
  "accounts": [{"email": "ayse@example.com", "password": "gizli parola", "name": "Ayşe Yılmaz"},
               {"email": "can@example.com", "password": "pw2", "name": "Can Demir",
                "otp": "123456"},
               {"email": "AYŞE@ÖRNEK.COM", "password": "pw3", "name": "Ayşe Kaya"}]
})";

// The `data` of a successful /login.
Json Need2fa(bool need) {
  // The whole `data` member is compared with this object, so any extra member in the agent's reply
  // fails the comparison.
  Json j = Json::object();
  j["need2fa"] = need;
  return j;
}

// RunSelfInSession reruns the SignInProcess tests in a session with its own keyring; this test
// passes only when it returns an empty string.
TEST(SignIn, InKeyringSession) {
  EXPECT_EQ(velmora::testing::RunSelfInSession(
                {.filter = "SignInProcess.*", .marker = kMarker, .keyring = true}),
            "");
}

// A request that gets no HTTP response leaves the defaults: status 0 and an empty body.
struct Reply {
  int status = 0;
  std::string body;
};

// Each test gets its own home folder, a fresh emulator process and at most one agent; outside the
// driver's session SetUp skips, so the fixture does nothing when the binary is run directly.
class SignInProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!velmora::testing::InSession(kMarker)) GTEST_SKIP() << "runs inside its driver";
    // The pid and test name keep concurrent runs and successive tests apart; remove_all clears
    // what a killed run with the same name left behind.
    home_ = fs::temp_directory_path() /
            StrCat("signin_", ::getpid(), "_",
                   ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(home_);
    fs::create_directories(home_);
    // These match where the agent keeps settings and cache under the XDG folders StartAgent sets,
    // so tests can seed and read its files directly.
    data_ = home_ / "config" / "Velmora Yedekleme";
    cache_ = home_ / "cache" / "Velmora Yedekleme" / "Cache";
    // The emulator starts before any agent because StartAgent passes the emulator's BaseUrl to the
    // agent.
    auto emu = EmulatorProcess::Start(kPanelConfig);
    ASSERT_TRUE(emu.ok()) << emu.error().text();
    emu_ = std::move(*emu);
  }
  void TearDown() override {
    // /quit is tried first; an agent still running after 5 seconds is killed and reaped so no
    // child outlives the test.
    if (agent_pid_ > 0) {
      Post("/quit");
      if (!Exited(5s)) {
        ::kill(agent_pid_, SIGKILL);
        ::waitpid(agent_pid_, nullptr, 0);
      }
    }
    // The keyring lives in the shared session, not in home_, so secrets are deleted by name and id
    // (0 and 5) or they would reach the next test.
    for (const char* name : {"token", "s3", "parola"}) {
      for (int64_t id : {0, 5}) store::DelSecret(name, id);
    }
    emu_.reset();
    fs::remove_all(home_);
  }

  // Starts the agent under the test's folders, talking to the emulator.
  void StartAgent() {
    // The environment is built from scratch: only these variables reach the agent, so it cannot
    // pick up the runner's home, settings or panel address.
    std::vector<std::string> env_store = {
        "HOME=" + home_.string(),
        "XDG_CONFIG_HOME=" + (home_ / "config").string(),
        "XDG_CACHE_HOME=" + (home_ / "cache").string(),
        "PATH=/usr/bin:/bin",
        "VELMORA_PANEL_URL=" + emu_->BaseUrl(),
    };
    // Forwarded so the agent talks to the same session bus, and so the same keyring, that
    // store::GetSecret reads in the tests.
    if (const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS")) {
      env_store.push_back(std::string("DBUS_SESSION_BUS_ADDRESS=") + bus);
    }
    // The pointers point into env_store, which must outlive posix_spawn; the list ends with
    // nullptr as posix_spawn requires.
    std::vector<char*> env;
    for (auto& e : env_store) env.push_back(e.data());
    env.push_back(nullptr);
    std::string arg0 = kProgram, arg1 = "--agent";
    char* argv[] = {arg0.data(), arg1.data(), nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    std::string err_path = (home_ / "stderr.txt").string();
    // The agent's standard error goes to a file inside home_, where ExpectNowhere also searches
    // it.
    posix_spawn_file_actions_addopen(&fa, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_EQ(posix_spawn(&agent_pid_, kProgram.c_str(), &fa, nullptr, argv, env.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
    // Polls up to 200 times at 50 ms, about 10 seconds; the file may be missing, partly written or
    // written before the server listens, so a port counts only once /ping answers 200.
    for (int i = 0; i < 200; ++i) {
      auto ep = ParseJson(ReadAll(data_ / "ajan.json"));
      if (ep.ok() && ep->is_object() && ep->contains("port")) {
        port_ = (*ep)["port"].get<int>();
        token_ = (*ep)["token"].get<std::string>();
        if (Post("/ping").status == 200) return;
      }
      std::this_thread::sleep_for(50ms);
    }
    FAIL() << "the agent did not answer";
  }

  // Checks every 20 ms with WNOHANG; a true result means the agent has exited and has been reaped.
  bool Exited(std::chrono::milliseconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (::waitpid(agent_pid_, nullptr, WNOHANG) == agent_pid_) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  // One control request; every reply is kept to look for the token later.
  Reply Post(const std::string& route, const Json& body = Json::object()) {
    httplib::Client c("127.0.0.1", port_);
    // A reply may take up to 70 seconds before the client gives up.
    c.set_read_timeout(70, 0);
    auto r =
        c.Post(route, httplib::Headers{{"X-Token", token_}}, DumpJson(body), "application/json");
    Reply out;
    if (r) out = {r->status, r->body};
    // Bodies of all replies, failed ones too, are appended so ExpectNowhere can search them.
    replies_ += out.body;
    return out;
  }
  // Returns a null Json when the body is not JSON or has no `data`, so callers cannot tell an
  // absent `data` from a null one.
  Json Data(const Reply& r) {
    EXPECT_EQ(r.status, 200) << r.body;
    auto doc = ParseJson(r.body);
    return doc.ok() && doc->contains("data") ? (*doc)["data"] : Json();
  }
  // Returns an empty text when the body is not JSON.
  std::string ErrorText(const Reply& r) {
    EXPECT_EQ(r.status, 400) << r.body;
    auto doc = ParseJson(r.body);
    return doc.ok() ? JsonString(*doc, "error") : "";
  }
  Json State() { return Data(Post("/state")); }
  fs::path LogPath() const { return home_ / "cache" / "Velmora Yedekleme" / "Logs" / "ajan.log"; }
  // Json::parse throws rather than failing quietly if the emulator's state is not JSON.
  Json Panel() { return Json::parse(emu_->Send("GET", "/_emulator/state")->second); }
  Reply Login(const std::string& email, const std::string& password) {
    return Post("/login", Json{{"email", email}, {"password", password}});
  }

  // A device signed in as `email` with service 5 set up: its keys, its
  // repository password and a connected repository.
  void SeedDevice(const std::string& email) {
    // Must run before StartAgent so the agent finds these files and secrets when it starts; the
    // secrets use id 5, which TearDown deletes.
    fs::create_directories(data_ / "depolar");
    fs::create_directories(cache_ / "depo-5" / "icerik");
    std::ofstream(data_ / "depolar" / "depo-5.config") << "{}";
    Json settings = {
        {"deviceId", 3},
        {"deviceName", "ofis"},
        {"userName", "Ayşe"},
        {"userEmail", email},
        {"services",
         {{"5", {{"id", 5}, {"name", "Yedek"}, {"accessKey", "AK5"}, {"ready", true}}}}}};
    std::ofstream(data_ / "ayarlar.json") << DumpJson(settings);
    ASSERT_TRUE(store::SetSecret("s3", 5, "s3-gizli").ok());
    ASSERT_TRUE(store::SetSecret("parola", 5, "depo-parolasi").ok());
  }

  // Every file the agent may have written, and every reply it gave, is free
  // of `secret`.
  void ExpectNowhere(const std::string& secret) {
    // An empty secret would be found in every string and make each check below fail.
    ASSERT_FALSE(secret.empty());
    for (const auto& entry : fs::recursive_directory_iterator(home_)) {
      if (!entry.is_regular_file()) continue;
      EXPECT_EQ(ReadAll(entry.path()).find(secret), std::string::npos) << entry.path();
    }
    EXPECT_EQ(replies_.find(secret), std::string::npos);
  }

  fs::path home_, data_, cache_;
  std::unique_ptr<EmulatorProcess> emu_;
  pid_t agent_pid_ = -1;
  int port_ = 0;
  std::string token_;
  std::string replies_;
};

// Covers whitespace and letter case in the address, the token stored only in the keyring and as a
// hash on the panel, and a second sign-out without a token.
TEST_F(SignInProcess, SignsInAndOutKeepingTheTokenOnlyInTheKeyring) {
  StartAgent();
  EXPECT_EQ(State()["loggedIn"], false);
  // The panel gets the address trimmed with its case kept, yet matches it to the account, and the
  // state then shows the account's spelling.
  EXPECT_EQ(Data(Login("  AYSE@example.com\t", "gizli parola")), Need2fa(false));

  Json s = State();
  EXPECT_EQ(s["loggedIn"], true);
  EXPECT_EQ(s["revoked"], false);
  EXPECT_EQ(s["userName"], "Ayşe Yılmaz");
  EXPECT_EQ(s["userEmail"], "ayse@example.com");
  EXPECT_FALSE(s["deviceName"].get<std::string>().empty());
  std::string session = store::GetSecret("token", 0);
  Json panel = Panel();
  ASSERT_EQ(panel["sessions"].size(), 1u);
  // The panel keeps only the SHA-256 of a session token, so a matching hash shows the keyring
  // holds the same token the panel issued.
  EXPECT_EQ(panel["sessions"][0]["token_sha256"], Sha256Hex(session));
  EXPECT_EQ(panel["devices"][0]["name"], s["deviceName"]);
  EXPECT_EQ(panel["devices"][0]["platform"], platform::PlatformName());
  EXPECT_EQ(panel["devices"][0]["app_version"], "1.2.1");
  int64_t device_id = panel["devices"][0]["id"].get<int64_t>();
  // The device id the panel assigned must be the one saved in the agent's settings.
  EXPECT_EQ(ParseJson(ReadAll(data_ / "ayarlar.json"))->value("deviceId", 0), device_id);
  bool saw_login = false;
  for (const Json& r : panel["requests"]) {
    if (r["path"] != "/api/app/v1/login") continue;
    saw_login = true;
    EXPECT_FALSE(r["authorized"]) << "a sign-in never carries a stored token";
    EXPECT_EQ(r["body"]["email"], "AYSE@example.com") << "trimmed, case kept";
  }
  EXPECT_TRUE(saw_login);
  EXPECT_NE(ReadAll(LogPath()).find(StrCat("giriş: ayse@example.com cihaz #", device_id)),
            std::string::npos);

  EXPECT_TRUE(Data(Post("/logout")).is_null());
  s = State();
  EXPECT_EQ(s["loggedIn"], false);
  EXPECT_EQ(s["userName"], "");
  EXPECT_EQ(s["userEmail"], "");
  EXPECT_EQ(store::GetSecret("token", 0), "");
  Json after = Panel();
  EXPECT_EQ(after["sessions"][0]["active"], false);
  // The panel's last logged request is the sign-out call, and it carried the token.
  EXPECT_TRUE(after["requests"].back()["authorized"]) << "sign-out ends the panel session";
  // Signing out again (no token any more) is quiet and still succeeds.
  EXPECT_TRUE(Data(Post("/logout")).is_null());
  // The second sign-out must not log a panel error line.
  EXPECT_EQ(ReadAll(LogPath()).find("çıkış: panel:"), std::string::npos);
  ExpectNowhere(session);
}

TEST_F(SignInProcess, SecondFactorWrongCodeThenRightCode) {
  StartAgent();
  EXPECT_EQ(Data(Login("can@example.com", "pw2")), Need2fa(true));
  EXPECT_EQ(State()["loggedIn"], false);
  EXPECT_EQ(store::GetSecret("token", 0), "");
  EXPECT_EQ(ErrorText(Post("/login2fa", Json{{"code", "999999"}})), "Doğrulama kodu hatalı.");
  // A code padded with spaces is accepted.
  EXPECT_TRUE(Data(Post("/login2fa", Json{{"code", " 123456 "}})).is_null());
  Json s = State();
  EXPECT_EQ(s["loggedIn"], true);
  EXPECT_EQ(s["userName"], "Can Demir");
  EXPECT_EQ(s["userEmail"], "can@example.com");
  // The challenge was used up: another code has nothing to answer.
  EXPECT_EQ(ErrorText(Post("/login2fa", Json{{"code", "123456"}})),
            "Doğrulama süresi doldu, lütfen yeniden giriş yapın.");
  ExpectNowhere(store::GetSecret("token", 0));
}

TEST_F(SignInProcess, ExpiredChallengeAsksForANewSignIn) {
  StartAgent();
  const std::string expired = "Doğrulama süresi doldu, lütfen yeniden giriş yapın.";
  EXPECT_EQ(ErrorText(Post("/login2fa", Json{{"code", "123456"}})), expired);
  EXPECT_EQ(Data(Login("can@example.com", "pw2")), Need2fa(true));
  // Moves the emulator's clock 301 seconds, past the 300 seconds a challenge lives in the
  // emulator.
  ASSERT_EQ(emu_->Send("POST", "/_emulator/clock", R"({"advance": 301})")->first, 200);
  EXPECT_EQ(ErrorText(Post("/login2fa", Json{{"code", "123456"}})), expired);
  // After the panel has called the challenge expired, the agent answers the next code itself: the
  // panel's request count stays the same.
  size_t asked = Panel()["requests"].size();
  EXPECT_EQ(ErrorText(Post("/login2fa", Json{{"code", "123456"}})), expired);
  EXPECT_EQ(Panel()["requests"].size(), asked) << "answered without the panel";
  EXPECT_EQ(State()["loggedIn"], false);
}

TEST_F(SignInProcess, SignOutWithThePanelStoppedClearsEverythingLocally) {
  SeedDevice("ayse@example.com");
  StartAgent();
  ASSERT_EQ(Data(Login("ayse@example.com", "gizli parola")), Need2fa(false));
  ASSERT_EQ(State()["services"].size(), 1u) << "the same customer keeps the service";
  std::string session = store::GetSecret("token", 0);
  // With the panel stopped, sign-out must still clear the token, the service secrets, the
  // repository config and cache and the device id, but keep the device name.
  emu_->Stop();
  EXPECT_TRUE(Data(Post("/logout")).is_null());
  Json s = State();
  EXPECT_EQ(s["loggedIn"], false);
  EXPECT_EQ(s["userName"], "");
  EXPECT_EQ(s["userEmail"], "");
  EXPECT_EQ(s["deviceName"], "ofis") << "the device keeps its name";
  EXPECT_TRUE(s["services"].empty());
  EXPECT_EQ(ParseJson(ReadAll(data_ / "ayarlar.json"))->value("deviceId", -1), 0);
  EXPECT_EQ(store::GetSecret("token", 0), "");
  EXPECT_EQ(store::GetSecret("s3", 5), "");
  EXPECT_EQ(store::GetSecret("parola", 5), "");
  EXPECT_FALSE(fs::exists(data_ / "depolar" / "depo-5.config"));
  EXPECT_FALSE(fs::exists(cache_ / "depo-5"));
  EXPECT_NE(ReadAll(LogPath()).find("çıkış: panel: panele ulaşılamadı"), std::string::npos);
  // Signing in needs the panel: the user is told it cannot be reached.
  std::string unreachable = ErrorText(Login("ayse@example.com", "gizli parola"));
  // Only the prefix is checked; the rest is the connection error text, which is not fixed.
  EXPECT_TRUE(StartsWith(unreachable, "panele ulaşılamadı (internet bağlantınızı kontrol edin): "))
      << unreachable;
  ExpectNowhere(session);
}

// A different account signing in on a device seeded for another wipes service 5 locally, but the
// device name is kept and sent to the panel.
TEST_F(SignInProcess, AnotherCustomerOnThisDeviceForgetsThePreviousServices) {
  // The previous customer's device.
  SeedDevice("ayse@example.com");
  StartAgent();
  ASSERT_EQ(State()["services"].size(), 1u);

  EXPECT_EQ(Data(Login("can@example.com", "pw2")), Need2fa(true));
  EXPECT_TRUE(Data(Post("/login2fa", Json{{"code", "123456"}})).is_null());
  Json s = State();
  EXPECT_EQ(s["userEmail"], "can@example.com");
  EXPECT_EQ(s["deviceName"], "ofis") << "the device keeps its name";
  EXPECT_TRUE(s["services"].empty());
  EXPECT_FALSE(fs::exists(data_ / "depolar" / "depo-5.config"));
  EXPECT_FALSE(fs::exists(cache_ / "depo-5"));
  EXPECT_EQ(store::GetSecret("s3", 5), "");
  EXPECT_EQ(store::GetSecret("parola", 5), "");
  EXPECT_EQ(Panel()["devices"][0]["name"], "ofis");
}

TEST_F(SignInProcess, SameCustomerWithOtherLetterCaseKeepsTheServices) {
  // The panel spells the address in capitals; this device stored it with
  // some small letters, outside ASCII too.
  SeedDevice("ayşe@ÖRNEK.COM");
  StartAgent();

  // The seeded address differs from this one only in letter case, including letters outside ASCII,
  // and the services, secrets and files of service 5 stay.
  EXPECT_EQ(Data(Login("AYŞE@ÖRNEK.COM", "pw3")), Need2fa(false));
  Json s = State();
  EXPECT_EQ(s["userEmail"], "AYŞE@ÖRNEK.COM");
  ASSERT_EQ(s["services"].size(), 1u);
  EXPECT_EQ(s["services"][0]["id"], 5);
  EXPECT_TRUE(fs::exists(data_ / "depolar" / "depo-5.config"));
  EXPECT_TRUE(fs::exists(cache_ / "depo-5" / "icerik"));
  EXPECT_EQ(store::GetSecret("parola", 5), "depo-parolasi");
  EXPECT_EQ(store::GetSecret("s3", 5), "s3-gizli");
  // Kept, but attached again for fresh keys.
  auto saved = ParseJson(ReadAll(data_ / "ayarlar.json"));
  ASSERT_TRUE(saved.ok());
  // Kept but attached again: the saved access key is emptied while `ready` stays true.
  EXPECT_EQ((*saved)["services"]["5"]["accessKey"], "");
  EXPECT_EQ((*saved)["services"]["5"]["ready"], true);
}

TEST_F(SignInProcess, PanelFailuresReachTheUserAsText) {
  StartAgent();
  struct Case {
    const char* name;
    const char* failure;  // body of the emulator's fail hook
    std::string expected;
  } cases[] = {
      {"429 without JSON", R"({"status": 429})",
       "Çok fazla istek gönderildi, lütfen birkaç dakika sonra tekrar deneyin."},
      {"429 with the panel's envelope",
       R"({"status": 429, "content_type": "application/json",
           "body": "{\"ok\":false,\"error\":\"Yavaşlayın.\",\"code\":\"rate\"}"})",
       "Yavaşlayın."},
      {"HTML error page", R"({"status": 502, "body": "<html>Bad Gateway</html>"})",
       "panel beklenmeyen yanıt verdi (HTTP 502)"},
      {"reply over 4 MiB", R"({"mode": "oversize", "bytes": 4194305})",
       "panel beklenmeyen yanıt verdi (HTTP 200)"},
      // Cut after the status line: the partial body is not the envelope.
      {"connection cut", R"({"mode": "cut"})", "panel beklenmeyen yanıt verdi (HTTP 200)"},
  };
  // Each hook makes the next panel call fail; after every failure the agent must still be signed
  // out. The oversize case is 4194304 + 1 bytes, one byte over 4 MiB.
  for (const Case& c : cases) {
    ASSERT_EQ(emu_->Send("POST", "/_emulator/fail", c.failure)->first, 200) << c.name;
    EXPECT_EQ(ErrorText(Login("ayse@example.com", "gizli parola")), c.expected) << c.name;
    EXPECT_EQ(State()["loggedIn"], false) << c.name;
  }
  // No failure may have left a token in the keyring.
  EXPECT_EQ(store::GetSecret("token", 0), "");
  // The panel answers again: the same agent signs in.
  EXPECT_EQ(Data(Login("ayse@example.com", "gizli parola")), Need2fa(false));
}

}  // namespace
}  // namespace velmora
