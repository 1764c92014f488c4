/*
 * Implements the window's side of the control API. Dial reads the agent's port and token from the
 * endpoint file, builds a Client and pings it. Client::Call POSTs a JSON body with the token
 * header to a route on the loopback address. It then sorts the reply into one of three results: a
 * transport or protocol failure wrapped in kAgentUnreachable, a route error taken from the
 * envelope's error field, or the envelope's data re-serialized as JSON text.
 */
#include "control/client.h"

#include <filesystem>
#include <limits>

#include "common/json.h"
#include "control/route.h"
#include "platform/files.h"

namespace velmora::control {

namespace {

// Each Call sets this as the timeout of its HTTP request: 1200 s, which is twenty minutes.
constexpr std::chrono::seconds kRequestLimit{1200};

}  // namespace

Client::Client(int port, std::string token)
    : base_url_("http://127.0.0.1:" + std::to_string(port)),
      token_(std::move(token)),
      // A proxy would see the token in clear; the agent is always local.
      http_(std::make_shared<http::Client>(http::Options::Direct())) {}

Result<std::string> Client::Call(const Context& ctx, const std::string& route,
                                 const std::string& request_json) const {
  // The body views either request_json or a literal; `request` holds only the address of `body`,
  // so `body` must stay alive until Do returns.
  gather::Bytes body = gather::Bytes::FromView(
      request_json.empty() ? std::string_view("{}") : std::string_view(request_json));
  http::Request request;
  request.method = "POST";
  request.url = base_url_ + route;
  request.headers = {{"X-Token", token_}, {"Content-Type", "application/json"}};
  request.body = &body;
  request.timeout = kRequestLimit;
  // The reply size is not capped.
  request.max_body = std::numeric_limits<size_t>::max();
  auto reply = http_->Do(ctx, request);
  if (reply.failed()) {
    // A cancel or deadline, from the caller's context or reported by the transport, is returned
    // unwrapped so callers can tell it apart from an agent that is down.
    if (ctx.Done() || reply.error().IsAny({&kDeadlineExceeded, &kCanceled})) return reply.error();
    return Error::WithCause(kAgentUnreachable, reply.error());
  }
  // The wire answers with the envelope only when a route ran; these two
  // say that none did.
  if (reply->status == 403) {
    // A refused token counts as unreachable, with kTokenRefused as the cause, so callers can test
    // for either kind.
    return Error::WithCause(kAgentUnreachable, Error::New(kTokenRefused).Wrap("yanıt okunamadı"));
  }
  if (reply->status == 404) {
    return Error::WithCause(
        kAgentUnreachable, Error::New(kRouteUnknown, std::string(kRouteUnknown.text) + ": " + route)
                               .Wrap("yanıt okunamadı"));
  }
  auto env = ParseJson(reply->body);
  if (env.failed() || !env->is_object()) {
    Error why = env.failed() ? env.error() : Error::New("yanıt bir JSON nesnesi değil");
    return Error::WithCause(kAgentUnreachable, why.Wrap("yanıt okunamadı"));
  }
  // Only a non-empty string counts as an error; an empty or non-string error field falls through
  // to the data.
  if (auto it = env->find("error");
      it != env->end() && it->is_string() && !it->get<std::string>().empty()) {
    return Error::New(it->get<std::string>());
  }
  auto data = env->find("data");
  // An envelope without data reads as the JSON text null.
  if (data == env->end()) return std::string("null");
  return DumpJson(*data);
}

Result<Client> Dial(const store::Dirs& dirs) {
  ASSIGN_OR_RETURN(std::string text,
                   platform::ReadFile((std::filesystem::path(dirs.data) / kEndpointFile).string()));
  ASSIGN_OR_RETURN(Json ep, ParseJson(text));
  if (!ep.is_object() || !ep.contains("port") || !ep["port"].is_number_integer() ||
      !ep.contains("token") || !ep["token"].is_string()) {
    return Error::New("ajan.json geçersiz");
  }
  Client client(ep["port"].get<int>(), ep["token"].get<std::string>());
  // The ping gets its own two-second limit, and cancel ends that context as soon as the ping
  // returns.
  auto [ctx, cancel] = Context::Background().WithTimeout(std::chrono::seconds(2));
  auto pong = client.Call(ctx, "/ping");
  cancel();
  if (pong.failed()) return pong.error();
  return client;
}

}  // namespace velmora::control
