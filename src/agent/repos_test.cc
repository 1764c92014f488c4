// The agent with real repositories: two devices share one service's
// repository in s3rver, with their connection secrets in a real keyring.
#include <gtest/gtest.h>

#include <filesystem>

#include "adapter/default_policy.h"
#include "adapter/repo.h"
#include "agent/agent.h"
#include "agent/target.h"
#include "platform/credentials.h"
#include "tavro/maintenance/params/params.h"
#include "tavro/manifest/manager.h"
#include "tavro/policy/store.h"
#include "tavro/repo/cache_dir.h"
#include "tavro/repo/secrets.h"
#include "testing/s3rver.h"
#include "testing/session_bus.h"
#include "testing/temp_dir.h"

namespace velmora::agent {
namespace {

namespace fs = std::filesystem;
using velmora::testing::S3rver;

// Marks the child process that runs inside the session with a keyring.
constexpr char kMarker[] = "VELMORA_AGENT_REPOS_KEYRING_SESSION";
constexpr int64_t kService = 5;
constexpr char kPassword[] = "depo parolası";

// Runs this binary again inside a session bus with a keyring, limited to AgentReposTest. An empty
// string means the child passed.
TEST(AgentReposInKeyring, Driver) {
  EXPECT_EQ(velmora::testing::RunSelfInSession(
                {.filter = "AgentReposTest.*", .marker = kMarker, .keyring = true}),
            "");
}

// One simulated device: its own store directories, an agent, and the repository it opened.
struct Device {
  std::unique_ptr<store::Store> st;
  std::unique_ptr<Agent> agent;
  std::shared_ptr<adapter::Repo> repo;

  adapter::Paths paths() const { return st->dirs().Engine(); }
  adapter::Target target() const { return TargetOf(st->Get().services.at(kService)); }
};

class AgentReposTest : public ::testing::Test {
 protected:
  // Skips outside the driver or when the local S3 server cannot start. Both devices read the one
  // "s3" secret stored under kService.
  void SetUp() override {
    if (!velmora::testing::InSession(kMarker)) GTEST_SKIP() << "runs inside its driver";
    std::string why;
    server_ = S3rver::Start(VELMORA_SOURCE_DIR, &why);
    if (!server_) GTEST_SKIP() << why;
    ASSERT_TRUE(store::SetSecret("s3", kService, S3rver::kSecretKey).ok());
  }
  // Deletes the secret so keyring entries do not carry over to other tests.
  void TearDown() override { store::DelSecret("s3", kService); }

  // Each device gets its own data, cache and log folders under the temp directory. Its service
  // points at the local server, with the device name as host and "ayse" as user.
  Device MakeDevice(const std::string& name) {
    Device d;
    const std::string root = tmp_.path() + "/" + name;
    d.st = std::move(*store::Store::Open({root + "/veri", root + "/onbellek", root + "/gunluk"},
                                         "https://panel.example"));
    EXPECT_TRUE(d.st->Update([&](store::Config& c) {
                      store::Service& s = c.services[kService];
                      s.id = kService;
                      s.endpoint = "http://" + server_->endpoint() + "/";
                      s.region = "us-east-1";
                      s.bucket = server_->bucket();
                      s.prefix = "hizmet-5/";
                      s.access_key = S3rver::kAccessKey;
                      s.host = name;
                      s.user = "ayse";
                    })
                    .ok());
    d.agent = std::make_unique<Agent>(d.st.get(), "1.2.1", nullptr);
    return d;
  }

  // What a device sees in the repository: the global policy and the
  // maintenance owner.
  static void ExpectSharedSettings(adapter::Repo& repo) {
    Context ctx = Context::Background();
    Error err = tavro::repo::WriteSession(
        ctx, repo.engine(), {}, [&](const Context& c, tavro::repo::Writer& w) -> Error {
          auto m = tavro::manifest::Manager::ForWriter(w);
          ASSIGN_OR_RETURN(auto policy, tavro::policy::GetDefinedPolicy(c, *m, {}));
          EXPECT_TRUE(policy.SameSettings(adapter::DefaultPolicy()));
          ASSIGN_OR_RETURN(auto params, tavro::maintenance::GetParams(c, *m));
          EXPECT_EQ(params.owner, "ayse@dizustu");
          return Error();
        });
    EXPECT_TRUE(err.ok()) << err.text();
  }

  std::unique_ptr<S3rver> server_;
  velmora::testing::TempDir tmp_;
};

// The laptop initialises the repository and the desktop connects to it. Both see the same
// settings, upload limits stay per device, and forgetting on the laptop leaves the desktop able to
// open again.
TEST_F(AgentReposTest, TwoDevicesShareOneRepositoryAndForgettingCleansUp) {
  Context ctx = Context::Background();
  Device laptop = MakeDevice("dizustu"), desktop = MakeDevice("masaustu");
  // Both devices share this process's keyring, where forgetting on one
  // removes the "s3" secret the other reads.
  const adapter::Target desktop_target = desktop.target();

  // The bucket starts empty, so Exists is false before Init.
  auto exists = adapter::Exists(ctx, laptop.target());
  ASSERT_TRUE(exists.ok()) << exists.error().text();
  EXPECT_FALSE(*exists);
  ASSERT_TRUE(adapter::Init(ctx, laptop.paths(), kPassword, laptop.target()).ok());
  auto opened = adapter::Open(ctx, laptop.paths(), kPassword, laptop.target());
  ASSERT_TRUE(opened.ok()) << opened.error().text();
  laptop.repo = std::move(*opened);
  // PutRepo places the open repository in the agent's cache, so agent calls such as SetSettings
  // reach it.
  laptop.agent->PutRepo(kService, laptop.repo);

  EXPECT_TRUE(*adapter::Exists(ctx, desktop.target()));
  // The repository already exists, so the desktop connects instead of initialising. Its connection
  // records the desktop's host name.
  auto connected = adapter::Connect(ctx, desktop.paths(), kPassword, desktop.target());
  ASSERT_TRUE(connected.ok()) << connected.error().text();
  desktop.repo = std::move(*connected);
  desktop.agent->PutRepo(kService, desktop.repo);
  EXPECT_EQ(desktop.repo->engine().client_options().host_name, "masaustu");

  ExpectSharedSettings(*laptop.repo);
  ExpectSharedSettings(*desktop.repo);

  // The device's upload limit reaches its open repository.
  ASSERT_TRUE(laptop.agent->SetSettings(false, false, 8, "").ok());
  EXPECT_DOUBLE_EQ(laptop.repo->engine().Throttle().GetLimits().upload_bytes_per_second, 1'000'000);
  EXPECT_DOUBLE_EQ(desktop.repo->engine().Throttle().GetLimits().upload_bytes_per_second, 0);

  // The laptop's connection config and its keyring credential are both confirmed present before
  // forgetting.
  const std::string config = adapter::ConfigFile(laptop.paths(), kService);
  const std::string credential =
      tavro::repo::CredentialTarget(tavro::repo::NormalAbsolutePath(config));
  ASSERT_TRUE(fs::exists(config));
  ASSERT_TRUE(platform::ReadCredential(credential)->has_value());
  // ForgetAll closes the repository and removes the config, the cache folder and the credential.
  laptop.agent->ForgetAll();
  EXPECT_TRUE(laptop.repo->closed());
  EXPECT_FALSE(fs::exists(config));
  EXPECT_FALSE(fs::exists(adapter::CacheFolder(laptop.paths(), kService)));
  EXPECT_FALSE(platform::ReadCredential(credential)->has_value());

  // The other device and the bucket are untouched.
  EXPECT_TRUE(*adapter::Exists(ctx, desktop_target));
  // CloseRepos only closes the repository and keeps the local connection, so Open still succeeds
  // afterwards.
  desktop.agent->CloseRepos();
  EXPECT_TRUE(desktop.repo->closed());
  auto again = adapter::Open(ctx, desktop.paths(), kPassword, desktop_target);
  EXPECT_TRUE(again.ok()) << again.error().text();
}

}  // namespace
}  // namespace velmora::agent
