#include "panel/client.h"

#include <cctype>

#include "common/http_client.h"
#include "common/json.h"
#include "common/strings.h"
#include "panel/address.h"
#include "panel/decode.h"

namespace velmora::panel {

namespace {

constexpr std::string_view kApiRoot = "/api/app/v1/";

bool IsHttps(std::string_view base) {
  constexpr std::string_view kScheme = "https://";
  if (base.size() < kScheme.size()) return false;
  for (size_t i = 0; i < kScheme.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(base[i])) != kScheme[i]) return false;
  }
  return true;
}

struct CallInput {
  const std::string& base;
  const std::string& token;
  const std::string& version;
  std::chrono::milliseconds timeout;
};

// Sends one request and reads the envelope. On success returns the whole
// reply document; the operations read their own keys from its top level.
// When `raw` is given it receives the reply body as it arrived.
Result<Json> CallJson(const Context& ctx, const CallInput& in, std::string_view method,
                      std::string_view path, const std::string* request_json,
                      std::string* raw = nullptr) {
  RETURN_IF_ERROR(CheckPanelAddress(in.base));

  http::Request request;
  request.method = std::string(method);
  request.url = StrCat(in.base, kApiRoot, path);
  request.timeout = in.timeout;
  request.max_body = Client::kMaxReplyBytes;
  // A failure while reading the body is not reported on its own: the bytes
  // read so far decide.
  request.partial_ok = true;
  request.headers.emplace_back("Accept", "application/json");
  request.headers.emplace_back("User-Agent", StrCat("VelmoraYedekleme/", in.version));
  gather::Bytes body;
  if (request_json) {
    request.headers.emplace_back("Content-Type", "application/json");
    body = gather::Bytes::FromView(*request_json);
    request.body = &body;
  }
  if (!in.token.empty()) request.headers.emplace_back("Authorization", StrCat("Bearer ", in.token));

  // Plain http is only ever loopback (checked above); keep it off any proxy,
  // which would see the session token in clear.
  http::Client transport(IsHttps(in.base) ? http::Options() : http::Options::Direct());
  Result<http::Reply> sent = transport.Do(ctx, request);
  // A panel that does not answer in time is as unreachable as one that
  // refuses the connection; the context's own error stays in the chain.
  if (sent.failed()) return sent.error().Wrap(kPanelUnreachable, kPanelUnreachable.text);
  const http::Reply& reply = *sent;

  Result<Json> doc = ParseJson(reply.body);
  Result<Envelope> env = doc.ok() ? DecodeEnvelope(*doc) : Result<Envelope>(doc.error());
  if (env.failed()) {
    if (reply.status == 429) return RateLimitedError().ToError();
    return Error::New(kUnexpectedReply,
                      StrCat(kUnexpectedReply.text, " (HTTP ", reply.status, ")"));
  }
  if (env->ok) {
    if (raw) *raw = reply.body;
    return std::move(*doc);
  }
  if (reply.status == 401 && env->code == "unauthorized") return ErrSessionInvalid();
  std::string msg = env->error;
  // A refusal without a text would reach the user as an empty message.
  if (msg.empty()) msg = StrCat("panel isteği reddetti (HTTP ", reply.status, ")");
  return APIError{static_cast<int>(reply.status), env->code, std::move(msg)}.ToError();
}

std::string Body(const Json& j) { return DumpJson(j); }

}  // namespace

Client::Client(std::string_view base, std::string token, std::string version)
    : base_(TrimBase(base)), token_(std::move(token)), version_(std::move(version)) {}

Result<std::string> Client::Call(const Context& ctx, std::string_view method, std::string_view path,
                                 const std::string* request_json) const {
  // The body is handed back as it came: re-encoding a deeply nested reply
  // would recurse as deep as the nesting.
  std::string raw;
  RETURN_IF_ERROR(
      CallJson(ctx, {base_, token_, version_, timeout_}, method, path, request_json, &raw));
  return raw;
}

Result<LoginResult> Client::Login(const Context& ctx, std::string_view email,
                                  std::string_view password, std::string_view device_name,
                                  std::string_view platform) const {
  Json req = Json::object();
  req["email"] = email;
  req["password"] = password;
  req["device_name"] = device_name;
  req["platform"] = platform;
  req["app_version"] = version_;
  std::string body = Body(req);
  ASSIGN_OR_RETURN(Json doc,
                   CallJson(ctx, {base_, token_, version_, timeout_}, "POST", "login", &body));
  return DecodeLoginResult(doc);
}

Result<LoginResult> Client::Login2FA(const Context& ctx, std::string_view challenge,
                                     std::string_view code) const {
  Json req = Json::object();
  req["challenge"] = challenge;
  req["code"] = code;
  std::string body = Body(req);
  ASSIGN_OR_RETURN(Json doc,
                   CallJson(ctx, {base_, token_, version_, timeout_}, "POST", "login/2fa", &body));
  return DecodeLoginResult(doc);
}

Error Client::Logout(const Context& ctx) const {
  std::string body = "{}";
  return CallJson(ctx, {base_, token_, version_, timeout_}, "POST", "logout", &body).error();
}

Result<std::vector<Service>> Client::Services(const Context& ctx) const {
  ASSIGN_OR_RETURN(Json doc,
                   CallJson(ctx, {base_, token_, version_, timeout_}, "GET", "services", nullptr));
  return DecodeServices(doc);
}

Result<EscrowedKey> Client::Key(const Context& ctx, int64_t service_id) const {
  ASSIGN_OR_RETURN(Json doc, CallJson(ctx, {base_, token_, version_, timeout_}, "GET",
                                      StrCat("services/", service_id, "/key"), nullptr));
  return DecodeEscrowedKey(doc);
}

Error Client::SetKey(const Context& ctx, int64_t service_id, std::string_view password) const {
  Json req = Json::object();
  if (password.empty()) {
    req["own"] = true;
  } else {
    req["password"] = password;
  }
  std::string body = Body(req);
  return CallJson(ctx, {base_, token_, version_, timeout_}, "POST",
                  StrCat("services/", service_id, "/key"), &body)
      .error();
}

Result<Attachment> Client::Attach(const Context& ctx, int64_t service_id) const {
  std::string body = "{}";
  ASSIGN_OR_RETURN(Json doc, CallJson(ctx, {base_, token_, version_, timeout_}, "POST",
                                      StrCat("services/", service_id, "/attach"), &body));
  return DecodeAttachment(doc);
}

Error Client::Detach(const Context& ctx, int64_t service_id) const {
  std::string body = "{}";
  return CallJson(ctx, {base_, token_, version_, timeout_}, "POST",
                  StrCat("services/", service_id, "/detach"), &body)
      .error();
}

Result<std::optional<Latest>> Client::Heartbeat(const Context& ctx,
                                                std::string_view platform) const {
  Json req = Json::object();
  req["app_version"] = version_;
  req["platform"] = platform;
  std::string body = Body(req);
  ASSIGN_OR_RETURN(Json doc,
                   CallJson(ctx, {base_, token_, version_, timeout_}, "POST", "heartbeat", &body));
  return DecodeLatest(doc);
}

}  // namespace velmora::panel
