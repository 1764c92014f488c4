// The adapter against s3rver (behind the loopback fault proxy) with the
// connection secrets in a real keyring of a private session.
#include "adapter/repo.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include "adapter/default_policy.h"
#include "adapter/errors.h"
#include "adapter/forget.h"
#include "adapter/phone_key.h"
#include "adapter/storage.h"
#include "common/random.h"
#include "common/strings.h"
#include "platform/credentials.h"
#include "tavro/blob/errors.h"
#include "tavro/blob/s3/s3_storage.h"
#include "tavro/format/format_blob.h"
#include "tavro/format/repository_config.h"
#include "tavro/maintenance/params/params.h"
#include "tavro/manifest/manager.h"
#include "tavro/policy/errors.h"
#include "tavro/policy/store.h"
#include "tavro/repo/cache_dir.h"
#include "tavro/repo/connect.h"
#include "tavro/repo/secrets.h"
#include "testing/fault_proxy.h"
#include "testing/s3rver.h"
#include "testing/session_bus.h"
#include "testing/temp_dir.h"

namespace velmora::adapter {
namespace {

namespace fs = std::filesystem;
using velmora::testing::Fault;
using velmora::testing::FaultProxy;
using velmora::testing::S3rver;
using velmora::testing::TempDir;

// Names the marker that the driver hands to RunSelfInSession and that InSession checks; outside
// that session every AdapterRepoTest test skips and the suite starts no server.
constexpr char kMarker[] = "VELMORA_ADAPTER_IN_KEYRING_SESSION";
// Holds non-ASCII letters, so every Init, Connect and Open below passes a multi-byte UTF-8
// password.
constexpr char kPassword[] = "doğru parola";

// Reruns this binary, filtered to the AdapterRepoTest tests, inside a private session with a
// keyring; the test passes only when RunSelfInSession returns an empty string.
TEST(AdapterKeyring, Driver) {
  EXPECT_EQ(velmora::testing::RunSelfInSession(
                {.filter = "AdapterRepoTest.*", .marker = kMarker, .keyring = true}),
            "");
}

// Builds an S3-style XML error body with the given code, so the fault proxy can answer a request
// the way the server would refuse it.
std::string S3Error(const std::string& code) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>" + code +
         "</Code><Message>refused</Message></Error>";
}

// Shares one S3 server across the suite, while each test gets its own fault proxy, temporary
// folder and random bucket prefix, so faults, request counts and repositories never carry over
// from one test to the next.
class AdapterRepoTest : public ::testing::Test {
 protected:
  // Outside the session, nothing is started and server_ stays null; a failed start also leaves it
  // null with the reason in why_, which SetUp then reports as the skip message.
  static void SetUpTestSuite() {
    if (!velmora::testing::InSession(kMarker)) return;
    // release() moves ownership into the static raw pointer; TearDownTestSuite deletes it.
    server_ = S3rver::Start(VELMORA_SOURCE_DIR, &why_).release();
  }
  static void TearDownTestSuite() {
    // Deleting null is harmless, so this also runs when the server never started.
    delete server_;
    server_ = nullptr;
  }

  void SetUp() override {
    // Checked before server_: outside the session server_ is always null, and the skip must name
    // the real reason.
    if (!velmora::testing::InSession(kMarker)) GTEST_SKIP() << "runs inside its driver";
    if (server_ == nullptr) GTEST_SKIP() << why_;
    std::string why;
    // A new proxy per test, so faults added with Add and the request count start empty in each
    // test.
    proxy_ = FaultProxy::Start(server_->port(), &why);
    ASSERT_TRUE(proxy_) << why;
  }

  // A service of its own per test: a fresh prefix in the shared bucket.
  Target MakeTarget(int64_t id, const std::string& host) {
    // Targets built in one test share prefix_, so two calls with the same id (as the two devices
    // below do) reach the same repository, while each test stays apart from the others.
    Target t;
    t.service_id = id;
    // Requests go through the proxy, not straight to the server, so every call below can be
    // counted or made to fail.
    t.endpoint = "http://" + proxy_->endpoint() + "/";
    t.region = "us-east-1";
    t.bucket = server_->bucket();
    t.prefix = prefix_;
    t.access_key = S3rver::kAccessKey;
    t.secret_key = S3rver::kSecretKey;
    t.hostname = host;
    t.username = "ayse";
    return t;
  }

  // Each device name gets its own config and cache folders under the test's temporary folder,
  // which is how one process stands in for two devices.
  Paths DevicePaths(const std::string& device) {
    return Paths{tmp_.path() + "/" + device + "/depolar", tmp_.path() + "/" + device + "/cache"};
  }

  // Reads the global policy (the empty target) inside a write session; the lambda stores it in p
  // by reference, and its error, such as policy not found, comes back through RETURN_IF_ERROR.
  static Result<tavro::policy::Policy> GlobalPolicy(tavro::repo::Repository& repo) {
    tavro::policy::Policy p;
    RETURN_IF_ERROR(tavro::repo::WriteSession(
        ctx_, repo, {}, [&](const Context& c, tavro::repo::Writer& w) -> Error {
          auto m = tavro::manifest::Manager::ForWriter(w);
          ASSIGN_OR_RETURN(p, tavro::policy::GetDefinedPolicy(c, *m, {}));
          return Error();
        }));
    return p;
  }

  // Same pattern as GlobalPolicy, for the repository's maintenance parameters.
  static Result<tavro::maintenance::Params> Maintenance(tavro::repo::Repository& repo) {
    tavro::maintenance::Params p;
    RETURN_IF_ERROR(tavro::repo::WriteSession(
        ctx_, repo, {}, [&](const Context& c, tavro::repo::Writer& w) -> Error {
          auto m = tavro::manifest::Manager::ForWriter(w);
          ASSIGN_OR_RETURN(p, tavro::maintenance::GetParams(c, *m));
          return Error();
        }));
    return p;
  }

  // Takes its own context so a caller can put a deadline on the upload; any write error inside the
  // session, or the session's own failure, fails the call.
  static Result<tavro::content::ID> WriteContent(tavro::repo::Repository& repo,
                                                 const std::string& data, const Context& ctx) {
    tavro::content::ID id;
    RETURN_IF_ERROR(tavro::repo::WriteSession(
        ctx, repo, {}, [&](const Context& c, tavro::repo::Writer& w) -> Error {
          ASSIGN_OR_RETURN(id, w.Contents().WriteContent(c, gather::Bytes::FromView(data), "", 0));
          return Error();
        }));
    return id;
  }

  static Result<std::string> ReadContent(tavro::repo::Repository& repo,
                                         const tavro::content::ID& id) {
    // A writer is opened only to reach Contents(); nothing is written, so no session is needed.
    ASSIGN_OR_RETURN(auto w, repo.NewWriter(ctx_, {}));
    return w->Contents().GetContent(ctx_, id);
  }

  // Owned by the suite: set in SetUpTestSuite, deleted in TearDownTestSuite.
  static inline S3rver* server_ = nullptr;
  static inline std::string why_;
  static inline const Context ctx_ = Context::Background();
  std::unique_ptr<FaultProxy> proxy_;
  TempDir tmp_;
  // Four random bytes in hex make eight characters, for example "svc-1a2b3c4d/", so runs and tests
  // never collide in the shared bucket.
  const std::string prefix_ = "svc-" + HexEncode(*RandomBytes(4)) + "/";
};

TEST_F(AdapterRepoTest, TwoDevicesShareOneRepositoryAndItsPolicy) {
  const Paths laptop = DevicePaths("laptop"), desktop = DevicePaths("desktop");
  const Target on_laptop = MakeTarget(7, "laptop-1"), on_desktop = MakeTarget(7, "desktop-2");
  // Before Init, the fresh prefix holds no repository.
  EXPECT_FALSE(*Exists(ctx_, on_laptop));
  ASSERT_TRUE(Init(ctx_, laptop, kPassword, on_laptop).ok());
  EXPECT_TRUE(*Exists(ctx_, on_laptop));
  // The connection file is named after the service id, here 7.
  EXPECT_TRUE(fs::exists(laptop.config_dir + "/depo-7.config"))
      << "Init leaves the device connected";
  // Init's settings write succeeded here, so no settings are owed.
  EXPECT_FALSE(fs::exists(OwedSettingsFile(laptop, 7)));
  // The config folder must be readable only by its owner, which is mode 0700.
  EXPECT_EQ(fs::status(laptop.config_dir).permissions() & fs::perms::all, fs::perms::owner_all);

  // A second Init against an existing repository fails, and its error carries the create-failure
  // prefix.
  Error again = Init(ctx_, laptop, kPassword, on_laptop);
  EXPECT_TRUE(StartsWith(again.text(), "depo oluşturulamadı: ")) << again.text();

  auto first = Open(ctx_, laptop, kPassword, on_laptop);
  ASSERT_TRUE(first.ok()) << first.error().text();
  // Connect gives the second device its own connection and its own cache folder for the same
  // service.
  auto second = Connect(ctx_, desktop, kPassword, on_desktop);
  ASSERT_TRUE(second.ok()) << second.error().text();
  EXPECT_TRUE(fs::is_directory(desktop.cache_dir + "/depo-7"));

  // Both devices see the settings that the laptop's Init wrote: the default policy and maintenance
  // owned by the user and host that ran Init, with cycles of 1 and 24 hours and log retention of 1
  // GiB (1 << 30), 10000 logs and 30 days.
  for (Repo* r : {first->get(), second->get()}) {
    auto policy = GlobalPolicy(r->engine());
    ASSERT_TRUE(policy.ok()) << policy.error().text();
    EXPECT_TRUE(policy->SameSettings(DefaultPolicy()));
    auto params = Maintenance(r->engine());
    ASSERT_TRUE(params.ok()) << params.error().text();
    EXPECT_EQ(params->owner, "ayse@laptop-1");
    EXPECT_EQ(params->quick_cycle, (tavro::maintenance::CycleParams{true, std::chrono::hours(1)}));
    EXPECT_EQ(params->full_cycle, (tavro::maintenance::CycleParams{true, std::chrono::hours(24)}));
    EXPECT_EQ(params->log_retention.max_total_size, int64_t{1} << 30);
    EXPECT_EQ(params->log_retention.max_count, 10000);
    EXPECT_EQ(params->log_retention.max_age, std::chrono::hours(24 * 30));
    EXPECT_EQ(r->engine().client_options().description, "Velmora Yedekleme");
  }
  // The host name in the client options comes from the connecting device's Target, not from the
  // repository.
  EXPECT_EQ((*second)->engine().client_options().host_name, "desktop-2");

  auto from_laptop = WriteContent((*first)->engine(), "dizüstünden", ctx_);
  auto from_desktop = WriteContent((*second)->engine(), "masaüstünden", ctx_);
  ASSERT_TRUE(from_laptop.ok() && from_desktop.ok());
  // Without Refresh, neither device would see the content that the other one wrote after it
  // opened.
  for (Repo* r : {first->get(), second->get()}) ASSERT_TRUE(r->engine().Refresh(ctx_).ok());
  EXPECT_EQ(*ReadContent((*second)->engine(), *from_laptop), "dizüstünden");
  EXPECT_EQ(*ReadContent((*first)->engine(), *from_desktop), "masaüstünden");

  // Close is idempotent, and it also works without a context.
  EXPECT_TRUE((*first)->Close(ctx_).ok());
  EXPECT_TRUE((*first)->Close(ctx_).ok()) << "a second Close does nothing";
  EXPECT_TRUE((*second)->Close().ok());
}

TEST_F(AdapterRepoTest, OpenWithoutConnectionFileTouchesNoNetwork) {
  // The count starts at zero, so any request made by Open or Connect would show up below.
  proxy_->ResetCount();
  // With no connection file, Open fails as not created before it makes any request.
  auto opened = Open(ctx_, DevicePaths("new"), kPassword, MakeTarget(3, "h"));
  ASSERT_TRUE(opened.failed());
  EXPECT_TRUE(opened.error().Is(kNotCreated));
  EXPECT_EQ(opened.error().text(), "depo henüz oluşturulmamış");
  EXPECT_EQ(proxy_->Count(), 0);

  // Connect does reach the bucket, and an empty prefix there gives the same not-created error.
  auto empty = Connect(ctx_, DevicePaths("new"), kPassword, MakeTarget(3, "h"));
  EXPECT_TRUE(empty.failed() && empty.error().Is(kNotCreated)) << "no repository in the bucket";
}

TEST_F(AdapterRepoTest, WrongPasswordLeavesNoUsableConnection) {
  const Paths paths = DevicePaths("d");
  const Target t = MakeTarget(4, "h");
  ASSERT_TRUE(Init(ctx_, paths, kPassword, t).ok());
  const std::string config = ConfigFile(paths, 4);
  ASSERT_TRUE(fs::exists(config));

  // A failed Connect first ends the existing connection, which removes the config file, and only
  // then reports the bad password; the later Open therefore finds nothing.
  auto wrong = Connect(ctx_, paths, "yanlış", t);
  ASSERT_TRUE(wrong.failed());
  EXPECT_TRUE(wrong.error().Is(kBadPassword));
  EXPECT_TRUE(IsBadPassword(wrong.error()));
  EXPECT_EQ(wrong.error().text(), "şifreleme parolası hatalı");
  EXPECT_FALSE(fs::exists(config)) << "the old connection was ended first";
  auto later = Open(ctx_, paths, kPassword, t);
  EXPECT_TRUE(later.failed() && later.error().Is(kNotCreated));

  // Connecting again with the right password restores the connection, while Open with a wrong
  // password fails with the same bad-password kind.
  ASSERT_TRUE(Connect(ctx_, paths, kPassword, t).ok());
  auto bad_open = Open(ctx_, paths, "yanlış", t);
  ASSERT_TRUE(bad_open.failed());
  EXPECT_TRUE(bad_open.error().Is(kBadPassword)) << bad_open.error().text();
}

// Two services on one device: service 6 lives under a nested prefix, so forgetting 5 must leave
// 6's connection alone.
TEST_F(AdapterRepoTest, ForgetLeavesNoFileFolderOrKeyringEntry) {
  const Paths paths = DevicePaths("d");
  ASSERT_TRUE(Init(ctx_, paths, kPassword, MakeTarget(5, "h")).ok());
  Target other = MakeTarget(6, "h");
  other.prefix = prefix_ + "other/";
  ASSERT_TRUE(Init(ctx_, paths, kPassword, other).ok());
  const std::string config = ConfigFile(paths, 5);
  // The keyring entry is keyed by the normalized absolute path of the connection file, so it can
  // be found again after Forget.
  const std::string credential =
      tavro::repo::CredentialTarget(tavro::repo::NormalAbsolutePath(config));
  ASSERT_TRUE(platform::ReadCredential(credential)->has_value());
  ASSERT_TRUE(fs::exists(CacheFolder(paths, 5)));

  // Forget removes the config file, the cache folder and the keyring entry of service 5 only; the
  // repository in the bucket stays.
  Forget(ctx_, paths, 5);
  EXPECT_FALSE(fs::exists(config));
  EXPECT_FALSE(fs::exists(CacheFolder(paths, 5)));
  auto secret = platform::ReadCredential(credential);
  ASSERT_TRUE(secret.ok());
  EXPECT_FALSE(secret->has_value());
  EXPECT_TRUE(*Exists(ctx_, MakeTarget(5, "h"))) << "nothing in the bucket is touched";
  auto kept = Open(ctx_, paths, kPassword, other);
  EXPECT_TRUE(kept.ok()) << "another service's connection stays";

  // A connection file edited beyond reading goes all the same.
  ASSERT_TRUE(Connect(ctx_, paths, kPassword, MakeTarget(5, "h")).ok());
  { std::ofstream(config, std::ios::trunc) << "{ elle düzenlendi"; }
  // A config that can't be parsed makes Open fail with the open-failure prefix, yet Forget still
  // removes both the file and the keyring entry.
  auto damaged = Open(ctx_, paths, kPassword, MakeTarget(5, "h"));
  ASSERT_TRUE(damaged.failed());
  EXPECT_TRUE(StartsWith(damaged.error().text(), "depo açılamadı: ")) << damaged.error().text();
  Forget(ctx_, paths, 5);
  EXPECT_FALSE(fs::exists(config));
  EXPECT_FALSE(platform::ReadCredential(credential)->has_value());
}

TEST_F(AdapterRepoTest, ExistsTellsEmptyFromRefused) {
  // The count starts at zero, so each look at the bucket can be counted below.
  proxy_->ResetCount();
  auto empty = Exists(ctx_, MakeTarget(1, "h"));
  ASSERT_TRUE(empty.ok()) << empty.error().text();
  EXPECT_FALSE(*empty);
  // A look costs one request, here and for the phone's key file, which a
  // set-up reads next.
  EXPECT_EQ(proxy_->Count(), 1);
  // A missing phone key file is no error: the result is ok and holds no value.
  auto no_key = ReadPhoneKey(ctx_, MakeTarget(1, "h"));
  ASSERT_TRUE(no_key.ok()) << no_key.error().text();
  EXPECT_FALSE(no_key->has_value());
  EXPECT_EQ(proxy_->Count(), 2);

  // A HEAD answered with 403 must surface as access denied, wrapped with the read-failure prefix,
  // and not be mistaken for an empty bucket.
  proxy_->Add(Fault::Answer("HEAD", 403, S3Error("AccessDenied"), -1));
  auto refused = Exists(ctx_, MakeTarget(1, "h"));
  ASSERT_TRUE(refused.failed());
  EXPECT_TRUE(StartsWith(refused.error().text(), "depo okunamadı: ")) << refused.error().text();
  EXPECT_TRUE(refused.error().Is(tavro::blob::kAccessDenied)) << refused.error().text();
}

TEST_F(AdapterRepoTest, RepositoryOfANewerReleaseFailsItsOpenOnly) {
  const Paths paths = DevicePaths("d");
  const Target t = MakeTarget(8, "h");
  ASSERT_TRUE(Init(ctx_, paths, kPassword, t).ok());
  std::string key;
  {
    // The open repository lives only in this block, so it is closed before the raw config is
    // rewritten below.
    auto opened = Open(ctx_, paths, kPassword, t);
    ASSERT_TRUE(opened.ok());
    // The format encryption key lets the test decrypt, change and re-encrypt the repository config
    // by hand.
    key = (*opened)->engine().FormatManager().FormatEncryptionKey();
  }
  // Another client's newer release declares a feature this build lacks.
  auto storage = Storage(ctx_, t, false);
  ASSERT_TRUE(storage.ok());
  gather::WriteBuffer raw;
  ASSERT_TRUE((*storage)->GetBlob(ctx_, "tavro.repository", 0, -1, &raw).ok());
  auto blob = tavro::format::ParseFormatBlob(raw.ToString());
  ASSERT_TRUE(blob.ok());
  auto config = tavro::format::DecryptRepositoryConfig(*blob, key);
  ASSERT_TRUE(config.ok());
  // A required feature that this build doesn't know stands for a repository written by a newer
  // release.
  config->config.required_features.push_back({"time-travel", false, "needs time travel", "", ""});
  ASSERT_TRUE(tavro::format::EncryptRepositoryConfig(*blob, config->config, key).ok());
  ASSERT_TRUE((*storage)
                  ->PutBlob(ctx_, "tavro.repository",
                            gather::Bytes::FromString(tavro::format::SerializeFormatBlob(*blob)),
                            {})
                  .ok());
  (*storage)->Close(ctx_).Ignore("test");

  // Connecting from a new device must fail with the newer-format kind and the update message, not
  // as a wrong password.
  auto connected = Connect(ctx_, DevicePaths("other"), kPassword, t);
  ASSERT_TRUE(connected.failed());
  EXPECT_TRUE(connected.error().Is(kNewerFormat)) << connected.error().text();
  EXPECT_TRUE(StartsWith(connected.error().text(),
                         "Bu depo daha yeni bir sürümle yazılmış; uygulamayı güncelleyin."));
  EXPECT_FALSE(IsBadPassword(connected.error()));
}

TEST_F(AdapterRepoTest, OwedFirstSettingsAreWrittenAtTheNextOpen) {
  const Paths paths = DevicePaths("d");
  const Target t = MakeTarget(9, "h");
  // Every pack upload fails at once (with an answer the client does not
  // retry): the settings session cannot flush.
  Fault refuse = Fault::Answer("PUT", 416, S3Error("InvalidRange"), -1);
  // Only PUTs whose request target contains the test's prefix followed by "q" are refused, which
  // the comment above calls the pack uploads; Init's other writes go through.
  refuse.target_has = "/" + prefix_ + "q";
  proxy_->Add(refuse);
  // Init succeeds anyway and records the settings it still owes in the owed-settings file.
  Error init = Init(ctx_, paths, kPassword, t);
  ASSERT_TRUE(init.ok()) << init.text();
  EXPECT_TRUE(fs::exists(OwedSettingsFile(paths, 9)));
  {
    // Opening through the engine directly, without the adapter's Open, shows that the policy was
    // never written.
    auto raw = tavro::repo::Open(ctx_, ConfigFile(paths, 9), kPassword);
    ASSERT_TRUE(raw.ok());
    auto none = GlobalPolicy(**raw);
    EXPECT_TRUE(none.failed() && none.error().Is(tavro::policy::kPolicyNotFound));
    (*raw)->Close(ctx_).Ignore("test");
  }

  // With the faults cleared, the adapter's Open writes the owed settings and removes the file; the
  // owner is the user at host "h".
  proxy_->Clear();
  auto opened = Open(ctx_, paths, kPassword, t);
  ASSERT_TRUE(opened.ok()) << opened.error().text();
  EXPECT_FALSE(fs::exists(OwedSettingsFile(paths, 9)));
  auto policy = GlobalPolicy((*opened)->engine());
  ASSERT_TRUE(policy.ok()) << policy.error().text();
  EXPECT_TRUE(policy->SameSettings(DefaultPolicy()));
  EXPECT_EQ(Maintenance((*opened)->engine())->owner, "ayse@h");
}

TEST_F(AdapterRepoTest, UploadLimitTakesEffectOnTheOpenRepository) {
  const Paths paths = DevicePaths("d");
  const Target t = MakeTarget(10, "h");
  ASSERT_TRUE(Init(ctx_, paths, kPassword, t).ok());
  auto opened = Open(ctx_, paths, kPassword, t);
  ASSERT_TRUE(opened.ok());
  // 300 << 10 is 307200 random bytes, so the content can't shrink and has to be uploaded in full.
  const std::string data = *RandomBytes(300 << 10);

  // At 1 kB/s the pack would take minutes: the session runs out of time.
  ASSERT_TRUE((*opened)->SetUploadLimit(1000).ok());
  auto [slow, cancel] = ctx_.WithTimeout(std::chrono::seconds(2));
  auto limited = WriteContent((*opened)->engine(), data, slow);
  cancel();
  EXPECT_TRUE(limited.failed());

  // A limit of 0 removes the limit on the same open repository.
  ASSERT_TRUE((*opened)->SetUploadLimit(0).ok());
  auto [fast, cancel_fast] = ctx_.WithTimeout(std::chrono::seconds(30));
  // The extra byte gives the content its own ID, different from the one in the failed attempt.
  auto free = WriteContent((*opened)->engine(), data + "x", fast);
  cancel_fast();
  EXPECT_TRUE(free.ok()) << free.error().text();
}

TEST_F(AdapterRepoTest, EnsurePolicyAddsOnlyTheMissingDefaultRules) {
  const Paths paths = DevicePaths("d");
  const Target t = MakeTarget(11, "h");
  ASSERT_TRUE(Init(ctx_, paths, kPassword, t).ok());
  auto opened = Open(ctx_, paths, kPassword, t);
  ASSERT_TRUE(opened.ok()) << opened.error().text();
  Repo& repo = **opened;
  // The user's own rule, some default rules in another order, and a field
  // of the user's own.
  const std::vector<std::string>& defaults = DefaultIgnoreRules();
  tavro::policy::Policy mine = DefaultPolicy();
  // Needs DefaultIgnoreRules to have at least four entries; the user's rule comes first, then two
  // defaults in reversed order.
  mine.files.ignore = {"*.yedek", defaults[3], defaults[0]};
  mine.files.max_file_size = 12345;
  ASSERT_TRUE(tavro::repo::WriteSession(ctx_, repo.engine(), {},
                                        [&](const Context& c, tavro::repo::Writer& w) {
                                          auto m = tavro::manifest::Manager::ForWriter(w);
                                          return tavro::policy::SetPolicy(c, *m, {}, mine);
                                        })
                  .ok());

  ASSERT_TRUE(repo.EnsurePolicy(ctx_).ok());
  auto policy = GlobalPolicy(repo.engine());
  ASSERT_TRUE(policy.ok()) << policy.error().text();
  // The rules already present keep their order, and EnsurePolicy appends each missing default in
  // the order of DefaultIgnoreRules; other fields, such as max_file_size, are left as they are.
  std::vector<std::string> want = mine.files.ignore;
  for (const std::string& rule : defaults) {
    if (rule != defaults[3] && rule != defaults[0]) want.push_back(rule);
  }
  EXPECT_EQ(policy->files.ignore, want);
  EXPECT_EQ(policy->files.max_file_size, 12345);

  // Complete already: nothing is written.
  proxy_->ResetCount();
  ASSERT_TRUE(repo.EnsurePolicy(ctx_).ok());
  // A second call finds nothing missing, so it makes no upload.
  EXPECT_EQ(proxy_->Count("PUT"), 0);
}

TEST_F(AdapterRepoTest, CloseEndsTheRunningOperationAndWaitsForIt) {
  const Paths paths = DevicePaths("d");
  const Target t = MakeTarget(12, "h");
  ASSERT_TRUE(Init(ctx_, paths, kPassword, t).ok());
  auto opened = Open(ctx_, paths, kPassword, t);
  ASSERT_TRUE(opened.ok()) << opened.error().text();
  Repo& repo = **opened;
  // The operation stays running as long as this result holds its handle; the handle is reset
  // further down.
  auto running = repo.BeginOperation(ctx_);
  ASSERT_TRUE(running.ok()) << running.error().text();

  // A second operation waits, is told so, and gives up with its context.
  auto [waiting_ctx, give_up] = ctx_.WithCancel();
  std::atomic<bool> told{false};
  std::thread waiter([&, c = waiting_ctx] {
    // The callback signals that this call is waiting behind the running operation; cancelling its
    // context then makes the call fail.
    auto second = repo.BeginOperation(c, [&] { told = true; });
    EXPECT_TRUE(second.failed());
  });
  // Polls for up to 2 seconds (100 × 20 ms).
  for (int i = 0; i < 100 && !told; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(told);
  give_up();
  waiter.join();

  std::atomic<bool> closed{false};
  std::thread closer([&] {
    // Close runs on its own thread, because it blocks until the running operation's handle is
    // released.
    EXPECT_TRUE(repo.Close().ok());
    closed = true;
  });
  for (int i = 0; i < 100 && !(*running)->ctx().Done(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE((*running)->ctx().Done()) << "Close ends the operation's context";
  // 200 ms is enough time to show that Close has not returned while the operation is still held.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(closed) << "Close waits for the operation to end";
  // Releasing the handle ends the operation, which lets Close finish.
  running->reset();
  closer.join();
  EXPECT_TRUE(closed);
  // After Close, no new operation can begin.
  EXPECT_TRUE(repo.BeginOperation(ctx_).failed());
}

}  // namespace
}  // namespace velmora::adapter
