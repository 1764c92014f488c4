/*
 * Performs one blocking HTTP exchange with a libcurl easy handle, clamping curl's time-out to the
 * context's deadline. Two callbacks share a stack Transfer: OnWrite collects the body up to
 * max_body, and OnProgress aborts once the context ends. Outcomes are sorted in order: an ended
 * context gives its own error, a failure with no status gives curl's message, and anything with a
 * status becomes a reply with the body read so far.
 */
#include "panel/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <mutex>

#include "common/strings.h"

namespace velmora::panel {

namespace {

// call_once keeps curl_global_init to a single run even when several threads call Perform at once.
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Transfer {
  const Context* ctx = nullptr;
  std::string body;
  size_t max_body = 0;
  bool overflowed = false;
};

size_t OnWrite(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  // room never underflows because the body is never let past max_body. With max_body 10, 8 bytes
  // held and a 5-byte chunk, 2 bytes are kept and returning 0 makes curl abort with a write error.
  size_t room = t->max_body - t->body.size();
  if (n > room) {
    t->body.append(data, room);
    t->overflowed = true;
    return 0;  // stops the transfer; what was read so far is kept
  }
  t->body.append(data, n);
  return n;
}

int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  // A nonzero return aborts the transfer; Perform then sees the ended context and returns its
  // error.
  return t->ctx->Done() ? 1 : 0;
}

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

Result<HttpReply> Perform(const Context& ctx, const HttpRequest& request) {
  RETURN_IF_ERROR(ctx.Err());
  GlobalInit();
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) return Error::New("HTTP istemcisi başlatılamadı");
  CURL* c = easy.get();

  std::unique_ptr<curl_slist, ListDeleter> headers;
  for (const std::string& h : request.headers) {
    curl_slist* next = curl_slist_append(headers.get(), h.c_str());
    if (!next) return Error::New("HTTP istemcisi başlatılamadı");
    // Appending to a non-empty list returns the same head, so the old pointer is released first;
    // resetting straight to it would free the list still in use.
    headers.release();
    headers.reset(next);
  }
  // An empty "Expect:" stops curl from waiting for "100 Continue".
  curl_slist* next = curl_slist_append(headers.get(), "Expect:");
  if (!next) return Error::New("HTTP istemcisi başlatılamadı");
  headers.release();
  headers.reset(next);

  auto timeout = request.timeout;
  if (ctx.HasDeadline()) {
    // Rounded up, so that curl never gives up before the context has ended
    // and the failure names the context's deadline.
    auto left =
        std::chrono::ceil<std::chrono::milliseconds>(ctx.Deadline() - Context::Clock::now());
    // Once the deadline has passed, left may be zero or negative, and curl treats 0 as no
    // time-out, so the floor keeps a 1 ms limit.
    timeout = std::min(timeout, std::max(left, std::chrono::milliseconds(1)));
  }

  Transfer transfer;
  transfer.ctx = &ctx;
  transfer.max_body = request.max_body;

  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnWrite);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &transfer);
  // Without this curl never calls OnProgress, and cancellation would wait for the time-out.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  // An empty proxy makes curl ignore the environment's proxy settings too.
  if (request.no_proxy) curl_easy_setopt(c, CURLOPT_PROXY, "");
  // POSTFIELDS keeps only the pointer, so the empty body must outlive the transfer.
  static const std::string kNoBody;
  const std::string& body = request.body ? *request.body : kNoBody;
  if (request.method == "GET" && !request.body) {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    if (request.method != "POST") {
      curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
  }

  char message[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, message);

  CURLcode rc = curl_easy_perform(c);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  // The context is checked first so a time-out caused by the clamped deadline is reported as the
  // context's error.
  if (rc != CURLE_OK && ctx.Done()) return ctx.Err();
  if (rc != CURLE_OK && status == 0) {
    return Error::New(message[0] ? std::string(message) : std::string(curl_easy_strerror(rc)));
  }
  // A status arrived: a failure while reading the body is not reported on
  // its own; the bytes read so far decide.
  HttpReply reply;
  reply.status = static_cast<int>(status);
  reply.body = std::move(transfer.body);
  return reply;
}

}  // namespace velmora::panel
