#include "control/client.h"

#include <curl/curl.h>

#include <filesystem>

#include "common/json.h"
#include "control/route.h"
#include "platform/files.h"

namespace velmora::control {

namespace {

constexpr long kRequestLimitSeconds = 1200;

size_t Collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

int Progress(void* ctx, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const Context*>(ctx)->Done() ? 1 : 0;
}

// One POST; returns the body, or the transport error.
Result<std::string> Post(const Context& ctx, const std::string& url, const std::string& token,
                         const std::string& body) {
  CURL* curl = curl_easy_init();
  if (!curl) return Error::New("curl başlatılamadı");
  std::string reply;
  std::string token_header = "X-Token: " + token;
  curl_slist* headers = curl_slist_append(nullptr, token_header.c_str());
  headers = curl_slist_append(headers, "Content-Type: application/json");
  headers = curl_slist_append(headers, "Expect:");
  long limit_ms = kRequestLimitSeconds * 1000;
  bool limited_by_ctx = false;
  if (ctx.HasDeadline()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(ctx.Deadline() -
                                                                      Context::Clock::now());
    if (left.count() < limit_ms) {
      limit_ms = std::max<long>(1, left.count());
      limited_by_ctx = true;
    }
  }
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_POST, 1L);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, limit_ms);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, Progress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &ctx);
  CURLcode rc = curl_easy_perform(curl);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  if (rc != CURLE_OK) {
    // curl's timer may fire a hair before the context notices its deadline.
    if (rc == CURLE_OPERATION_TIMEDOUT && limited_by_ctx) return Error::New(kDeadlineExceeded);
    if (rc == CURLE_ABORTED_BY_CALLBACK || ctx.Done()) {
      Error ended = ctx.Err();
      return ended.failed() ? ended : Error::New(curl_easy_strerror(rc));
    }
    return Error::New(curl_easy_strerror(rc));
  }
  return reply;
}

}  // namespace

Client::Client(int port, std::string token)
    : base_url_("http://127.0.0.1:" + std::to_string(port)), token_(std::move(token)) {}

Result<std::string> Client::Call(const Context& ctx, const std::string& route,
                                 const std::string& request_json) const {
  std::string body = request_json.empty() ? "{}" : request_json;
  auto reply = Post(ctx, base_url_ + route, token_, body);
  if (reply.failed()) {
    if (ctx.Done() || reply.error().IsAny({&kDeadlineExceeded, &kCanceled})) return reply.error();
    return Error::WithCause(kAgentUnreachable, reply.error());
  }
  auto env = ParseJson(*reply);
  if (env.failed() || !env->is_object()) {
    Error why = env.failed() ? env.error() : Error::New("yanıt bir JSON nesnesi değil");
    return Error::WithCause(kAgentUnreachable, why.Wrap("yanıt okunamadı"));
  }
  if (auto it = env->find("error");
      it != env->end() && it->is_string() && !it->get<std::string>().empty()) {
    return Error::New(it->get<std::string>());
  }
  auto data = env->find("data");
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
  auto [ctx, cancel] = Context::Background().WithTimeout(std::chrono::seconds(2));
  auto pong = client.Call(ctx, "/ping");
  cancel();
  if (pong.failed()) return pong.error();
  return client;
}

}  // namespace velmora::control
