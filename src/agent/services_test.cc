// Service setup end to end: the panel emulator hands out per-device keys,
// the fault proxy plays the provider's key gate in front of s3rver, and
// secrets live in a real keyring in a private session bus.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <regex>
#include <thread>

#include "adapter/errors.h"
#include "adapter/phone_key.h"
#include "adapter/repo.h"
#include "adapter/storage.h"
#include "agent/agent.h"
#include "agent/routes.h"
#include "agent/target.h"
#include "common/json.h"
#include "common/strings.h"
#include "platform/files.h"
#include "tavro/blob/errors.h"
#include "tavro/format/manager.h"
#include "testing/emulator_process.h"
#include "testing/fault_proxy.h"
#include "testing/s3rver.h"
#include "testing/session_bus.h"
#include "testing/temp_dir.h"

namespace velmora::agent {
namespace {

namespace fs = std::filesystem;
using velmora::testing::EmulatorProcess;
using velmora::testing::Fault;
using velmora::testing::FaultProxy;
using velmora::testing::S3rver;

// Passed to the drivers and checked in SetUp: fixture tests do real work only in the child run
// that RunSelfInSession starts with this marker, and skip anywhere else.
constexpr char kMarker[] = "VELMORA_AGENT_SERVICES_KEYRING_SESSION";
// The emulator serves this service in own key mode and kManaged in managed mode, each under its
// own prefix.
constexpr int64_t kOwn = 7;
constexpr int64_t kManaged = 8;

// Each row traced through DeviceSlug: "Ofis PC_01" turns space and underscore into hyphens;
// "--Ev--" keeps its hyphens until the ends are trimmed; "!!!" and "" keep nothing and get the
// fallback; every byte of Ç, ı and ş falls into a gap; two spaces make one hyphen.
TEST(DeviceSlugTest, Table) {
  struct Case {
    const char* name;
    const char* slug;
  } cases[] = {{"Ofis PC_01", "ofis-pc-01"},
               {"--Ev--", "ev"},
               {"!!!", "bilgisayar"},
               {"", "bilgisayar"},
               {"Çalışma Masası", "al-ma-masas"},
               {"a  b", "a-b"}};
  for (const auto& c : cases) EXPECT_EQ(DeviceSlug(c.name), c.slug) << c.name;
}

// 24 characters in six groups of four, plus five hyphens, make 29. The hyphens sit where i % 5 ==
// 4, that is at 4, 9, 14, 19 and 24; two draws that differ show the bytes vary.
TEST(RandomPasswordTest, SixGroupsOfFourFromTheAlphabet) {
  auto a = RandomPassword();
  auto b = RandomPassword();
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE(*a, *b);
  ASSERT_EQ(a->size(), 29u);
  for (size_t i = 0; i < a->size(); ++i) {
    if (i % 5 == 4) {
      EXPECT_EQ((*a)[i], '-') << *a;
    } else {
      EXPECT_NE(std::string_view("abcdefghjkmnpqrstuvwxyz23456789").find((*a)[i]),
                std::string_view::npos)
          << *a;
    }
  }
}

// Runs this binary again, filtered to the fixture, inside a session with its own keyring; the
// driver expects an empty string back.
TEST(AgentServicesInKeyring, Driver) {
  EXPECT_EQ(velmora::testing::RunSelfInSession(
                {.filter = "AgentServicesTest.*", .marker = kMarker, .keyring = true}),
            "");
}

// A signed-in device: its own settings store and the agent working on it.
struct Device {
  std::unique_ptr<store::Store> st;
  // Declared after st, so it is destroyed first; the agent is given the store as a raw pointer.
  std::unique_ptr<Agent> agent;
};

class AgentServicesTest : public ::testing::Test {
 protected:
  // Outside the driver's child run, every test skips. An S3 server that cannot start also skips
  // the test, but the fault proxy in front of it and the panel emulator must start. The emulator
  // knows one account and the two services.
  void SetUp() override {
    if (!velmora::testing::InSession(kMarker)) GTEST_SKIP() << "runs inside its driver";
    std::string why;
    server_ = S3rver::Start(VELMORA_SOURCE_DIR, &why);
    if (!server_) GTEST_SKIP() << why;
    proxy_ = FaultProxy::Start(server_->port(), &why);
    ASSERT_TRUE(proxy_) << why;
    Json config = Json::parse(R"({
      "accounts": [{"email": "ayse@example.com", "password": "gizli parola", "name": "Ayşe"}]})");
    for (auto [id, mode] : {std::pair{kOwn, "own"}, std::pair{kManaged, "managed"}}) {
      // Each service points at the proxy, not the S3 server, so every storage request passes the
      // fault proxy and its key gate; the prefix "hizmet-8/" is what the before-creation test's
      // fault matches.
      config["services"].push_back(Json{{"id", id},
                                        {"owner", "ayse@example.com"},
                                        {"name", StrCat("Yedek ", id)},
                                        {"key_mode", mode},
                                        {"endpoint", "http://" + proxy_->endpoint()},
                                        {"region", "us-east-1"},
                                        {"bucket", server_->bucket()},
                                        {"prefix", StrCat("hizmet-", id, "/")}});
    }
    auto emu = EmulatorProcess::Start(config.dump());
    ASSERT_TRUE(emu.ok()) << emu.error().text();
    emu_ = std::move(*emu);
    // Only keys the panel handed out and has not revoked reach the bucket.
    proxy_->SetKeyGate([this](const std::string& key) {
      if (on_request_) on_request_();
      return emu_->JudgeKey(key);
    });
  }
  // The gate is cleared first because it captures this and emu_. The keyring outlives each test
  // within its session, so the "token", "s3" and "parola" entries for ids 0, kOwn and kManaged are
  // deleted.
  void TearDown() override {
    if (proxy_) proxy_->SetKeyGate(nullptr);
    devices_.clear();
    for (const char* name : {"token", "s3", "parola"}) {
      for (int64_t id : {int64_t{0}, kOwn, kManaged}) store::DelSecret(name, id);
    }
  }

  // A signed-in device of its own. Devices share one keyring, so the token
  // and the "s3" secret are the last signed-in device's; the gate checks
  // only the access key, which each device keeps in its own settings.
  Agent& SignIn(const std::string& name) {
    // Each device gets three folders of its own under the test's temp folder, and its device name
    // is set before any attach, so the host slug comes from that name.
    Device d;
    const std::string root = tmp_.path() + "/" + name;
    d.st = std::move(*store::Store::Open({root + "/veri", root + "/onbellek", root + "/gunluk"},
                                         emu_->BaseUrl()));
    EXPECT_TRUE(d.st->Update([&](store::Config& c) { c.device_name = name; }).ok());
    d.agent = std::make_unique<Agent>(d.st.get(), "1.2.1", nullptr);
    EXPECT_TRUE(d.agent->Login(Context::Background(), "ayse@example.com", "gizli parola").ok());
    devices_.push_back(std::move(d));
    return *devices_.back().agent;
  }

  Json Panel() { return Json::parse(emu_->Send("GET", "/_emulator/state")->second); }
  // The escrow is reported only when it is a string; nullopt covers both an unknown service and
  // one with no escrow.
  std::optional<std::string> Escrow(int64_t id) {
    const Json services = Panel()["services"];
    for (const Json& s : services) {
      if (s["id"] == id && s["escrow"].is_string()) return s["escrow"].get<std::string>();
    }
    return std::nullopt;
  }
  // Gives null Json when the agent's state lists no such service, which is how removal is checked.
  static Json ServiceState(Agent& agent, int64_t id) {
    const Json services = Json::parse(agent.StateJson())["services"];
    for (const Json& s : services) {
      if (s["id"] == id) return s;
    }
    return Json();
  }
  // .at throws when the service is not stored, so this is called only after a setup.
  static Result<bool> RepoExists(Agent& agent, int64_t id) {
    return adapter::Exists(Context::Background(), TargetOf(agent.st().Get().services.at(id)));
  }
  // Calls a route the way the control API does.
  static Result<Json> Call(Agent& agent, const std::string& path, const Json& fields) {
    // Routes are built afresh on every call, with empty process actions; only the matching path
    // runs, with a background context, and empty route data becomes null Json.
    for (const auto& route : AllRoutes(agent, {})) {
      if (route.path != path) continue;
      ASSIGN_OR_RETURN(control::Data out, route.op(Context::Background(), fields));
      return out.json.empty() ? Json() : Json::parse(out.json);
    }
    return Error::New("no route " + path);
  }

  velmora::testing::TempDir tmp_;
  std::unique_ptr<S3rver> server_;
  std::unique_ptr<FaultProxy> proxy_;
  std::unique_ptr<EmulatorProcess> emu_;
  // Called from the key gate before each judged request; nullptr means no hook.
  std::function<void()> on_request_;
  std::vector<Device> devices_;
};

// Managed setup end to end: the first /setup on an empty space finds nothing and leaves the panel
// unasked, /setup-managed escrows a 29-character password and creates the repository, and a second
// device's /setup finishes with the escrow alone.
TEST_F(AgentServicesTest, ManagedSetupEscrowsThePasswordAndCreatesTheRepository) {
  Agent& agent = SignIn("Ofis PC");
  auto listed = Call(agent, "/remote", {});
  ASSERT_TRUE(listed.ok()) << listed.error().text();
  ASSERT_EQ(listed->size(), 2u);
  // The second listed service is expected to be the managed one.
  EXPECT_EQ((*listed)[1]["key_mode"], "managed");

  auto setup = Call(agent, "/setup", {{"id", kManaged}});
  ASSERT_TRUE(setup.ok()) << setup.error().text();
  EXPECT_EQ(*setup, (Json{{"repoExists", false}, {"managed", false}}));
  // An empty space: the panel was not asked for a password.
  const Json requests = Panel()["requests"];
  // No request to a "/key" path means SetupService never asked for the escrow.
  for (const Json& r : requests) EXPECT_EQ(r.dump().find("/key"), std::string::npos);

  ASSERT_TRUE(Call(agent, "/setup-managed", {{"id", kManaged}}).ok());
  auto escrow = Escrow(kManaged);
  ASSERT_TRUE(escrow.has_value());
  EXPECT_EQ(escrow->size(), 29u);
  EXPECT_EQ(store::GetSecret("parola", kManaged), *escrow);
  EXPECT_EQ(RepoExists(agent, kManaged).value_or(false), true);
  Json svc = ServiceState(agent, kManaged);
  EXPECT_EQ(svc["ready"], true) << svc.dump();
  EXPECT_EQ(svc["managed"], true);
  // "Ofis PC" slugs to "ofis-pc", joined to the device id by a hyphen.
  EXPECT_EQ(svc["host"], StrCat("ofis-pc-", agent.st().Get().device_id));

  // A second device finds the repository and the escrowed password opens it.
  Agent& other = SignIn("Ev");
  auto again = Call(other, "/setup", {{"id", kManaged}});
  ASSERT_TRUE(again.ok()) << again.error().text();
  EXPECT_EQ(*again, (Json{{"repoExists", true}, {"managed", true}}));
  EXPECT_EQ(ServiceState(other, kManaged)["ready"], true);
}

// Own-password flow: refusals before creation, creation, a refusal on a space already taken, and a
// second device connecting with the same password; then removal on one device leaves the other
// intact.
TEST_F(AgentServicesTest, OwnPasswordCreatesAndASecondDeviceConnectsWithIt) {
  Agent& first = SignIn("Ofis PC");
  ASSERT_TRUE(Call(first, "/setup", {{"id", kOwn}}).ok());
  EXPECT_EQ(ServiceState(first, kOwn)["ready"], false);
  const int before = proxy_->Count();
  // "kısa şifr" has 9 characters but more bytes; it is refused on the character count.
  auto short_one =
      Call(first, "/password", {{"id", kOwn}, {"password", "kısa şifr"}, {"create", true}});
  ASSERT_TRUE(short_one.failed());
  EXPECT_EQ(short_one.error().text(), "Şifreleme parolası en az 10 karakter olmalı.");
  // No proxy request was made, because the length check comes before any storage access.
  EXPECT_EQ(proxy_->Count(), before);
  auto missing =
      Call(first, "/password", {{"id", kOwn}, {"password", "bir parola"}, {"create", false}});
  ASSERT_TRUE(missing.failed());
  EXPECT_EQ(missing.error().text(), "Bu alanda yedek bulunamadı.");

  const std::string password = "ayşenin gizli deposu";
  ASSERT_TRUE(
      Call(first, "/password", {{"id", kOwn}, {"password", password}, {"create", true}}).ok());
  EXPECT_EQ(ServiceState(first, kOwn)["ready"], true);
  EXPECT_EQ(ServiceState(first, kOwn)["managed"], false);
  // An own-mode service never sends its password to the panel.
  EXPECT_FALSE(Escrow(kOwn).has_value());
  auto twice = Call(first, "/password", {{"id", kOwn}, {"password", password}, {"create", true}});
  ASSERT_TRUE(twice.failed());
  EXPECT_EQ(twice.error().text(), "Bu alanda zaten yedek deposu var; mevcut parolayı girin.");

  Agent& second = SignIn("Ev");
  auto setup = Call(second, "/setup", {{"id", kOwn}});
  ASSERT_TRUE(setup.ok()) << setup.error().text();
  EXPECT_EQ(*setup, (Json{{"repoExists", true}, {"managed", false}}));
  auto wrong =
      Call(second, "/password", {{"id", kOwn}, {"password", "yanlış parola"}, {"create", false}});
  ASSERT_TRUE(wrong.failed());
  EXPECT_EQ(wrong.error().text(), "Şifreleme parolası hatalı.");
  EXPECT_EQ(ServiceState(second, kOwn)["ready"], false);
  // The devices share one keyring, so a refused password must not overwrite the first device's
  // entry.
  EXPECT_TRUE(store::GetSecret("parola", kOwn) == password);  // the first device's, untouched
  ASSERT_TRUE(
      Call(second, "/password", {{"id", kOwn}, {"password", password}, {"create", false}}).ok());
  EXPECT_EQ(ServiceState(second, kOwn)["ready"], true);
  // Each device attaches with its own name and device id, so their snapshot identities differ.
  EXPECT_NE(ServiceState(second, kOwn)["host"], ServiceState(first, kOwn)["host"]);

  // Removing on one device leaves the repository and the other device alone.
  ASSERT_TRUE(Call(second, "/remove", {{"id", kOwn}}).ok());
  EXPECT_TRUE(ServiceState(second, kOwn).is_null());
  // Removal runs the adapter's Forget for this device only; the first device's file under its own
  // paths stays.
  EXPECT_FALSE(fs::exists(adapter::ConfigFile(second.paths(), kOwn)));
  EXPECT_TRUE(fs::exists(adapter::ConfigFile(first.paths(), kOwn)));
  EXPECT_EQ(store::GetSecret("s3", kOwn), "");
  EXPECT_EQ(store::GetSecret("parola", kOwn), "");
  // The devices share this keyring; give the first device a secret back
  // (the gate judges only its access key, which the panel did not revoke).
  ASSERT_TRUE(store::SetSecret("s3", kOwn, "ilk cihaz").ok());
  // The repository itself survives removal on the other device.
  EXPECT_EQ(RepoExists(first, kOwn).value_or(false), true);
}

// A sealed phone key file alone marks the space as taken: setup reports it as existing, wrong
// passwords are refused in both modes with nothing created, and the phone's password creates the
// repository without rewriting the file.
TEST_F(AgentServicesTest, APhoneKeyFileMakesTheSpaceTakenAndOnlyItsPasswordCreatesTheRepository) {
  Agent& agent = SignIn("Ofis PC");
  ASSERT_TRUE(Call(agent, "/setup", {{"id", kOwn}}).ok());
  const adapter::Target target = TargetOf(agent.st().Get().services.at(kOwn));
  // A 32-byte key sealed under the phone's password; only that password opens it.
  auto file = adapter::SealPhoneKey(std::string(32, 'k'), "telefondaki parola");
  ASSERT_TRUE(file.ok()) << file.error().text();
  ASSERT_TRUE(adapter::WritePhoneKey(Context::Background(), *file, target).ok());

  auto setup = Call(agent, "/setup", {{"id", kOwn}});
  ASSERT_TRUE(setup.ok()) << setup.error().text();
  EXPECT_EQ(*setup, (Json{{"repoExists", true}, {"managed", false}}));

  struct Case {
    bool create;
    const char* want;
  } refused[] = {
      {false, "Şifreleme parolası hatalı."},
      {true,
       "Bu alanı telefon uygulaması kullanıyor; telefonda belirlediğiniz şifreleme parolasını "
       "girin."},
  };
  // Each refusal must leave no stored password, no repository and the service unready.
  for (const auto& c : refused) {
    auto wrong = Call(agent, "/password",
                      {{"id", kOwn}, {"password", "başka bir parola"}, {"create", c.create}});
    ASSERT_TRUE(wrong.failed()) << c.create;
    EXPECT_EQ(wrong.error().text(), c.want);
    EXPECT_EQ(store::GetSecret("parola", kOwn), "");
    EXPECT_EQ(RepoExists(agent, kOwn).value_or(true), false);
    EXPECT_EQ(ServiceState(agent, kOwn)["ready"], false);
  }

  // Without create, a repository is still created here: there is none yet, but the key file opens
  // with this password.
  ASSERT_TRUE(Call(agent, "/password",
                   {{"id", kOwn}, {"password", "telefondaki parola"}, {"create", false}})
                  .ok());
  EXPECT_EQ(RepoExists(agent, kOwn).value_or(false), true);
  EXPECT_EQ(ServiceState(agent, kOwn)["ready"], true);
  EXPECT_EQ(store::GetSecret("parola", kOwn), "telefondaki parola");
  // The phone's file is read, never rewritten, at set-up.
  auto kept = adapter::ReadPhoneKey(Context::Background(), target);
  ASSERT_TRUE(kept.ok() && kept->has_value());
  EXPECT_EQ(**kept, *file);
}

// The deadline cases use an emulator stall of 2500 ms against a 700 ms context, so the panel call
// outlives the request.
TEST_F(AgentServicesTest, APanelThatStopsAnsweringMidSetupLeavesNothingHalfDone) {
  Agent& agent = SignIn("Ofis PC");
  // A service the panel does not list for this customer.
  auto foreign = Call(agent, "/setup", {{"id", 999}});
  ASSERT_TRUE(foreign.failed());
  EXPECT_EQ(foreign.error().text(), "Hizmet bulunamadı.");
  // Id 999 is not among the account's services, so the failed attach leaves no entry.
  EXPECT_EQ(agent.st().Get().services.count(999), 0u);

  auto stall = [&](const std::string& path) {
    // Arms the emulator to stall the POST to the given path by 2500 ms.
    Json fail{{"mode", "pass"}, {"stall_ms", 2500}, {"method", "POST"}, {"path", path}};
    ASSERT_EQ(emu_->Send("POST", "/_emulator/fail", fail.dump()).value_or({}).first, 200);
  };
  auto short_ctx = [] { return Context::Background().WithTimeout(std::chrono::milliseconds(700)); };

  // The attach call outlives the request: nothing of the service is kept.
  stall(StrCat("services/", kManaged, "/attach"));
  {
    auto [ctx, cancel] = short_ctx();
    auto setup = agent.SetupService(ctx, kManaged);
    cancel();
    ASSERT_TRUE(setup.failed());
    EXPECT_TRUE(setup.error().Is(kDeadlineExceeded)) << setup.error().text();
  }
  // The attach failed before its reply was used, so neither the service nor its "s3" secret was
  // stored.
  EXPECT_EQ(agent.st().Get().services.count(kManaged), 0u);
  EXPECT_EQ(store::GetSecret("s3", kManaged), "");

  // The escrow call outlives the request: no repository, no password, not
  // ready; setting up again finishes as managed with what the panel holds.
  ASSERT_TRUE(Call(agent, "/setup", {{"id", kManaged}}).ok());
  stall(StrCat("services/", kManaged, "/key"));
  {
    auto [ctx, cancel] = short_ctx();
    Error managed = agent.SetupManaged(ctx, kManaged);
    cancel();
    EXPECT_TRUE(managed.Is(kDeadlineExceeded)) << managed.text();
  }
  // SetKey failed, so SetupManaged stopped before creating anything: no repository, no password,
  // not ready.
  EXPECT_EQ(RepoExists(agent, kManaged).value_or(true), false);
  EXPECT_EQ(store::GetSecret("parola", kManaged), "");
  EXPECT_EQ(ServiceState(agent, kManaged)["ready"], false);
  ASSERT_TRUE(Call(agent, "/setup-managed", {{"id", kManaged}}).ok());
  EXPECT_EQ(ServiceState(agent, kManaged)["ready"], true);
  // The retry makes a fresh password, and the escrow now holds the same one as the keyring.
  EXPECT_EQ(Escrow(kManaged), store::GetSecret("parola", kManaged));
}

// Creation succeeds but connecting fails, so SetupManaged's Exists check sees the repository and
// keeps the escrow; a later /setup then finishes with it.
TEST_F(AgentServicesTest, ManagedSetupFailingAfterCreationKeepsTheEscrow) {
  Agent& agent = SignIn("Ofis PC");
  ASSERT_TRUE(Call(agent, "/setup", {{"id", kManaged}}).ok());
  // Once the format blob is stored, reading it back fails: the repository
  // exists but this device cannot connect.
  std::atomic<bool> armed{true};
  // The hook adds its fault once the format blob has been PUT, and only once; from then on, GETs
  // of it answer 416, so Init has finished but the connection cannot read the blob back.
  on_request_ = [&] {
    if (armed && proxy_->Count("PUT", "tavro.repository") > 0) {
      armed = false;
      Fault f = Fault::Answer("GET", 416, "", -1);
      f.target_has = "tavro.repository";
      proxy_->Add(f);
    }
  };
  auto failed = Call(agent, "/setup-managed", {{"id", kManaged}});
  ASSERT_TRUE(failed.failed());
  // armed being false proves the PUT happened and the fault was added.
  ASSERT_FALSE(armed.load()) << "the repository was never written";
  EXPECT_EQ(ServiceState(agent, kManaged)["ready"], false);
  auto escrow = Escrow(kManaged);
  ASSERT_TRUE(escrow.has_value()) << "the only copy of the password was dropped";

  // Clearing the fault lets the retry read the repository.
  proxy_->Clear();
  auto retried = Call(agent, "/setup", {{"id", kManaged}});
  ASSERT_TRUE(retried.ok()) << retried.error().text();
  EXPECT_EQ(*retried, (Json{{"repoExists", true}, {"managed", true}}));
  EXPECT_EQ(store::GetSecret("parola", kManaged), *escrow);
  EXPECT_EQ(ServiceState(agent, kManaged)["ready"], true);
}

TEST_F(AgentServicesTest, ManagedSetupFailingBeforeCreationDropsTheEscrow) {
  Agent& agent = SignIn("Ofis PC");
  ASSERT_TRUE(Call(agent, "/setup", {{"id", kManaged}}).ok());
  // A PUT under the service's prefix fails, so Init never makes the repository, Exists finds
  // nothing and the escrow is cleared again.
  Fault f = Fault::Answer("PUT", 416, "", -1);
  f.target_has = "hizmet-8/";
  proxy_->Add(f);
  ASSERT_TRUE(Call(agent, "/setup-managed", {{"id", kManaged}}).failed());
  proxy_->Clear();
  EXPECT_EQ(RepoExists(agent, kManaged).value_or(true), false);
  EXPECT_FALSE(Escrow(kManaged).has_value());
  Json history = Panel()["escrow_history"];
  // Two escrow changes: the set made by SetupManaged and the clearing, recorded with mode own.
  ASSERT_EQ(history.size(), 2u) << history.dump();
  EXPECT_EQ(history[1]["mode"], "own");
  EXPECT_EQ(ServiceState(agent, kManaged)["ready"], false);
}

// Folders, schedule and realtime routes on a freshly attached service, whose defaults are an
// hourly schedule with realtime on.
TEST_F(AgentServicesTest, SettingsRoutesStoreWhatTheyAreGivenOrRefuse) {
  Agent& agent = SignIn("Ofis PC");
  ASSERT_TRUE(Call(agent, "/setup", {{"id", kOwn}}).ok());
  Json svc = ServiceState(agent, kOwn);
  EXPECT_EQ(svc["schedule"]["mode"], "hourly");
  EXPECT_EQ(svc["realtime"], true);

  const std::string dir = tmp_.path() + "/Belgeler";
  fs::create_directories(dir);
  fs::create_directories(tmp_.path() + "/belgeler");
  // Given: the folder; the same folder with spaces and a trailing slash; a sibling differing only
  // in case; a path through .. back to the folder; a number; and a blank. Only the two distinct
  // folders survive, sorted byte-wise, so "Belgeler" comes first.
  ASSERT_TRUE(Call(agent, "/folders",
                   {{"id", kOwn},
                    {"folders", Json::array({dir, "  " + dir + "/ ", tmp_.path() + "/belgeler",
                                             dir + "/../Belgeler", 5, ""})}})
                  .ok());
  // Letter case tells folders apart here.
  EXPECT_EQ(ServiceState(agent, kOwn)["folders"], Json::array({dir, tmp_.path() + "/belgeler"}));
  // A missing folder and a relative path are each refused by name, and the earlier list stays
  // stored.
  for (const std::string bad : {tmp_.path() + "/yok", std::string("goreli/klasor")}) {
    auto refused = Call(agent, "/folders", {{"id", kOwn}, {"folders", Json::array({dir, bad})}});
    ASSERT_TRUE(refused.failed()) << bad;
    EXPECT_EQ(refused.error().text(), "Klasör bulunamadı: " + bad);
  }
  EXPECT_EQ(ServiceState(agent, kOwn)["folders"].size(), 2u);

  // Out-of-range values are clamped: hour 30 to 23, minute -5 to 0, weekday 9 to 6.
  ASSERT_TRUE(Call(agent, "/schedule",
                   {{"id", kOwn}, {"mode", "weekly"}, {"hour", 30}, {"minute", -5}, {"weekday", 9}})
                  .ok());
  EXPECT_EQ(ServiceState(agent, kOwn)["schedule"],
            (Json{{"mode", "weekly"}, {"hour", 23}, {"minute", 0}, {"weekday", 6}}));
  // Mode names are compared exactly, so "Daily" is refused.
  auto bad_mode = Call(agent, "/schedule", {{"id", kOwn}, {"mode", "Daily"}});
  ASSERT_TRUE(bad_mode.failed());
  EXPECT_EQ(bad_mode.error().text(), "geçersiz zamanlama");

  ASSERT_TRUE(Call(agent, "/realtime", {{"id", kOwn}, {"on", false}}).ok());
  EXPECT_EQ(ServiceState(agent, kOwn)["realtime"], false);

  // Attaching again keeps the first snapshot identity.
  ASSERT_TRUE(agent.st().Update([](store::Config& c) { c.device_name = "Yeni Ad"; }).ok());
  // A renamed device attaching again keeps the host it was given first.
  ASSERT_TRUE(Call(agent, "/setup", {{"id", kOwn}}).ok());
  EXPECT_EQ(ServiceState(agent, kOwn)["host"], svc["host"]);

  // An unknown service fails at the panel and leaves no entry.
  auto unknown = Call(agent, "/setup", {{"id", 99}});
  ASSERT_TRUE(unknown.failed());
  EXPECT_TRUE(ServiceState(agent, 99).is_null());
}

// The opening path: a fresh agent on the same settings opens and caches the repository, and
// Preflight absorbs a key rotation. DropRepoOnAuthError drops the repository only on access
// errors, and a wrong or missing stored password turns the service unready.
TEST_F(AgentServicesTest, OpeningPathChecksTheStorageAndOpensWithTheStoredPassword) {
  Agent& first = SignIn("Ofis PC");
  ASSERT_TRUE(Call(first, "/setup", {{"id", kOwn}}).ok());
  const std::string password = "ayşenin gizli deposu";
  ASSERT_TRUE(
      Call(first, "/password", {{"id", kOwn}, {"password", password}, {"create", true}}).ok());
  // An agent started afresh on the same settings opens what is there.
  Device& d = devices_.back();
  // Replacing the agent keeps the store, so the new agent starts with no open repository.
  d.agent = std::make_unique<Agent>(d.st.get(), "1.2.1", nullptr);
  Agent& agent = *d.agent;
  const Context ctx = Context::Background();
  EXPECT_TRUE(agent.Preflight(ctx, kOwn).ok());
  auto opened = agent.Repo(ctx, kOwn);
  ASSERT_TRUE(opened.ok()) << opened.error().text();
  // The same pointer twice shows the open repository is cached.
  EXPECT_EQ(agent.Repo(ctx, kOwn).value_or(nullptr), *opened);

  // Rotated keys: the check attaches again and goes on with the new pair.
  const std::string old_key = agent.st().Get().services.at(kOwn).access_key;
  // After the emulator rotates the keys, Preflight is expected to attach again and store a
  // different access key.
  ASSERT_EQ(emu_->Send("POST", "/_emulator/rotate", Json{{"service", kOwn}}.dump())->first, 200);
  Error checked = agent.Preflight(ctx, kOwn);
  EXPECT_TRUE(checked.ok()) << checked.text();
  EXPECT_NE(agent.st().Get().services.at(kOwn).access_key, old_key);
  // Attaching replaced the repository opened with the old keys.
  auto reopened = agent.Repo(ctx, kOwn);
  ASSERT_TRUE(reopened.ok()) << reopened.error().text();
  EXPECT_NE(*reopened, *opened);
  // An error that names no access refusal leaves the open repository in place.
  agent.DropRepoOnAuthError(kOwn, Error::New("depo açılamadı: disk dolu"));
  EXPECT_EQ(agent.Repo(ctx, kOwn).value_or(nullptr), *reopened);
  // The word AccessDenied in the text is enough to drop it, so the next Repo opens a new one.
  agent.DropRepoOnAuthError(kOwn, Error::New("GetObject: AccessDenied: Access Denied"));
  auto after_text = agent.Repo(ctx, kOwn);
  ASSERT_TRUE(after_text.ok()) << after_text.error().text();
  EXPECT_NE(*after_text, *reopened);
  // A refusal known by identity whose words name none of the codes (a bad
  // signature) drops it too.
  agent.DropRepoOnAuthError(
      kOwn, Error::New(tavro::blob::kAccessDenied, "PutObject \"x\": SignatureDoesNotMatch")
                .Wrap("yedek alınamadı"));
  EXPECT_NE(agent.Repo(ctx, kOwn).value_or(nullptr), *after_text);

  // A stored password that no longer opens the repository.
  agent.DropRepoOnAuthError(kOwn, Error::New("Forbidden"));
  // After the drop above, the next Repo opens afresh with this stored password, which no longer
  // opens the repository.
  ASSERT_TRUE(store::SetSecret("parola", kOwn, "başka bir parola").ok());
  auto wrong = agent.Repo(ctx, kOwn);
  ASSERT_TRUE(wrong.failed());
  EXPECT_EQ(wrong.error().text(),
            "Şifreleme parolası başka bir cihazda değiştirildi. Yedeklemeye devam etmek için yeni "
            "parolayı girin.");
  EXPECT_EQ(ServiceState(agent, kOwn)["ready"], false);
  EXPECT_EQ(store::GetSecret("parola", kOwn), "başka bir parola");
  // Once the refusal has marked the service unready, Repo refuses before trying any password.
  auto not_ready = agent.Repo(ctx, kOwn);
  ASSERT_TRUE(not_ready.failed());
  EXPECT_EQ(not_ready.error().text(), "Bu hizmetin kurulumu tamamlanmamış.");

  // No password on this device at all.
  ASSERT_TRUE(agent.st().Update([](store::Config& c) { c.services[kOwn].ready = true; }).ok());
  // ready was set back by hand just above, so this case reaches the missing password instead of
  // the not-ready refusal.
  store::DelSecret("parola", kOwn);
  auto missing = agent.Repo(ctx, kOwn);
  ASSERT_TRUE(missing.failed());
  EXPECT_EQ(missing.error().text(),
            "Şifreleme parolası bu cihazda bulunamadı; lütfen yeniden girin.");
  EXPECT_EQ(ServiceState(agent, kOwn)["ready"], false);

  // An attached service whose space holds no repository.
  ASSERT_TRUE(Call(agent, "/setup", {{"id", kManaged}}).ok());
  // kManaged is attached but its space is empty, so Preflight names the missing repository.
  EXPECT_EQ(agent.Preflight(ctx, kManaged).text(),
            "Yedek deposu bulunamadı (alan boşaltılmış olabilir). Hizmeti Ayarlar'dan kaldırıp "
            "yeniden bağlayın.");
  // With the device marked revoked, Preflight refuses even the working service.
  ASSERT_TRUE(agent.st().Update([](store::Config& c) { c.revoked = true; }).ok());
  EXPECT_EQ(agent.Preflight(ctx, kOwn).text(),
            "Bu cihazın erişimi kapatılmış. Lütfen yeniden giriş yapın.");
}

// Preflight refuses a service suspended at the panel without marking the device revoked, and
// passes again once the service is active.
TEST_F(AgentServicesTest, ASuspendedServiceIsRefusedBeforeAnyWorkAndServedAgainWhenResumed) {
  Agent& agent = SignIn("Ofis PC");
  ASSERT_TRUE(Call(agent, "/setup", {{"id", kOwn}}).ok());
  ASSERT_TRUE(
      Call(agent, "/password", {{"id", kOwn}, {"password", "kendi parolam 42"}, {"create", true}})
          .ok());
  const Context ctx = Context::Background();
  ASSERT_TRUE(agent.Preflight(ctx, kOwn).ok());

  auto set_status = [&](const char* status) {
    Json change{{"id", kOwn}, {"status", status}};
    auto r = emu_->Send("POST", "/_emulator/service", change.dump());
    ASSERT_EQ(r.value_or({}).first, 200) << r.value_or({}).second;
  };
  set_status("suspended");
  EXPECT_EQ(agent.Preflight(ctx, kOwn).text(),
            "Bu hizmet askıya alınmış; yedekleme alanına erişilemiyor.");
  EXPECT_EQ(Json::parse(agent.StateJson())["revoked"], false);

  set_status("active");
  Error resumed = agent.Preflight(ctx, kOwn);
  EXPECT_TRUE(resumed.ok()) << resumed.text();
}

// Signing in again attaches the stored service again: the attach count for service 7 grows by one,
// and the stored access key is active at the emulator.
TEST_F(AgentServicesTest, SigningInAgainAttachesEveryServiceAgain) {
  Agent& agent = SignIn("Ofis PC");
  ASSERT_TRUE(Call(agent, "/setup", {{"id", kOwn}}).ok());
  auto attaches = [&] {
    int n = 0;
    const Json requests = Panel()["requests"];
    for (const Json& r : requests) n += r.dump().find("services/7/attach") != std::string::npos;
    return n;
  };
  const int before = attaches();
  ASSERT_TRUE(agent.Login(Context::Background(), "ayse@example.com", "gizli parola").ok());
  std::string key;
  // Polls up to 400 times at 25 ms, about 10 s, until the stored access key reads non-empty.
  for (int i = 0; i < 400 && key.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
    key = agent.st().Get().services.at(kOwn).access_key;
  }
  EXPECT_EQ(attaches(), before + 1);
  const Json keys = Json::parse(emu_->Send("GET", "/_emulator/keys")->second)["keys"];
  bool active = false;
  for (const Json& k : keys) active |= k["access_key"] == key && k["state"] == "active";
  EXPECT_TRUE(active) << key;
}

// A stale stored password is replaced by the escrowed one when the repository is opened; when the
// escrow holds the same failing password, the open is refused and the service becomes unready.
TEST_F(AgentServicesTest, AStoredPasswordThatNoLongerOpensIsReplacedByTheEscrowedOne) {
  Agent& agent = SignIn("Ofis PC");
  ASSERT_TRUE(Call(agent, "/setup", {{"id", kManaged}}).ok());
  ASSERT_TRUE(Call(agent, "/setup-managed", {{"id", kManaged}}).ok());
  const std::string escrowed = Escrow(kManaged).value_or("");
  const Context ctx = Context::Background();
  // Dropping the open repository makes the next Repo connect with the stored password.
  agent.DropRepoOnAuthError(kManaged, Error::New("AccessDenied"));
  ASSERT_TRUE(store::SetSecret("parola", kManaged, "eski bir parola").ok());
  auto opened = agent.Repo(ctx, kManaged);
  ASSERT_TRUE(opened.ok()) << opened.error().text();
  EXPECT_EQ(store::GetSecret("parola", kManaged), escrowed);
  EXPECT_EQ(ServiceState(agent, kManaged)["ready"], true);

  // When the escrow holds the very password that fails, nothing is retried.
  agent.DropRepoOnAuthError(kManaged, Error::New("AccessDenied"));
  // The emulator's escrow is set to the failing password, so falling back to it cannot help.
  ASSERT_EQ(emu_->Send("POST", "/_emulator/service",
                       Json{{"id", kManaged}, {"escrow", "eski bir parola"}}.dump())
                ->first,
            200);
  ASSERT_TRUE(store::SetSecret("parola", kManaged, "eski bir parola").ok());
  auto refused = agent.Repo(ctx, kManaged);
  ASSERT_TRUE(refused.failed());
  EXPECT_EQ(ServiceState(agent, kManaged)["ready"], false);
}

}  // namespace
// Password change: refusals before anything is touched, a refusal while a job runs, and two
// failure points each fully undone. Then own to managed and back, with the phone key file
// re-sealed to the same key, and a second device learning of the change.
TEST_F(AgentServicesTest, PasswordChangeKeepsPanelPhoneKeyAndRepositoryInStep) {
  Agent& agent = SignIn("Ofis PC");
  ASSERT_TRUE(Call(agent, "/setup", {{"id", kOwn}}).ok());
  const adapter::Target target = TargetOf(agent.st().Get().services.at(kOwn));
  const std::string phone_key(32, 'p');
  const std::string p1 = "ilk parola 2026";
  auto sealed = adapter::SealPhoneKey(phone_key, p1);
  ASSERT_TRUE(sealed.ok());
  ASSERT_TRUE(adapter::WritePhoneKey(Context::Background(), *sealed, target).ok());
  // No repository exists yet, but the phone key file opens with p1, so this creates the repository
  // with the phone's password.
  ASSERT_TRUE(Call(agent, "/password", {{"id", kOwn}, {"password", p1}, {"create", false}}).ok());
  auto key_file = [&] {
    auto f = adapter::ReadPhoneKey(Context::Background(), target);
    return f.ok() && f->has_value() ? **f : std::string();
  };
  auto history_size = [&] { return Panel()["escrow_history"].size(); };
  auto chpass = [&](const std::string& password, bool managed) {
    return Call(agent, "/chpass", {{"id", kOwn}, {"password", password}, {"managed", managed}});
  };

  // Refused before anything is touched.
  struct Refusal {
    int64_t id;
    std::string password;
    const char* want;
  } refusals[] = {
      {kOwn, "kısa-şifr", "Şifreleme parolası en az 10 karakter olmalı."},  // 11 bytes, 9 letters
      {kOwn, p1, "Yeni parola eskisiyle aynı."},
      {kManaged, "yeni parola 2026", "Bu hizmetin kurulumu tamamlanmamış."},
      {999, "yeni parola 2026", "Bu hizmetin kurulumu tamamlanmamış."},
  };
  // The escrow history must not grow during the refusals, which shows none of them reached the
  // panel.
  const size_t history = history_size();
  for (const auto& r : refusals) {
    auto out = Call(agent, "/chpass", {{"id", r.id}, {"password", r.password}, {"managed", true}});
    ASSERT_TRUE(out.failed()) << r.password;
    EXPECT_EQ(out.error().text(), r.want) << r.password;
  }
  EXPECT_EQ(history_size(), history);
  {
    // A running backup job of this service makes /chpass refuse.
    auto job = agent.StartJob("backup", kOwn, true);
    ASSERT_TRUE(job.ok());
    auto busy = chpass("yeni parola 2026", false);
    // The job is finished before the assertions, so a failing assertion cannot leave it running.
    agent.FinishJob(job->job, Error());
    ASSERT_TRUE(busy.failed());
    EXPECT_EQ(busy.error().text(),
              "Şu anda bir yedekleme ya da geri yükleme sürüyor; bitince tekrar deneyin.");
  }

  // Failures undo what was done: the panel forgets the escrow it was just
  // given, the key file comes back, the repository keeps the old password.
  struct Undo {
    const char* name;
    std::function<void()> arm;
  } undos[] = {
      {"the format blob's write fails",
       [&] {
         Fault f = Fault::Answer(
             "PUT", 403, "<Error><Code>QuotaExceeded</Code><Message>dolu</Message></Error>", -1);
         f.target_has = "tavro.repository";
         proxy_->Add(f);
       }},
      {"the panel refuses the escrow",
       [&] {
         Json fail{
             {"status", 500}, {"method", "POST"}, {"path", StrCat("services/", kOwn, "/key")}};
         ASSERT_EQ(emu_->Send("POST", "/_emulator/fail", fail.dump()).value_or({}).first, 200);
       }},
  };
  // Each failure point is armed and tried, then cleared from the proxy before the checks, so the
  // next case starts clean.
  for (const auto& u : undos) {
    u.arm();
    auto out = chpass("yeni parola 2026", true);
    proxy_->Clear();
    ASSERT_TRUE(out.failed()) << u.name;
    // The key file is back to its p1 seal, there is no escrow, the keyring holds p1 and the
    // service is still in own mode.
    EXPECT_EQ(key_file(), *sealed) << u.name;
    EXPECT_FALSE(Escrow(kOwn).has_value()) << u.name;
    EXPECT_EQ(store::GetSecret("parola", kOwn), p1) << u.name;
    EXPECT_EQ(ServiceState(agent, kOwn)["managed"], false) << u.name;
  }
  // A second device connects with p1 before the change, so it holds an open repository with the
  // old password.
  Agent& other = SignIn("Ev");
  ASSERT_TRUE(Call(other, "/setup", {{"id", kOwn}}).ok());
  auto connected = Call(other, "/password", {{"id", kOwn}, {"password", p1}, {"create", false}});
  ASSERT_TRUE(connected.ok()) << connected.error().text();

  // Own to managed: the panel holds the new password, the key file opens
  // with it to the same key.
  const std::string p2 = "ikinci parola 2026";
  auto to_managed = chpass(p2, true);
  ASSERT_TRUE(to_managed.ok()) << to_managed.error().text();
  EXPECT_EQ(Escrow(kOwn), p2);
  EXPECT_EQ(store::GetSecret("parola", kOwn), p2);
  EXPECT_EQ(ServiceState(agent, kOwn)["managed"], true);
  // The re-sealed file opens with p2 to the same 32-byte key.
  EXPECT_EQ(adapter::OpenPhoneKey(key_file(), p2).value_or(""), phone_key);
  // The kept copy of the previous key file is gone once the change completes.
  EXPECT_FALSE(fs::exists(fs::path(agent.paths().config_dir) / "telefon-anahtari-7.onceki"));

  // Managed to own: the panel is told to forget.
  const std::string p3 = "üçüncü parola 2026";
  ASSERT_TRUE(chpass(p3, false).ok());
  EXPECT_FALSE(Escrow(kOwn).has_value());
  EXPECT_EQ(Panel()["escrow_history"].back()["mode"], "own");
  EXPECT_EQ(ServiceState(agent, kOwn)["managed"], false);
  EXPECT_EQ(adapter::OpenPhoneKey(key_file(), p3).value_or(""), phone_key);

  // The other device still holds an older password (the devices of this
  // test share one keyring, so it is put back by hand) and learns of the
  // change at its next opening.
  ASSERT_TRUE(store::SetSecret("parola", kOwn, p2).ok());
  // Dropping the second device's repository makes it open again with its stale password, which now
  // fails.
  other.DropRepoOnAuthError(kOwn, Error::New(tavro::blob::kAccessDenied));
  auto elsewhere = other.Repo(Context::Background(), kOwn);
  ASSERT_TRUE(elsewhere.failed());
  EXPECT_EQ(elsewhere.error().text(),
            "Şifreleme parolası başka bir cihazda değiştirildi. Yedeklemeye devam etmek için yeni "
            "parolayı girin.");
  EXPECT_EQ(ServiceState(other, kOwn)["ready"], false);
  ASSERT_TRUE(Call(other, "/password", {{"id", kOwn}, {"password", p3}, {"create", false}}).ok());
  EXPECT_EQ(ServiceState(other, kOwn)["ready"], true);
}

// RecoverPhoneKeys checks a key file kept beside the settings against the repository. When the
// repository still takes the old password, the old file is written back; when it already takes the
// new one, the new file stays. Either way, the kept file is removed.
TEST_F(AgentServicesTest, AKeyFileLeftOutOfStepByAnInterruptedChangeIsPutBack) {
  Agent& agent = SignIn("Ofis PC");
  ASSERT_TRUE(Call(agent, "/setup", {{"id", kOwn}}).ok());
  const adapter::Target target = TargetOf(agent.st().Get().services.at(kOwn));
  const std::string p1 = "ilk parola 2026", p2 = "ikinci parola 2026";
  auto before = adapter::SealPhoneKey(std::string(32, 'p'), p1);
  auto after = adapter::SealPhoneKey(std::string(32, 'p'), p2);
  ASSERT_TRUE(before.ok() && after.ok());
  ASSERT_TRUE(adapter::WritePhoneKey(Context::Background(), *before, target).ok());
  ASSERT_TRUE(Call(agent, "/password", {{"id", kOwn}, {"password", p1}, {"create", false}}).ok());
  // The file name holds the service id, giving "telefon-anahtari-7.onceki" for this service.
  const std::string kept =
      (fs::path(agent.paths().config_dir) / StrCat("telefon-anahtari-", kOwn, ".onceki")).string();
  auto in_bucket = [&] {
    auto f = adapter::ReadPhoneKey(Context::Background(), target);
    return f.ok() && f->has_value() ? **f : std::string();
  };

  // Ended after the key file was re-sealed, before the repository changed.
  ASSERT_TRUE(platform::WriteFileAtomic(kept, *before).ok());
  ASSERT_TRUE(adapter::WritePhoneKey(Context::Background(), *after, target).ok());
  // The kept file holds the old seal while the bucket already has the new one, and the repository
  // still takes p1, so the old seal returns.
  agent.RecoverPhoneKeys(Context::Background());
  EXPECT_EQ(in_bucket(), *before);
  EXPECT_FALSE(fs::exists(kept));

  // Ended after the repository changed, before the password was stored:
  // the re-sealed file matches the repository and stays.
  ASSERT_TRUE(platform::WriteFileAtomic(kept, *before).ok());
  ASSERT_TRUE(adapter::WritePhoneKey(Context::Background(), *after, target).ok());
  auto repo = agent.Repo(Context::Background(), kOwn);
  ASSERT_TRUE(repo.ok());
  // Changing the repository to p2 makes the re-sealed file the matching one.
  ASSERT_TRUE((*repo)->ChangePassword(Context::Background(), p2).ok());
  agent.RecoverPhoneKeys(Context::Background());
  EXPECT_EQ(in_bucket(), *after);
  EXPECT_FALSE(fs::exists(kept));
}

TEST_F(AgentServicesTest, RecoveryKitNamesTheServiceAndItsPassword) {
  Agent& agent = SignIn("Ofis PC");
  auto missing = Call(agent, "/kit", {{"id", kOwn}});
  ASSERT_TRUE(missing.failed());
  EXPECT_EQ(missing.error().text(), "Bu hizmetin şifreleme parolası bu cihazda yok.");

  ASSERT_TRUE(Call(agent, "/setup", {{"id", kOwn}}).ok());
  ASSERT_TRUE(
      Call(agent, "/password", {{"id", kOwn}, {"password", "kendi parolam 42"}, {"create", true}})
          .ok());
  ASSERT_TRUE(Call(agent, "/setup", {{"id", kManaged}}).ok());
  ASSERT_TRUE(Call(agent, "/setup-managed", {{"id", kManaged}}).ok());

  struct Case {
    int64_t id;
    std::vector<std::pair<int, std::string>> lines;  // index, exact text
  } cases[] = {
      {kOwn,
       {{0, "VELMORA YEDEKLEME — KURTARMA BİLGİLERİ"},
        {2, ""},
        {4, "(örneğin parola yöneticisi ya da çıktısı alınmış halde kasada). Velmora bu parolayı"},
        {5, "SAKLAMAZ; parola kaybolursa yedekleriniz açılamaz."},
        {7, StrCat("Hizmet           : Yedek 7 (, hizmet no ", kOwn, ")")},
        {8, "Şifreleme parolası: kendi parolam 42"},
        {12, "  2. Hizmeti seçin, \"Bu alanda yedek var\" adımında yukarıdaki parolayı girin."},
        {15, StrCat("Teknik bilgi: yedekler Tavro (https://docs.velmora.example/tavro) "
                    "biçimindedir. S3 adresi http://",
                    proxy_->endpoint(), ", kova ", server_->bucket(), ", önek hizmet-7/")},
        {16,
         "(S3 erişim anahtarını müşteri panelindeki Dosya Yedekleme sayfasından "
         "alabilirsiniz)."}}},
      {kManaged,
       {{5, "bir kopyasını saklar; bu belge ise Velmora'dan bağımsız, size ait kopyanızdır."},
        {8, "Şifreleme parolası: " + store::GetSecret("parola", kManaged)}}},
  };
  for (const auto& c : cases) {
    auto kit = Call(agent, "/kit", {{"id", c.id}});
    ASSERT_TRUE(kit.ok()) << kit.error().text();
    const std::string text = kit->get<std::string>();
    ASSERT_TRUE(text.ends_with("\r\n"));
    std::vector<std::string> lines;
    // Splits on CRLF; text after the last CRLF would be dropped, which the ends_with check above
    // rules out.
    for (size_t at = 0, end; (end = text.find("\r\n", at)) != std::string::npos; at = end + 2) {
      lines.push_back(text.substr(at, end - at));
    }
    // Each LF matched by a CRLF-split line shows that no line ends in a bare LF.
    EXPECT_EQ(static_cast<size_t>(std::count(text.begin(), text.end(), '\n')), lines.size())
        << "a line ends without CR";
    ASSERT_EQ(lines.size(), 17u) << text;
    for (const auto& [index, want] : c.lines) EXPECT_EQ(lines[index], want) << index;
    EXPECT_TRUE(
        std::regex_match(lines[1], std::regex(R"(Oluşturulma: \d\d\.\d\d\.\d{4} \d\d:\d\d)")))
        << lines[1];
  }
}

// Runs in a session of its own: a locked keyring cannot be unlocked again
// without a prompt.
TEST(AgentServicesLockedKeyring, Driver) {
  // One session per test: each leaves its keyring locked.
  for (const char* filter :
       {"AgentLockedKeyringTest.Setup*", "AgentLockedKeyringTest.APassword*"}) {
    // Each filter runs in a session of its own, since the keyring the first test locks would stay
    // locked for the second.
    EXPECT_EQ(
        velmora::testing::RunSelfInSession({.filter = filter, .marker = kMarker, .keyring = true}),
        "");
  }
}

// Runs the fixture's tests with a way to lock the session keyring's login collection.
class AgentLockedKeyringTest : public AgentServicesTest {
 protected:
  // Calls Lock on the Secret Service over the session D-Bus for the login collection, with a 5000
  // ms timeout.
  static void LockKeyring() {
    GError* err = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
    ASSERT_NE(bus, nullptr) << err->message;
    const char* login[] = {"/org/freedesktop/secrets/collection/login"};
    GVariant* r =
        g_dbus_connection_call_sync(bus, "org.freedesktop.secrets", "/org/freedesktop/secrets",
                                    "org.freedesktop.Secret.Service", "Lock",
                                    g_variant_new("(@ao)", g_variant_new_objv(login, 1)), nullptr,
                                    G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &err);
    ASSERT_NE(r, nullptr) << err->message;
    // The reply and the bus connection are released here.
    g_variant_unref(r);
    g_object_unref(bus);
  }
};

// With the keyring locked, the token cannot be read: /setup of another service fails with
// kTokenUnreadable, yet the device is neither revoked nor logged out, nothing new is stored, and
// the repository already open keeps working.
TEST_F(AgentLockedKeyringTest, SetupEndsWithAClearErrorAndKeepsWhatIsThere) {
  Agent& agent = SignIn("Ofis PC");
  ASSERT_TRUE(Call(agent, "/setup", {{"id", kOwn}}).ok());
  ASSERT_TRUE(
      Call(agent, "/password", {{"id", kOwn}, {"password", "ilk parola 12345"}, {"create", true}})
          .ok());
  LockKeyring();

  // The token reads as missing: the panel refuses the request, which is not
  // the panel revoking this device.
  auto setup = Call(agent, "/setup", {{"id", kManaged}});
  ASSERT_TRUE(setup.failed());
  EXPECT_TRUE(setup.error().Is(kTokenUnreadable)) << setup.error().text();
  const Json state = Json::parse(agent.StateJson());
  EXPECT_EQ(state["revoked"], false);
  EXPECT_EQ(state["loggedIn"], true);
  EXPECT_EQ(agent.st().Get().services.count(kManaged), 0u);
  EXPECT_EQ(ServiceState(agent, kOwn)["ready"], true);
  // The open repository of the other service stays usable.
  auto repo = agent.Repo(Context::Background(), kOwn);
  EXPECT_TRUE(repo.ok()) << repo.error().text();
}

// The keyring locks partway through a password change: the repository takes the new password, but
// the keyring cannot store it, and the error tells the user so. Afterwards, the format opens only
// with the new password.
TEST_F(AgentLockedKeyringTest, APasswordChangedButNotStoredSaysSoAndTheRepositoryTakesTheNewOne) {
  Agent& agent = SignIn("Ofis PC");
  ASSERT_TRUE(Call(agent, "/setup", {{"id", kOwn}}).ok());
  ASSERT_TRUE(
      Call(agent, "/password", {{"id", kOwn}, {"password", "ilk parola 12345"}, {"create", true}})
          .ok());
  const adapter::Target target = TargetOf(agent.st().Get().services.at(kOwn));
  // The keyring locks while the repository takes the new password.
  proxy_->ResetCount();
  std::atomic<bool> armed{true};
  // ResetCount above makes this count see only the change's writes; once the blob configuration's
  // PUT is seen, the keyring is locked, and only once.
  on_request_ = [&] {
    // The format blob's write follows the blob configuration's.
    if (armed && proxy_->Count("PUT", "tavro.blobcfg") > 0) {
      armed = false;
      LockKeyring();
    }
  };
  const std::string p2 = "ikinci parola 12345";
  auto changed = Call(agent, "/chpass", {{"id", kOwn}, {"password", p2}, {"managed", false}});
  // The hook captures armed, which lives on this test's stack, by reference; clearing it keeps
  // later requests from touching it.
  on_request_ = nullptr;
  ASSERT_FALSE(armed.load()) << "the format blob was never written";
  ASSERT_TRUE(changed.failed());
  EXPECT_TRUE(changed.error().text().starts_with(
      "parola değişti ama bu cihaza kaydedilemedi; kurtarma bilgilerini hemen kaydedin ya da "
      "uygulamaya yeni parolayı girin: "))
      << changed.error().text();
  // The repository's format opens with the new password only.
  auto opens_with = [&](const std::string& password) -> Error {
    // A fresh storage connection and format manager open the repository directly, without the
    // agent or its keyring.
    ASSIGN_OR_RETURN(auto storage, adapter::Storage(Context::Background(), target, false));
    auto format = tavro::format::Manager::NewManager(Context::Background(), storage, "",
                                                     std::chrono::nanoseconds(0), password);
    storage->Close(Context::Background()).Ignore("test");
    return format.failed() ? format.error() : Error();
  };
  Error old_one = opens_with("ilk parola 12345");
  EXPECT_TRUE(adapter::IsBadPassword(old_one)) << old_one.text();
  Error new_one = opens_with(p2);
  EXPECT_TRUE(new_one.ok()) << new_one.text();
}

}  // namespace velmora::agent
