// The panel client against the real emulator process over real HTTP.
#include "panel/client.h"

#include <gtest/gtest.h>

#include "common/json.h"
#include "common/sha256.h"
#include "common/strings.h"
#include "panel/address.h"
#include "platform/system_info.h"
#include "testing/emulator_process.h"
#include "testing/loopback_port.h"

namespace velmora::panel {
namespace {

using testing::EmulatorProcess;

// Emulator setup. The first account signs in with a password alone. The second needs a second
// factor: a one-time code, or a recovery code that works once. Services 101 and 102 belong to the
// first account and 201 to the second. No release is announced.
constexpr char kConfig[] = R"({
  "accounts": [
    {"email": "Ayse@Example.com", "password": "parola-1", "name": "Ayşe Yılmaz"},
    {"email": "can@example.com", "password": "parola-2", "name": "Can",
     "otp": "123456", "recovery": ["KURTARMA-1"]}
  ],
  "services": [
    {"id": 101, "owner": "ayse@example.com", "name": "Dosya Yedekleme", "size": "100 GB",
     "status": "active", "quota": 107374182400, "used": null, "since": "2026-01-05",
     "key_mode": "own", "endpoint": "http://127.0.0.1:9000", "region": "us-east-1",
     "bucket": "test", "prefix": "svc101/", "access_key": "AK101", "secret_key": "SK101"},
    {"id": 102, "owner": "ayse@example.com", "name": "Arşiv", "size": "1 TB",
     "status": "suspended", "quota": 1099511627776, "used": 5368709120, "since": "2025-03-01",
     "key_mode": "managed", "escrow": "emanet", "bucket": "arsiv"},
    {"id": 201, "owner": "can@example.com", "name": "Can'ın yedeği", "bucket": "can"}
  ],
  "latest": null
})";

class ClientTest : public ::testing::Test {
 protected:
  // Each test starts its own emulator process, so sessions, devices and the request log never
  // carry over from one test to the next.
  void SetUp() override {
    auto started = EmulatorProcess::Start(kConfig);
    ASSERT_TRUE(started.ok()) << started.error().text();
    emu_ = std::move(*started);
  }

  // Every client reports version 1.2.3, which the tests then expect in the User-Agent header and
  // in request bodies.
  Client Anonymous() const { return Client(emu_->BaseUrl(), "", "1.2.3"); }
  Client WithToken(const std::string& token) const {
    return Client(emu_->BaseUrl(), token, "1.2.3");
  }

  // Signs in as the customer without a second factor.
  std::string SignIn(const std::string& device = "masaustu") {
    // The email is given in lower case while the account is stored in mixed case, so sign-in must
    // match the two ignoring case.
    auto r = Anonymous().Login(ctx_, "ayse@example.com", "parola-1", device, "linux");
    EXPECT_TRUE(r.ok()) << r.error().text();
    return r.ok() ? r->token : "";
  }

  // Talks to the emulator's own control paths directly, not through the client under test, and
  // expects 200 with a JSON body. On failure it records the test failure and returns an empty Json
  // so the caller can go on.
  Json Hook(std::string_view method, std::string_view path, std::string_view body = "") {
    auto r = emu_->Send(method, path, body);
    EXPECT_TRUE(r.ok()) << r.error().text();
    if (!r.ok()) return Json();
    EXPECT_EQ(r->first, 200) << r->second;
    auto doc = ParseJson(r->second);
    EXPECT_TRUE(doc.ok());
    return doc.ok() ? *doc : Json();
  }

  Json State() { return Hook("GET", "/_emulator/state"); }
  // The newest entry in the emulator's request list, used to inspect what the client just sent.
  Json LastRequest() { return State()["requests"].back(); }

  // Makes the next request answer with `status` and the raw `body`.
  void NextReply(int status, const std::string& body) {
    // "count": 1 limits the injected reply to one request, so the call after it sees normal
    // behaviour again.
    Json req = {{"count", 1}, {"status", status}, {"body", body}};
    Hook("POST", "/_emulator/fail", DumpJson(req));
  }

  // A background context never ends, so only the client's own time-out limits these calls.
  Context ctx_ = Context::Background();
  std::unique_ptr<EmulatorProcess> emu_;
};

TEST_F(ClientTest, LoginWithoutSecondFactorCreatesOrReusesTheDevice) {
  auto first = Anonymous().Login(ctx_, "ayse@example.com", "parola-1", "masaustu", "linux");
  ASSERT_TRUE(first.ok()) << first.error().text();
  EXPECT_FALSE(first->need_2fa);
  EXPECT_EQ(first->user.name, "Ayşe Yılmaz");
  EXPECT_EQ(first->user.email, "Ayse@Example.com");
  EXPECT_EQ(first->device.name, "masaustu");
  EXPECT_GT(first->device.id, 0);
  EXPECT_GE(first->token.size(), 32u);

  Json sent = LastRequest();
  EXPECT_EQ(sent["path"], "/api/app/v1/login");
  EXPECT_EQ(sent["user_agent"], "VelmoraYedekleme/1.2.3");
  EXPECT_EQ(sent["content_type"], "application/json");
  // No Authorization header is expected, because Anonymous() holds an empty token.
  EXPECT_FALSE(sent["authorized"].get<bool>()) << "no token before sign-in";
  // The emulator logs the password as "***", so the test checks that the field was sent without
  // the log keeping its value.
  EXPECT_EQ(sent["body"], (Json{{"email", "ayse@example.com"},
                                {"password", "***"},
                                {"device_name", "masaustu"},
                                {"platform", "linux"},
                                {"app_version", "1.2.3"}}));

  // Same account under another letter case and same device name: the device is reused, but a fresh
  // token is issued.
  auto again = Anonymous().Login(ctx_, "AYSE@example.com", "parola-1", "masaustu", "linux");
  ASSERT_TRUE(again.ok()) << again.error().text();
  EXPECT_EQ(again->device.id, first->device.id);
  EXPECT_NE(again->token, first->token);
  // A different device name creates a second device.
  auto other = Anonymous().Login(ctx_, "ayse@example.com", "parola-1", "dizustu", "linux");
  ASSERT_TRUE(other.ok());
  EXPECT_NE(other->device.id, first->device.id);

  // The emulator holds the token we got, and the authenticated calls send it.
  Json state = State();
  bool found = false;
  // The emulator keeps only a SHA-256 hex of each session token, so the token is hashed before it
  // is looked up.
  for (const Json& s : state["sessions"]) found |= s["token_sha256"] == Sha256Hex(first->token);
  EXPECT_TRUE(found);
  ASSERT_TRUE(WithToken(first->token).Services(ctx_).ok());
  EXPECT_TRUE(LastRequest()["authorized"].get<bool>());
}

TEST_F(ClientTest, WrongPasswordIsThePanelsOwnError) {
  auto r = Anonymous().Login(ctx_, "ayse@example.com", "yanlis", "masaustu", "linux");
  ASSERT_TRUE(r.failed());
  EXPECT_EQ(r.error().text(), "E-posta adresi ya da parola hatalı.");
  // A 401 whose code is not "unauthorized" stays an APIError carrying the panel's own text; it
  // does not become kSessionInvalid.
  EXPECT_FALSE(r.error().Is(kSessionInvalid));
  // Wrapping the error does not hide the record, because AsAPIError searches the whole cause
  // chain.
  auto api = AsAPIError(r.error().Wrap("giriş"));
  ASSERT_TRUE(api.has_value());
  EXPECT_EQ(api->status, 401);
  EXPECT_EQ(api->code, "invalid_credentials");
  EXPECT_EQ(api->msg, "E-posta adresi ya da parola hatalı.");
}

TEST_F(ClientTest, SecondFactorWrongCodeKeepsTheChallenge) {
  auto first = Anonymous().Login(ctx_, "can@example.com", "parola-2", "masaustu", "linux");
  ASSERT_TRUE(first.ok()) << first.error().text();
  // For an account with a second factor, Login succeeds but returns only a challenge: no token and
  // no user.
  ASSERT_TRUE(first->need_2fa);
  EXPECT_TRUE(first->token.empty());
  EXPECT_TRUE(first->user.email.empty());
  ASSERT_FALSE(first->challenge.empty());

  // A wrong code fails without using up the challenge, so the right code still works afterwards.
  auto wrong = Anonymous().Login2FA(ctx_, first->challenge, "000000");
  ASSERT_TRUE(wrong.failed());
  auto api = AsAPIError(wrong.error());
  ASSERT_TRUE(api.has_value());
  EXPECT_EQ(api->code, "invalid_code");
  EXPECT_EQ(wrong.error().text(), "Doğrulama kodu hatalı.");

  auto right = Anonymous().Login2FA(ctx_, first->challenge, "123456");
  ASSERT_TRUE(right.ok()) << right.error().text();
  EXPECT_FALSE(right->need_2fa);
  EXPECT_EQ(right->user.email, "can@example.com");
  EXPECT_FALSE(right->token.empty());
  EXPECT_EQ(LastRequest()["body"], (Json{{"challenge", first->challenge}, {"code", "123456"}}));

  // A used challenge is gone.
  auto reuse = Anonymous().Login2FA(ctx_, first->challenge, "123456");
  ASSERT_TRUE(reuse.failed());
  EXPECT_EQ(AsAPIError(reuse.error())->code, "challenge_expired");
}

TEST_F(ClientTest, RecoveryCodeAnswersOnce) {
  // The same recovery code is tried on two fresh challenges. The first use signs in; the second is
  // refused.
  for (bool expect_ok : {true, false}) {
    auto login = Anonymous().Login(ctx_, "can@example.com", "parola-2", "masaustu", "linux");
    ASSERT_TRUE(login.ok() && login->need_2fa);
    auto r = Anonymous().Login2FA(ctx_, login->challenge, "KURTARMA-1");
    EXPECT_EQ(r.ok(), expect_ok) << (r.ok() ? "" : r.error().text());
  }
}

TEST_F(ClientTest, ExpiredChallengeIsReportedAsSuch) {
  auto login = Anonymous().Login(ctx_, "can@example.com", "parola-2", "masaustu", "linux");
  ASSERT_TRUE(login.ok() && login->need_2fa);
  // Moves the emulator's clock 301 seconds forward, far enough for the challenge to have expired,
  // without the test having to wait.
  Hook("POST", "/_emulator/clock", R"({"advance": 301})");
  auto r = Anonymous().Login2FA(ctx_, login->challenge, "123456");
  ASSERT_TRUE(r.failed());
  auto api = AsAPIError(r.error());
  ASSERT_TRUE(api.has_value());
  EXPECT_EQ(api->code, "challenge_expired");
  EXPECT_EQ(r.error().text(), "Doğrulama süresi doldu, lütfen yeniden giriş yapın.");
}

TEST_F(ClientTest, ServicesAttachEscrowAndDetach) {
  Client c = WithToken(SignIn());
  auto list = c.Services(ctx_);
  ASSERT_TRUE(list.ok()) << list.error().text();
  ASSERT_EQ(list->size(), 2u) << "only the signed-in customer's services";
  const Service& s = (*list)[0];
  EXPECT_EQ(s.id, 101);
  EXPECT_EQ(s.name, "Dosya Yedekleme");
  EXPECT_EQ(s.quota, 107374182400);
  // Service 101 has "used": null in the config, which reads back as an empty optional.
  EXPECT_FALSE(s.used.has_value());
  EXPECT_FALSE(s.attached);
  EXPECT_EQ(s.prefix, "svc101/");
  EXPECT_EQ(s.endpoint, "http://127.0.0.1:9000");
  EXPECT_EQ((*list)[1].used, std::optional<int64_t>(5368709120));
  EXPECT_EQ((*list)[1].status, "suspended");

  auto att = c.Attach(ctx_, 101);
  ASSERT_TRUE(att.ok()) << att.error().text();
  // A pair of this device's own, as the panel lists it; not the service's
  // configured one.
  Json issued = Hook("GET", "/_emulator/keys")["keys"].back();
  EXPECT_EQ(att->access_key, issued["access_key"]);
  EXPECT_EQ(att->secret_key, issued["secret_key"]);
  // The returned pair must differ from the configured access key of service 101.
  EXPECT_NE(att->access_key, "AK101");
  EXPECT_EQ(att->service.bucket, "test");
  EXPECT_TRUE(att->service.attached);
  EXPECT_TRUE((*c.Services(ctx_))[0].attached);

  // Service 102 is suspended, so attaching it is refused with 403.
  auto suspended = c.Attach(ctx_, 102);
  ASSERT_TRUE(suspended.failed());
  EXPECT_EQ(AsAPIError(suspended.error())->status, 403);

  for (int64_t unknown : {999, 201}) {  // 201 belongs to another customer
    auto r = c.Attach(ctx_, unknown);
    ASSERT_TRUE(r.failed());
    EXPECT_EQ(AsAPIError(r.error())->status, 404) << unknown;
    // An unknown id and another customer's id get the same 404 and the same message, so the two
    // cases cannot be told apart.
    EXPECT_EQ(r.error().text(), "Hizmet bulunamadı.");
  }

  auto key = c.Key(ctx_, 101);
  ASSERT_TRUE(key.ok()) << key.error().text();
  EXPECT_EQ(key->mode, "own");
  EXPECT_EQ(key->password, "") << "null password reads as empty";

  // Escrowing a password switches the mode to managed, and the emulator logs the password field as
  // "***".
  ASSERT_TRUE(c.SetKey(ctx_, 101, "yeni-parola").ok());
  EXPECT_EQ(LastRequest()["body"], (Json{{"password", "***"}}));
  key = c.Key(ctx_, 101);
  ASSERT_TRUE(key.ok());
  EXPECT_EQ(key->mode, "managed");
  EXPECT_EQ(key->password, "yeni-parola");

  // An empty password sends {"own": true}; the mode returns to own and the escrowed password reads
  // back empty.
  ASSERT_TRUE(c.SetKey(ctx_, 101, "").ok());
  EXPECT_EQ(LastRequest()["body"], (Json{{"own", true}}));
  key = c.Key(ctx_, 101);
  ASSERT_TRUE(key.ok());
  EXPECT_EQ(key->mode, "own");
  EXPECT_EQ(key->password, "");

  // Detach clears the attached flag in the service list and removes the attachment from the
  // emulator's state.
  ASSERT_TRUE(c.Detach(ctx_, 101).ok());
  EXPECT_FALSE((*c.Services(ctx_))[0].attached);
  EXPECT_EQ(State()["attachments"].size(), 0u);
}

TEST_F(ClientTest, HeartbeatReturnsTheAnnouncedRelease) {
  Client c = WithToken(SignIn());
  // The config announces no release, so the first heartbeat returns an empty optional. The
  // heartbeat also records the device's platform.
  auto none = c.Heartbeat(ctx_, "linux-amd64");
  ASSERT_TRUE(none.ok()) << none.error().text();
  EXPECT_FALSE(none->has_value());
  EXPECT_EQ(LastRequest()["body"], (Json{{"app_version", "1.2.3"}, {"platform", "linux-amd64"}}));
  EXPECT_EQ(State()["devices"][0]["platform"], "linux-amd64");

  // Announces a release. Its version, size and signature must come back exactly as given.
  Hook("POST", "/_emulator/latest",
       R"({"latest": {"version": "1.3.0", "notes": "Yenilikler", "url": "https://x/y.exe",
                      "sha256": "ab", "size": 1234, "sig": "c2ln"}})");
  auto some = c.Heartbeat(ctx_, "linux-amd64");
  ASSERT_TRUE(some.ok()) << some.error().text();
  ASSERT_TRUE(some->has_value());
  EXPECT_EQ((*some)->version, "1.3.0");
  EXPECT_EQ((*some)->size, 1234);
  EXPECT_EQ((*some)->sig, "c2ln");
}

TEST_F(ClientTest, RevokedOrEndedSessionIsSessionInvalid) {
  std::string token = SignIn();
  Client c = WithToken(token);
  ASSERT_TRUE(c.Services(ctx_).ok());
  // Revokes the sessions of the named device. Only one sign-in used that device, so the count is
  // 1.
  Json revoked = Hook("POST", "/_emulator/revoke",
                      R"({"email": "ayse@example.com", "device_name": "masaustu"})");
  EXPECT_EQ(revoked["revoked"], 1);
  auto r = c.Services(ctx_);
  ASSERT_TRUE(r.failed());
  // A 401 with code "unauthorized" becomes kSessionInvalid, which is not an APIError and has its
  // own fixed text.
  EXPECT_TRUE(r.error().Is(kSessionInvalid));
  EXPECT_EQ(r.error().text(), "oturum geçersiz");
  EXPECT_FALSE(IsAPIError(r.error()));

  Client fresh = WithToken(SignIn());
  // After Logout the same token is rejected. A client with no token at all also gets
  // kSessionInvalid.
  ASSERT_TRUE(fresh.Logout(ctx_).ok());
  EXPECT_TRUE(fresh.Attach(ctx_, 101).error().Is(kSessionInvalid));
  EXPECT_TRUE(Anonymous().Services(ctx_).error().Is(kSessionInvalid));
}

// One injected reply together with the result Logout must give for it. An empty text means Logout
// succeeds.
struct InjectedCase {
  const char* name;
  int status;
  std::string body;
  // Expected outcome of a Logout call.
  bool api;          // an APIError
  int api_status;    // when api
  std::string code;  // when api
  std::string text;  // the error's whole text
};

TEST_F(ClientTest, RepliesThatAreNotPlainSuccess) {
  const std::string rate = "Çok fazla istek gönderildi, lütfen birkaç dakika sonra tekrar deneyin.";
  // A 429 without an envelope falls back to the built-in rate error; with an envelope it keeps the
  // panel's text and code. Non-JSON, empty, non-object or mistyped-ok bodies are unexpected
  // replies naming the status. A 401 with another code is a plain APIError. A refusal without text
  // gets a generated message. ok:true wins over a 503 status.
  const InjectedCase cases[] = {
      {"429 without JSON", 429, "Too Many Requests", true, 429, "rate", rate},
      {"429 with envelope", 429, R"({"ok":false,"error":"Yavaş olun.","code":"slow"})", true, 429,
       "slow", "Yavaş olun."},
      {"500 HTML", 500, "<html>hata</html>", false, 0, "",
       "panel beklenmeyen yanıt verdi (HTTP 500)"},
      {"empty 502", 502, "", false, 0, "", "panel beklenmeyen yanıt verdi (HTTP 502)"},
      {"JSON but not an object", 200, "[1,2]", false, 0, "",
       "panel beklenmeyen yanıt verdi (HTTP 200)"},
      {"ok of the wrong type", 200, R"({"ok":"yes"})", false, 0, "",
       "panel beklenmeyen yanıt verdi (HTTP 200)"},
      {"401 other code", 401, R"({"ok":false,"error":"Hesap kilitli.","code":"locked"})", true, 401,
       "locked", "Hesap kilitli."},
      {"refusal without text", 409, R"({"ok":false,"code":"conflict"})", true, 409, "conflict",
       "panel isteği reddetti (HTTP 409)"},
      {"ok regardless of status", 503, R"({"ok":true})", false, 0, "", ""},
  };
  Client c = WithToken(SignIn());
  for (const InjectedCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    NextReply(tc.status, tc.body);
    Error err = c.Logout(ctx_);
    EXPECT_EQ(err.text(), tc.text);
    // No case here is a 401 with code "unauthorized", so none may read as session-invalid.
    EXPECT_FALSE(err.Is(kSessionInvalid));
    auto api = AsAPIError(err);
    ASSERT_EQ(api.has_value(), tc.api);
    if (tc.api) {
      EXPECT_EQ(api->status, tc.api_status);
      EXPECT_EQ(api->code, tc.code);
    } else if (err.failed()) {
      EXPECT_TRUE(err.Is(kUnexpectedReply));
    }
  }
}

TEST_F(ClientTest, OkReplyWithWrongTypesIsAReadError) {
  Client c = WithToken(SignIn());
  // A string id in the second element fails with kBadReply, and the error text names the path
  // "services[1].id".
  NextReply(200, R"({"ok":true,"services":[{"id":101},{"id":"102"}]})");
  auto r = c.Services(ctx_);
  ASSERT_TRUE(r.failed());
  EXPECT_TRUE(r.error().Is(kBadReply));
  EXPECT_NE(r.error().text().find("services[1].id"), std::string::npos) << r.error().text();

  // A fractional "used" is also a wrong type, because the field is read as a whole number.
  NextReply(200, R"({"ok":true,"services":[{"id":101,"used":1.5}]})");
  EXPECT_TRUE(c.Services(ctx_).error().Is(kBadReply));

  // Missing keys are not an error: an ok envelope with no key fields gives an empty mode and
  // password.
  NextReply(200, R"({"ok":true})");
  auto key = c.Key(ctx_, 101);
  ASSERT_TRUE(key.ok());
  EXPECT_EQ(key->mode, "");
  EXPECT_EQ(key->password, "");

  // A null "services" reads as an empty list, and unknown keys such as "extra" are ignored.
  NextReply(200, R"({"ok":true,"services":null,"extra":{"x":[1]}})");
  auto empty = c.Services(ctx_);
  ASSERT_TRUE(empty.ok()) << empty.error().text();
  EXPECT_TRUE(empty->empty());
}

TEST_F(ClientTest, DeeplyNestedRepliesDoNotCrash) {
  Client c = WithToken(SignIn());
  // Builds nested empty arrays of the given depth; for example, nested(2) is "[[]]".
  auto nested = [](size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  // Nesting the JSON reader accepts: a wrong type, or handed back as it came.
  const std::string deep = nested(200);
  // At a nesting depth the reader still accepts, Services fails only on the type, and Call hands
  // the body back byte for byte.
  NextReply(200, R"({"ok":true,"services":)" + deep + "}");
  EXPECT_TRUE(c.Services(ctx_).error().Is(kBadReply));
  const std::string reply = R"({"ok":true,"x":)" + deep + "}";
  NextReply(200, reply);
  auto raw = c.Call(ctx_, "GET", "services", nullptr);
  ASSERT_TRUE(raw.ok()) << raw.error().text();
  EXPECT_TRUE(*raw == reply) << "the body comes back as it arrived";
  // Deeper than it reads: not the panel's envelope.
  NextReply(200, R"({"ok":true,"x":)" + nested(400'000) + "}");
  // Nesting too deep to parse is reported as an unexpected reply with status 200, rather than
  // crashing.
  EXPECT_EQ(c.Call(ctx_, "GET", "services", nullptr).error().text(),
            "panel beklenmeyen yanıt verdi (HTTP 200)");
}

// The overloads without a platform argument fill in PlatformName for Login and PlatformWithArch
// for Heartbeat.
TEST_F(ClientTest, GeneralCallAndThisMachinesPlatform) {
  auto login = Anonymous().Login(ctx_, "ayse@example.com", "parola-1", "masaustu");
  ASSERT_TRUE(login.ok()) << login.error().text();
  EXPECT_EQ(LastRequest()["body"]["platform"], platform::PlatformName());
  Client c = WithToken(login->token);
  ASSERT_TRUE(c.Heartbeat(ctx_).ok());
  EXPECT_EQ(LastRequest()["body"]["platform"], platform::PlatformWithArch());

  // Call returns the raw body, so the test parses it itself.
  auto raw = c.Call(ctx_, "GET", "services", nullptr);
  ASSERT_TRUE(raw.ok()) << raw.error().text();
  auto doc = ParseJson(*raw);
  ASSERT_TRUE(doc.ok());
  EXPECT_EQ((*doc)["services"].size(), 2u);
  // A body given to Call is sent as the JSON request body.
  const std::string body = R"({"own":true})";
  EXPECT_TRUE(c.Call(ctx_, "POST", "services/101/key", &body).ok());
  EXPECT_EQ(LastRequest()["body"], (Json{{"own", true}}));
}

TEST_F(ClientTest, ReplyOverFourMebibytesIsUnexpected) {
  Client c = WithToken(SignIn());
  // A valid envelope of exactly the limit is read whole.
  Hook("POST", "/_emulator/fail", R"({"mode":"oversize","bytes":4194304})");
  EXPECT_TRUE(c.Logout(ctx_).ok());
  // A new sign-in is needed because the successful Logout ended the previous session.
  c = WithToken(SignIn());
  // One byte over the limit: the body is cut, no longer parses, and the call reports an unexpected
  // reply rather than a transport failure.
  Hook("POST", "/_emulator/fail", R"({"mode":"oversize","bytes":4194305})");
  Error err = c.Logout(ctx_);
  EXPECT_EQ(err.text(), "panel beklenmeyen yanıt verdi (HTTP 200)");
}

TEST_F(ClientTest, ConnectionCutOrPanelGone) {
  Client c = WithToken(SignIn());
  Hook("POST", "/_emulator/fail", R"({"mode":"cut"})");
  // A connection cut partway through a reply is judged by the bytes already read, so it counts as
  // an unexpected reply, not as unreachable.
  EXPECT_EQ(c.Logout(ctx_).text(), "panel beklenmeyen yanıt verdi (HTTP 200)");

  emu_->Stop();
  // With the emulator stopped no reply arrives at all, so the error is kPanelUnreachable.
  Error err = c.Logout(ctx_);
  EXPECT_TRUE(err.Is(kPanelUnreachable));
  EXPECT_TRUE(StartsWith(err.text(), "panele ulaşılamadı (internet bağlantınızı kontrol edin): "))
      << err.text();
  // The text must be longer than the kind's text plus a two-character separator, so some transport
  // detail follows it.
  EXPECT_GT(err.text().size(), std::string_view(kPanelUnreachable.text).size() + 2);
}

TEST_F(ClientTest, EndedContextStopsTheCall) {
  auto [ctx, cancel] = ctx_.WithCancel();
  // The context is cancelled before the call. The call fails as kPanelUnreachable with kCanceled
  // in its chain, and no device is created.
  cancel();
  auto r = Anonymous().Login(ctx, "ayse@example.com", "parola-1", "masaustu", "linux");
  ASSERT_TRUE(r.failed());
  EXPECT_TRUE(r.error().Is(kCanceled));
  EXPECT_TRUE(r.error().Is(kPanelUnreachable));
  EXPECT_EQ(State()["devices"].size(), 0u);
}

TEST(PanelSilentTest, NoAnswerInTimeIsUnreachable) {
  // Its connections the kernel accepts and nobody answers.
  testing::LoopbackPort silent(true);
  ASSERT_NE(silent.port(), 0);
  constexpr std::string_view kPrefix = "panele ulaşılamadı (internet bağlantınızı kontrol edin): ";
  Context root = Context::Background();
  // A caller's deadline puts kDeadlineExceeded in the chain and its text right after the prefix.
  // The client's own time-out is checked only for the prefix and some detail after it.
  struct Case {
    const char* name;
    bool context_deadline;  // else the client's own time-out ends the call
    const ErrorKind* cause;
  } cases[] = {
      {"deadline of the caller", true, &kDeadlineExceeded},
      {"time-out of the client", false, nullptr},
  };
  for (const Case& c : cases) {
    Client client(silent.Url(), "belirtec", "1.2.3");
    Context ctx = root;
    // A no-op default, so the cancel() call after each attempt works whichever branch set up the
    // context.
    Context::CancelFunc cancel = [] {};
    if (c.context_deadline) {
      std::tie(ctx, cancel) = root.WithTimeout(std::chrono::milliseconds(200));
    } else {
      // Shortened from the 60-second default, so this case ends after about 200 ms.
      client.set_timeout_for_testing(std::chrono::milliseconds(200));
    }
    auto r = client.Login(ctx, "ayse@example.com", "parola-1", "masaustu", "linux");
    cancel();
    ASSERT_TRUE(r.failed()) << c.name;
    const Error& err = r.error();
    EXPECT_TRUE(err.Is(kPanelUnreachable)) << c.name << ": " << err.text();
    EXPECT_TRUE(StartsWith(err.text(), kPrefix)) << c.name << ": " << err.text();
    EXPECT_GT(err.text().size(), kPrefix.size()) << c.name;
    if (c.cause) {
      EXPECT_TRUE(err.Is(*c.cause)) << c.name;
      EXPECT_EQ(err.text(), StrCat(kPrefix, c.cause->text)) << c.name;
    }
  }
}

TEST_F(ClientTest, BaseAddressForms) {
  std::string port = std::to_string(emu_->port());
  // Trailing slashes collapse to exactly one before the API root.
  for (const std::string& base :
       {"http://127.0.0.1:" + port + "///", "http://localhost:" + port + "/"}) {
    Client c(base, "", "1.2.3");
    auto r = c.Login(ctx_, "ayse@example.com", "parola-1", "masaustu", "linux");
    ASSERT_TRUE(r.ok()) << base << ": " << r.error().text();
    EXPECT_EQ(LastRequest()["path"], "/api/app/v1/login");
  }
  // A non-loopback plain address fails before anything is sent.
  size_t before = State()["requests"].size();
  Client insecure("http://192.0.2.10:" + port, "secret-token", "1.2.3");
  Error err = insecure.Logout(ctx_);
  EXPECT_TRUE(err.Is(kInsecureAddress));
  EXPECT_EQ(err.text().find("secret-token"), std::string::npos);
  // An unchanged request count shows the address check ran before any connection was made.
  EXPECT_EQ(State()["requests"].size(), before);
}

TEST(PanelAddressTest, OnlyLoopbackMayBePlainHttp) {
  struct Case {
    const char* base;
    const ErrorKind* kind;  // null: accepted
  };
  // https is accepted for any host and any letter case. http is accepted only for loopback: 127.x
  // addresses, the short form, localhost in any case, and a bracketed ::1. Lookalike hosts,
  // user-info forms and other non-loopback hosts are insecure. Other schemes, a missing scheme,
  // empty text and slashes alone, which trim to empty, are bad addresses.
  const Case cases[] = {
      {"https://panel.velmora.example", nullptr},
      {"https://panel.velmora.example/", nullptr},
      {"HTTPS://10.0.0.1:8443", nullptr},
      {"http://127.0.0.1:8080", nullptr},
      {"http://127.255.0.9", nullptr},
      {"http://127.1", nullptr},  // 127.0.0.1 in short form
      {"http://localhost:1", nullptr},
      {"http://LocalHost", nullptr},
      {"http://[::1]:9000/", nullptr},
      {"http://panel.velmora.example", &kInsecureAddress},
      {"http://10.0.0.1", &kInsecureAddress},
      {"http://128.0.0.1", &kInsecureAddress},
      {"http://[::2]", &kInsecureAddress},
      {"http://localhost.evil.example", &kInsecureAddress},
      {"http://localhost@evil.example", &kInsecureAddress},
      {"http://127.0.0.1.evil.example", &kInsecureAddress},
      {"ftp://127.0.0.1", &kBadAddress},
      {"file:///etc/passwd", &kBadAddress},
      {"panel.velmora.example", &kBadAddress},
      {"", &kBadAddress},
      {"///", &kBadAddress},
  };
  for (const Case& c : cases) {
    Error err = CheckPanelAddress(c.base);
    if (c.kind == nullptr) {
      EXPECT_TRUE(err.ok()) << c.base << ": " << err.text();
    } else {
      EXPECT_TRUE(err.Is(*c.kind)) << c.base << ": " << err.text();
    }
  }
  // The rejected address carries a password in its user-info part, and the error text must not
  // contain it.
  EXPECT_EQ(CheckPanelAddress("http://user:pw@example.com").text().find("pw"), std::string::npos);
}

}  // namespace
}  // namespace velmora::panel
