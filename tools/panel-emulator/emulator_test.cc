// The emulator as a process: it refuses bad configurations clearly and
// survives bad requests with the panel's envelope.
#include <gtest/gtest.h>
#include <httplib.h>

#include <string>

#include "common/json.h"
#include "common/sha256.h"
#include "common/strings.h"
#include "testing/emulator_process.h"

namespace velmora::emulator {
namespace {

using testing::EmulatorProcess;

// Account a needs the code 111111 and has two recovery codes; b has none and owns service 7, whose
// owner is written with a capital to show owners match without regard to case.
constexpr char kConfig[] = R"({
  "accounts": [{"email": "a@example.com", "password": "pw", "name": "A",
                "otp": "111111", "recovery": ["R-1", "R-2"]},
               {"email": "b@example.com", "password": "pw2"}],
  "services": [{"id": 7, "owner": "B@example.com", "name": "Yedek", "quota": 10}]
})";

// Each case starts the emulator with a bad configuration and expects exit status 1 and a standard
// error naming the place of the problem.
TEST(EmulatorConfigTest, BadConfigurationsAreRefusedWithTheirPlace) {
  struct Case {
    const char* config;
    const char* expected;  // part of the message on standard error
  };
  const Case cases[] = {
      {"{", "not valid JSON"},
      {"[]", "must be a JSON object"},
      {R"({"acounts": []})", "unknown key \"acounts\""},
      {R"({"accounts": {}})", "accounts: must be a list"},
      {R"({"accounts": [{"password": "x"}]})", "accounts[0].email: missing"},
      {R"({"accounts": [{"email": 5, "password": "x"}]})", "accounts[0].email: must be a string"},
      {R"({"accounts": [{"email": "a@x", "password": "x"}, {"email": "A@X", "password": "y"}]})",
       "accounts[1].email: \"A@X\" appears twice"},
      {R"({"accounts": [{"email": "a@x", "password": "x", "recovery": ["r"]}]})",
       "accounts[0].recovery"},
      {R"({"accounts": [{"email": "a@x", "password": "x"}],
           "services": [{"id": 1, "owner": "b@x"}]})",
       "services[0].owner: no account has the e-mail \"b@x\""},
      {R"({"accounts": [{"email": "a@x", "password": "x"}],
           "services": [{"id": 1, "owner": "a@x", "quota": "10 GB"}]})",
       "services[0].quota: must be an integer"},
      {R"({"accounts": [{"email": "a@x", "password": "x"}],
           "services": [{"id": 1, "owner": "a@x", "key_mode": "shared"}]})",
       "services[0].key_mode"},
      {R"({"accounts": [{"email": "a@x", "password": "x"}],
           "services": [{"id": 1, "owner": "a@x"}, {"id": 1, "owner": "a@x"}]})",
       "services[1].id: 1 appears twice"},
      {R"({"latest": {"version": 2}})", "latest.version: must be a string"},
  };
  for (const Case& c : cases) {
    auto r = EmulatorProcess::RunExpectingFailure(c.config);
    // ok() means the process could be run; first is its exit status and second its standard error.
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(r->first, 1) << c.config;
    EXPECT_NE(r->second.find(c.expected), std::string::npos)
        << c.config << "\nstderr: " << r->second;
  }
}

class EmulatorTest : public ::testing::Test {
 protected:
  // A fresh emulator per test, so its clock, devices and keys never carry over.
  void SetUp() override {
    auto started = EmulatorProcess::Start(kConfig);
    ASSERT_TRUE(started.ok()) << started.error().text();
    emu_ = std::move(*started);
  }

  // (status, parsed body); the body must be the panel's JSON envelope.
  std::pair<int, Json> Send(std::string_view method, std::string_view path,
                            std::string_view body = "") {
    auto r = emu_->Send(method, path, body);
    EXPECT_TRUE(r.ok()) << r.error().text();
    if (!r.ok()) return {0, Json()};
    auto doc = ParseJson(r->second);
    EXPECT_TRUE(doc.ok() && doc->is_object()) << path << ": " << r->second;
    return {r->first, doc.ok() ? *doc : Json()};
  }

  std::unique_ptr<EmulatorProcess> emu_;
};

TEST_F(EmulatorTest, BadRequestsGetTheEnvelopeAndTheEmulatorLives) {
  struct Case {
    const char* method;
    const char* path;
    std::string body;
    int status;
    const char* code;
  };
  // Malformed, wrongly typed, deeply nested, oversized, unknown-route and wrong-method requests; a
  // right e-mail and password alone still get 422.
  const Case cases[] = {
      {"POST", "/api/app/v1/login", "{not json", 400, "bad_request"},
      {"POST", "/api/app/v1/login", "[1,2,3]", 400, "bad_request"},
      {"POST", "/api/app/v1/login", std::string(200000, '['), 400, "bad_request"},
      {"POST", "/api/app/v1/login", "{\"email\":\"\xff\xfe\",\"password\":\"pw\"}", 400,
       "bad_request"},
      {"POST", "/api/app/v1/login", R"({"email": 5, "password": "pw"})", 400, "bad_request"},
      {"POST", "/api/app/v1/login", R"({"email": "a@example.com", "password": ["pw"]})", 400,
       "bad_request"},
      {"POST", "/api/app/v1/login", R"({"email": "a@example.com"})", 422, "invalid_request"},
      {"POST", "/api/app/v1/login", R"({"email": "a@example.com", "password": "pw"})", 422,
       "invalid_request"},
      {"POST", "/api/app/v1/login",
       "{\"email\":" + std::string(300000, '[') + std::string(300000, ']') + "}", 400,
       "bad_request"},
      {"POST", "/api/app/v1/login", std::string(2 * 1024 * 1024, ' '), 413, "payload_too_large"},
      {"POST", "/api/app/v1/login/2fa", R"({"challenge": {}, "code": "1"})", 400, "bad_request"},
      {"POST", "/api/app/v1/login/2fa", R"({"challenge": "nope", "code": "1"})", 401,
       "challenge_expired"},
      {"GET", "/api/app/v1/login", "", 405, "method_not_allowed"},
      {"PUT", "/api/app/v1/services", "{}", 401, "unauthorized"},
      {"GET", "/api/app/v1/services/abc/key", "", 404, "not_found"},
      {"GET", "/api/app/v1/services/99999999999999999999999/key", "", 404, "not_found"},
      {"GET", "/api/app/v1/nothing", "", 404, "not_found"},
      {"GET", "/elsewhere", "", 404, "not_found"},
      {"POST", "/_emulator/fail", R"({"mode": "explode"})", 400, "bad_request"},
      {"POST", "/_emulator/fail", R"({"count": "3"})", 400, "bad_request"},
      {"POST", "/_emulator/clock", R"({"advance": -5})", 400, "bad_request"},
      {"POST", "/_emulator/revoke", R"({"device_id": 42})", 404, "not_found"},
      {"DELETE", "/_emulator/state", "", 405, "method_not_allowed"},
  };
  for (const Case& c : cases) {
    // Only the first 60 characters of a body go into the trace, keeping megabyte bodies out of
    // failure messages.
    SCOPED_TRACE(StrCat(c.method, " ", c.path, " ", c.body.substr(0, 60)));
    auto [status, body] = Send(c.method, c.path, c.body);
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(body["ok"], false);
    EXPECT_EQ(body["code"], c.code);
    EXPECT_FALSE(JsonString(body, "error").empty());
  }
  // A state reply after all the cases shows the process still serves and that no case created a
  // device.
  auto [status, state] = Send("GET", "/_emulator/state");
  EXPECT_EQ(status, 200);
  EXPECT_EQ(state["devices"].size(), 0u);
}

// 299 seconds is still inside a challenge's life and 300 is past it; a recovery code answers once,
// and a wrong code leaves the challenge usable.
TEST_F(EmulatorTest, ChallengeLivesFiveMinutesAndRecoveryCodesAnswerOnce) {
  auto login = [&] {
    auto [status, body] = Send("POST", "/api/app/v1/login",
                               R"({"email":"a@example.com","password":"pw","device_name":"pc"})");
    EXPECT_EQ(status, 200);
    EXPECT_EQ(body["need_2fa"], true);
    return JsonString(body, "challenge");
  };
  auto answer = [&](const std::string& challenge, const std::string& code) {
    Json req = {{"challenge", challenge}, {"code", code}};
    return Send("POST", "/api/app/v1/login/2fa", DumpJson(req));
  };
  std::string challenge = login();
  Send("POST", "/_emulator/clock", R"({"advance": 299})");
  EXPECT_EQ(answer(challenge, "111111").first, 200) << "still inside the five minutes";

  challenge = login();
  Send("POST", "/_emulator/clock", R"({"advance": 300})");
  EXPECT_EQ(answer(challenge, "111111").second["code"], "challenge_expired");

  challenge = login();
  EXPECT_EQ(answer(challenge, "R-1").first, 200);
  challenge = login();
  EXPECT_EQ(answer(challenge, "R-1").second["code"], "invalid_code");
  EXPECT_EQ(answer(challenge, " R-2 ").first, 200) << "the same challenge after a wrong code";

  // Three answers succeeded, so three sessions; both recovery codes are used, and every sign-in
  // used the device name "pc", which gives one device.
  auto [status, state] = Send("GET", "/_emulator/state");
  EXPECT_EQ(state["accounts"][0]["recovery_left"], 0);
  EXPECT_EQ(state["devices"].size(), 1u) << "one device per account and device name";
  EXPECT_EQ(state["devices"][0]["active_sessions"], 3);
}

// Account b has no name, so the sign-in reply carries an empty one.
TEST_F(EmulatorTest, ServicePatchAndInjectedFailures) {
  auto [s1, login] = Send("POST", "/api/app/v1/login",
                          R"({"email":"b@example.com","password":"pw2","device_name":"pc"})");
  ASSERT_EQ(s1, 200);
  EXPECT_EQ(login["user"]["name"], "");
  EXPECT_EQ(Send("POST", "/_emulator/service", R"({"id": 7, "status": "suspended"})").first, 200);
  auto [s2, state] = Send("GET", "/_emulator/state");
  EXPECT_EQ(state["services"][0]["status"], "suspended");

  // Injected failures apply to the API only, in order, and then stop.
  Send("POST", "/_emulator/fail", R"({"count": 2, "status": 429})");
  EXPECT_EQ(Send("GET", "/_emulator/state").first, 200);
  for (int i = 0; i < 2; ++i) {
    // Uses the process helper directly because these replies are not the JSON envelope that Send
    // expects.
    auto r = emu_->Send("GET", "/api/app/v1/services");
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->first, 429);
    EXPECT_TRUE(ParseJson(r->second).failed()) << "no JSON body: " << r->second;
  }
  // The queue is empty, so the unsigned call gets the usual 401.
  EXPECT_EQ(Send("GET", "/api/app/v1/services").first, 401);
}

// The test takes laptop as device 1 and desktop as device 2, in sign-in order.
TEST_F(EmulatorTest, KeyPairsPerDeviceFollowAttachRotationAndSuspension) {
  auto sign_in = [&](const char* device) {
    Json req = {{"email", "b@example.com"}, {"password", "pw2"}, {"device_name", device}};
    auto [status, body] = Send("POST", "/api/app/v1/login", DumpJson(req));
    EXPECT_EQ(status, 200);
    return "Bearer " + JsonString(body, "token");
  };
  const std::string laptop = sign_in("laptop"), desktop = sign_in("desktop");
  auto authed = [&](const std::string& token, const char* method, const std::string& path,
                    const std::string& body = "") {
    // The process helper sends no headers; signed-in calls need the token.
    httplib::Client c("127.0.0.1", emu_->port());
    httplib::Headers h = {{"Authorization", token}};
    auto r =
        std::string(method) == "GET" ? c.Get(path, h) : c.Post(path, h, body, "application/json");
    EXPECT_TRUE(r) << path;
    // Dereferences the parse result, so every reply here must be JSON.
    return r ? std::make_pair(r->status, *ParseJson(r->body)) : std::make_pair(0, Json());
  };
  auto keys_of = [&](int64_t device) {
    std::vector<Json> out;
    const Json listed = Send("GET", "/_emulator/keys").second;
    for (const Json& k : listed["keys"]) {
      if (k["device_id"] == device) out.push_back(k);
    }
    return out;
  };

  // Attaching twice from one device hands out the same pair; another device gets its own, and
  // device 1 has one key on record.
  auto [a1, first] = authed(laptop, "POST", "/api/app/v1/services/7/attach");
  ASSERT_EQ(a1, 200);
  auto [a2, again] = authed(laptop, "POST", "/api/app/v1/services/7/attach");
  auto [a3, other] = authed(desktop, "POST", "/api/app/v1/services/7/attach");
  EXPECT_EQ(first["access_key"], again["access_key"]) << "a valid pair is handed out again";
  EXPECT_NE(first["access_key"], other["access_key"]) << "each device has its own";
  ASSERT_EQ(keys_of(1).size(), 1u);
  EXPECT_EQ(keys_of(1)[0]["secret_key"], first["secret_key"]);
  EXPECT_EQ(keys_of(1)[0]["state"], "active");

  // Rotation revokes the active pair and adds a new active one, which the next attach returns.
  Send("POST", "/_emulator/rotate", R"({"service": 7})");
  ASSERT_EQ(keys_of(1).size(), 2u);
  EXPECT_EQ(keys_of(1)[0]["state"], "revoked");
  EXPECT_EQ(keys_of(1)[1]["state"], "active");
  auto [a4, rotated] = authed(laptop, "POST", "/api/app/v1/services/7/attach");
  EXPECT_EQ(rotated["access_key"], keys_of(1)[1]["access_key"]);

  // Detaching revokes device 2's latest key; suspending the service marks device 1's key suspended
  // before the service is made active again.
  authed(desktop, "POST", "/api/app/v1/services/7/detach");
  EXPECT_EQ(keys_of(2).back()["state"], "revoked");
  Send("POST", "/_emulator/service", R"({"id": 7, "status": "suspended"})");
  EXPECT_EQ(keys_of(1).back()["state"], "suspended");
  Send("POST", "/_emulator/service", R"({"id": 7, "status": "active"})");

  // A key escrow that takes effect while its reply is lost, after a stall;
  // other requests pass.
  Send("POST", "/_emulator/fail",
       R"({"method": "POST", "path": "/services/7/key", "mode": "cut", "apply": true,
           "stall_ms": 200})");
  // The hook matches only POST to the key path: it waits 200 ms, applies the escrow and cuts the
  // reply, while this services call passes.
  EXPECT_EQ(authed(laptop, "GET", "/api/app/v1/services").first, 200);
  httplib::Client c("127.0.0.1", emu_->port());
  auto cut = c.Post("/api/app/v1/services/7/key", {{"Authorization", laptop}},
                    R"({"password": "emanet"})", "application/json");
  EXPECT_FALSE(cut && cut->status == 200) << "the reply is cut";
  // A second escrow switches to own keys, and two heartbeats come from the desktop.
  authed(laptop, "POST", "/api/app/v1/services/7/key", R"({"own": true})");
  authed(desktop, "POST", "/api/app/v1/heartbeat", "{}");
  authed(desktop, "POST", "/api/app/v1/heartbeat", "{}");

  auto [s, state] = Send("GET", "/_emulator/state");
  // The cut request still took effect: the first entry is the managed escrow of device 1, with the
  // password's hash, then the own one.
  ASSERT_EQ(state["escrow_history"].size(), 2u);
  EXPECT_EQ(state["escrow_history"][0]["mode"], "managed");
  EXPECT_EQ(state["escrow_history"][0]["device_id"], 1);
  EXPECT_EQ(state["escrow_history"][0]["password_sha256"], Sha256Hex("emanet"));
  EXPECT_EQ(state["escrow_history"][1]["mode"], "own");
  EXPECT_EQ(state["devices"][1]["heartbeats"], 2);

  // Services come and go, and move.
  EXPECT_EQ(Send("POST", "/_emulator/service",
                 R"({"id": 8, "add": true, "owner": "b@example.com", "bucket": "yeni",
                     "prefix": "p/", "endpoint": "http://127.0.0.1:1"})")
                .first,
            200);
  // The added service 8 is listed after 7.
  auto [l1, listed] = authed(laptop, "GET", "/api/app/v1/services");
  ASSERT_EQ(listed["services"].size(), 2u);
  EXPECT_EQ(listed["services"][1]["bucket"], "yeni");
  // Deleting service 7 leaves one service and revokes every key of device 1.
  Send("POST", "/_emulator/service", R"({"id": 7, "delete": true})");
  EXPECT_EQ(authed(laptop, "GET", "/api/app/v1/services").second["services"].size(), 1u);
  for (const Json& k : keys_of(1)) EXPECT_EQ(k["state"], "revoked");
}

}  // namespace
}  // namespace velmora::emulator
