// Sign-in, second factor, sign-out and the revoked state, against the real
// panel emulator and a real keyring in a private session bus.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "agent/agent.h"
#include "common/http_client.h"
#include "common/json.h"
#include "common/sha256.h"
#include "common/strings.h"
#include "platform/system_info.h"
#include "tavro/blob/errors.h"
#include "testing/emulator_process.h"
#include "testing/session_bus.h"
#include "testing/temp_dir.h"

namespace velmora::agent {
namespace {

using velmora::testing::ReadAll;

namespace fs = std::filesystem;
using velmora::testing::EmulatorProcess;

// Set in the environment of the session the driver starts, so the tests can tell they are running
// inside it.
constexpr char kMarker[] = "VELMORA_AUTH_KEYRING_SESSION";

// The second account has an OTP and recovery codes, so signing in as it needs a second factor;
// KURTAR-1 is used later as that code.
constexpr char kPanelConfig[] = R"({
  "accounts": [{"email": "ayse@example.com", "password": "gizli parola", "name": "Ayşe Yılmaz"},
               {"email": "can@example.com", "password": "pw2", "name": "Can Demir",
                "otp": "123456", "recovery": ["KURTAR-1"]}]
})";

// Denied depends only on the kAccessDenied kind, which wrapping does not hide. Refusal words in
// plain text, a quota 403 and an empty Error all give false.
TEST(DeniedTest, Table) {
  struct Case {
    Error err;
    bool denied;
  } cases[] = {
      {Error::New(tavro::blob::kAccessDenied, "InvalidAccessKeyId: The key does not exist")
           .Wrap("depo okunamadı"),
       true},
      {Error::New(tavro::blob::kAccessDenied, "x AccessDenied y"), true},
      {Error::New(tavro::blob::kAccessDenied, "403 Forbidden"), true},
      {Error::New(http::kConnectionRefused, "dial tcp: connection refused"), false},
      {Error::New(tavro::blob::kQuotaExceeded, "QuotaExceeded (HTTP 403)"), false},
      // The text alone never makes a refusal.
      {Error::New("403 Forbidden AccessDenied InvalidAccessKeyId No such key"), false},
      {Error::New("forbidden"), false},
  };
  for (const Case& c : cases) EXPECT_EQ(Denied(c.err), c.denied) << c.err.text();
  EXPECT_FALSE(Denied(Error()));
}

// Runs this binary again with the AuthTest.* filter inside a private session bus that has a
// keyring; an empty result means every case passed.
TEST(AuthInKeyring, Driver) {
  EXPECT_EQ(velmora::testing::RunSelfInSession(
                {.filter = "AuthTest.*", .marker = kMarker, .keyring = true}),
            "");
}

class RecordingRepo : public OpenRepo {
 public:
  Error SetUploadLimit(double) override { return Error(); }
  Error Close() override {
    closed = true;
    return Error();
  }
  bool closed = false;
};

// Runs only inside the driver's session: the token is a process-wide
// credential and must not meet other tests' keyrings.
class AuthTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Outside the driver's session every AuthTest case is skipped.
    if (!velmora::testing::InSession(kMarker)) GTEST_SKIP() << "runs inside its driver";
    root_ = fs::temp_directory_path() /
            StrCat("auth_test_", ::getpid(), "_",
                   ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    // Each test gets a fresh panel emulator loaded with kPanelConfig.
    auto emu = EmulatorProcess::Start(kPanelConfig);
    ASSERT_TRUE(emu.ok()) << emu.error().text();
    emu_ = std::move(*emu);
    store::Dirs dirs{(root_ / "d").string(), (root_ / "c").string(), (root_ / "l").string()};
    // The store's panel URL points at the emulator, so both sign-in and PanelClient talk to it.
    st_ = std::move(*store::Store::Open(dirs, emu_->BaseUrl()));
    log_path_ = root_ / "l" / "ajan.log";
    agent_ = std::make_unique<Agent>(st_.get(), "1.2.1", OpenLogFile(log_path_.string(), 1 << 20));
  }
  void TearDown() override {
    agent_.reset();
    // The keyring is shared by the whole session, so this removes the token (id 0) and the secrets
    // of services 1 and 2 for the next case.
    for (const char* name : {"token", "s3", "parola"}) {
      for (int64_t id : {0, 1, 2}) store::DelSecret(name, id);
    }
    emu_.reset();
    fs::remove_all(root_);
  }

  Json Panel() {
    auto r = emu_->Send("GET", "/_emulator/state");
    EXPECT_TRUE(r.ok());
    return Json::parse(r->second);
  }
  Json State() { return Json::parse(agent_->StateJson()); }

  // Two stored services with keys, secrets and local repository state, as
  // attaching and connecting leave them.
  void AddServices() {
    ASSERT_TRUE(st_->Update([](store::Config& c) {
                     for (int64_t id : {1, 2}) {
                       c.services[id].id = id;
                       c.services[id].access_key = StrCat("AK", id);
                       c.services[id].folders = {"/home/u/belgeler"};
                     }
                   })
                    .ok());
    auto paths = st_->dirs().Engine();
    for (int64_t id : {1, 2}) {
      ASSERT_TRUE(store::SetSecret("s3", id, StrCat("gizli-s3-", id)).ok());
      ASSERT_TRUE(store::SetSecret("parola", id, StrCat("depo-parolasi-", id)).ok());
      fs::create_directories(paths.config_dir);
      // The config file and cache directory are named by service id, and LocalStateOf looks for
      // both of them.
      std::ofstream(fs::path(paths.config_dir) / StrCat("depo-", id, ".config")) << "{}";
      fs::create_directories(fs::path(paths.cache_dir) / StrCat("depo-", id) / "icerik");
    }
  }
  // True if any trace of the service is left: its config, its cache, or either secret.
  bool LocalStateOf(int64_t id) {
    auto paths = st_->dirs().Engine();
    return fs::exists(fs::path(paths.config_dir) / StrCat("depo-", id, ".config")) ||
           fs::exists(fs::path(paths.cache_dir) / StrCat("depo-", id)) ||
           !store::GetSecret("s3", id).empty() || !store::GetSecret("parola", id).empty();
  }

  fs::path root_, log_path_;
  std::unique_ptr<EmulatorProcess> emu_;
  std::unique_ptr<store::Store> st_;
  std::unique_ptr<Agent> agent_;
};

TEST_F(AuthTest, RefusedSignInShowsThePanelTextAndChangesNothing) {
  // The leading space makes the password wrong, because only the email is trimmed before sending.
  auto r = agent_->Login(Context::Background(), "ayse@example.com", " gizli parola");
  ASSERT_TRUE(r.failed());
  EXPECT_EQ(r.error().text(), "E-posta adresi ya da parola hatalı.");
  // AsAPIError exposes the panel's HTTP status, here 401.
  EXPECT_EQ(panel::AsAPIError(r.error())->status, 401);
  EXPECT_EQ(store::GetSecret("token", 0), "");
  EXPECT_EQ(st_->Get().device_id, 0);
  EXPECT_EQ(State()["loggedIn"], false);
}

TEST_F(AuthTest, RejectedSessionMarksTheDeviceRevokedUntilTheNextSignIn) {
  ASSERT_TRUE(agent_->Login(Context::Background(), "ayse@example.com", "gizli parola").ok());
  auto repo = std::make_shared<RecordingRepo>();
  agent_->PutRepo(1, repo);
  auto job = agent_->StartJob("backup", 1, true);
  ASSERT_TRUE(job.ok());

  // Other failures and success pass through untouched.
  Error other = Error::New("panele ulaşılamadı");
  // HandleAuth passes any other error and success through unchanged, and leaves the open repo
  // alone.
  EXPECT_EQ(agent_->HandleAuth(other).text(), other.text());
  EXPECT_TRUE(agent_->HandleAuth(Error()).ok());
  EXPECT_FALSE(repo->closed);

  // The store holds no device name, so the agent signed in under DefaultDeviceName, and that is
  // the name the emulator revokes.
  Json revoked = Json::parse(emu_->Send("POST", "/_emulator/revoke",
                                        R"({"email": "ayse@example.com", "device_name": )" +
                                            DumpJson(DefaultDeviceName()) + "}")
                                 ->second);
  ASSERT_EQ(revoked["revoked"], 1);
  auto services = agent_->PanelClient().Services(Context::Background());
  ASSERT_TRUE(services.failed());
  // The token is still stored, so HandleAuth marks the device revoked, cancels the job and closes
  // the repos.
  Error reported = agent_->HandleAuth(services.error());
  EXPECT_TRUE(reported.Is(kDeviceRevoked));
  EXPECT_EQ(reported.text(),
            "Bu cihazın erişimi kapatılmış ya da oturum süresi dolmuş. Lütfen yeniden giriş "
            "yapın.");
  EXPECT_TRUE(job->ctx.Done()) << "the running job is cancelled";
  EXPECT_TRUE(repo->closed);
  Json s = State();
  EXPECT_EQ(s["revoked"], true);
  EXPECT_EQ(s["loggedIn"], true) << "the token stays until the user signs in or out";

  // A new sign-in clears the revoked flag.
  ASSERT_TRUE(agent_->Login(Context::Background(), "ayse@example.com", "gizli parola").ok());
  EXPECT_EQ(State()["revoked"], false);
}

TEST_F(AuthTest, SameCustomerKeepsServicesButGetsFreshKeys) {
  ASSERT_TRUE(agent_->Login(Context::Background(), "ayse@example.com", "gizli parola").ok());
  AddServices();
  // The same address with different letter case is the same customer: services and local state
  // stay, and only their access keys are cleared for re-attaching.
  ASSERT_TRUE(agent_->Login(Context::Background(), "Ayse@Example.com", "gizli parola").ok());
  auto c = st_->Get();
  ASSERT_EQ(c.services.size(), 2u);
  for (const auto& [id, svc] : c.services) {
    EXPECT_EQ(svc.access_key, "") << id;
    EXPECT_EQ(svc.folders, std::vector<std::string>{"/home/u/belgeler"}) << id;
    EXPECT_TRUE(LocalStateOf(id)) << id;
  }
}

TEST_F(AuthTest, AnotherCustomerOnTheSameDeviceForgetsEveryService) {
  ASSERT_TRUE(agent_->Login(Context::Background(), "ayse@example.com", "gizli parola").ok());
  AddServices();
  auto repo = std::make_shared<RecordingRepo>();
  agent_->PutRepo(2, repo);
  std::string first_token = store::GetSecret("token", 0);

  // This account needs a second factor. After the recovery code is accepted, the different email
  // makes FinishLogin forget every service, close its repos and delete its local state and
  // secrets.
  ASSERT_TRUE(agent_->Login(Context::Background(), "can@example.com", "pw2").ok());
  ASSERT_TRUE(agent_->Login2FA(Context::Background(), "KURTAR-1").ok());
  auto c = st_->Get();
  EXPECT_TRUE(c.services.empty());
  EXPECT_EQ(c.user_email, "can@example.com");
  EXPECT_TRUE(repo->closed);
  for (int64_t id : {1, 2}) EXPECT_FALSE(LocalStateOf(id)) << id;
  EXPECT_NE(store::GetSecret("token", 0), first_token);
}

TEST_F(AuthTest, AcceptedSignInWithoutATokenIsRefused) {
  // The emulator is told to accept the sign-in with no token, so FinishLogin refuses before saving
  // anything and device_id stays 0.
  ASSERT_EQ(emu_->Send("POST", "/_emulator/fail",
                       R"({"status": 200, "content_type": "application/json",
                           "body": "{\"ok\":true,\"user\":{\"name\":\"X\",\"email\":\"x@y\"},\"device\":{\"id\":9,\"name\":\"pc\"}}"})")
                ->first,
            200);
  auto r = agent_->Login(Context::Background(), "ayse@example.com", "gizli parola");
  ASSERT_TRUE(r.failed());
  EXPECT_EQ(r.error().text(), "Panel oturum anahtarı göndermedi; lütfen yeniden giriş yapın.");
  EXPECT_EQ(st_->Get().device_id, 0);
  EXPECT_EQ(State()["loggedIn"], false);
}

}  // namespace
}  // namespace velmora::agent
