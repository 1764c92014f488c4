#include "panel/client.h"

#include <cctype>

#include "common/json.h"
#include "common/strings.h"
#include "panel/address.h"
#include "panel/decode.h"
#include "panel/http.h"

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

  HttpRequest request;
  request.method = std::string(method);
  request.url = StrCat(in.base, kApiRoot, path);
  request.timeout = in.timeout;
  request.max_body = Client::kMaxReplyBytes;
  // Plain http is only ever loopback (checked above); keep it off any proxy.
  request.no_proxy = !IsHttps(in.base);
  request.headers.push_back("Accept: application/json");
  request.headers.push_back(StrCat("User-Agent: VelmoraYedekleme/", in.version));
  if (request_json) {
    request.headers.push_back("Content-Type: application/json");
    request.body = *request_json;
  }
  if (!in.token.empty()) request.headers.push_back(StrCat("Authorization: Bearer ", in.token));

  Result<HttpReply> sent = Perform(ctx, request);
  // A panel that does not answer in time is as unreachable as one that
  // refuses the connection; the context's own error stays in the chain.
  if (sent.failed()) return sent.error().Wrap(kPanelUnreachable, kPanelUnreachable.text);
  const HttpReply& reply = *sent;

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
  return APIError{reply.status, env->code, std::move(msg)}.ToError();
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
