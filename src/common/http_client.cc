/*
 * Runs one HTTP exchange per Client::Do call on a libcurl easy handle. Do takes an idle handle
 * from the mutex-guarded Pool, or makes one, then resets and configures it. The header, body,
 * read, seek and progress callbacks all get a stack Transfer that ties the handle, request, reply
 * and context together. After curl_easy_perform the handle goes back to the pool only if curl
 * reported success. Otherwise it is freed, and the failure becomes either the context's own error
 * or a TransportError with an ErrorKind chosen by KindOf.
 */
#include "common/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <mutex>

#include "common/strings.h"

namespace velmora::http {

namespace {

void GlobalInit() {
  // curl_global_init is not thread-safe itself; a function-local static is.
  static const CURLcode init = curl_global_init(CURL_GLOBAL_DEFAULT);
  (void)init;
}

// These deleters let unique_ptr own curl objects, so every early return in Do frees the handle,
// header list or parsed URL.
struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;

struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using List = std::unique_ptr<curl_slist, ListDeleter>;

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The host of `url`, lower-case and without a trailing dot; "" when the
// address does not parse (curl reports that itself).
std::string HostOf(const std::string& url) {
  // Parsed with curl's URL API. A failed allocation or parse gives "", which NeverResolves does
  // not match, so Do goes on and curl reports the bad URL itself.
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return "";
  char* host = nullptr;
  if (curl_url_get(u.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK) return "";
  std::string out = Lower(host);
  curl_free(host);
  // "Example.INVALID." becomes "example.invalid", so neither case nor a trailing dot gets past
  // NeverResolves.
  if (!out.empty() && out.back() == '.') out.pop_back();
  return out;
}

// Names under "invalid" are reserved never to resolve. They are refused
// here, before any resolver is asked, so no lookup leaves the machine.
bool NeverResolves(const std::string& host) {
  // Matches the bare name and any name under it, such as "depo.velmora.invalid". It does not match
  // "notinvalid", because the suffix checked includes the dot.
  return host == "invalid" || EndsWith(host, ".invalid");
}

// The identity of a transport failure.
const ErrorKind* KindOf(CURLcode rc, long os_errno) {
  // A failed connect is split by the OS error curl saw: ECONNREFUSED gives kConnectionRefused,
  // ETIMEDOUT gives kTimedOut, and anything else gives kUnreachable. Codes not listed return
  // nullptr, so the error has no identity and IsUnreachable is false for it.
  switch (rc) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return &kHostNotFound;
    case CURLE_COULDNT_CONNECT:
      if (os_errno == ECONNREFUSED) return &kConnectionRefused;
      if (os_errno == ETIMEDOUT) return &kTimedOut;
      return &kUnreachable;
    case CURLE_OPERATION_TIMEDOUT:
      return &kTimedOut;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
      return &kTlsFailure;
    default:
      return nullptr;
  }
}

Error TransportError(const Request& req, CURLcode rc, long os_errno, std::string_view detail) {
  std::string text = StrCat(req.method, " ", req.url, ": ", detail);
  const ErrorKind* kind = KindOf(rc, os_errno);
  return kind ? Error::New(*kind, std::move(text)) : Error::New(std::move(text));
}

// Per-call state passed to every callback as its user pointer. It lives on Do's stack, so it is
// valid only during curl_easy_perform. status_known and to_sink let OnBody choose the body's
// destination once per answer.
struct Transfer {
  CURL* curl = nullptr;
  const Request* req = nullptr;
  Reply* reply = nullptr;
  const Context* ctx = nullptr;
  std::unique_ptr<gather::BytesReader> reader;
  bool status_known = false;
  bool to_sink = false;
};

size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  if (StartsWith(line, "HTTP/")) {
    // A new answer (e.g. after "100 Continue"): forget earlier headers.
    t->reply->headers.clear();
    // Also drop the sink decision, so the final answer's status is looked up again on its first
    // body bytes.
    t->status_known = false;
    return size * n;
  }
  // Lines without a colon, such as the blank line that ends the headers, add nothing. Names are
  // lower-cased so that Reply::Header can compare them exactly.
  size_t colon = line.find(':');
  if (colon != std::string_view::npos) {
    t->reply->headers.emplace_back(Lower(line.substr(0, colon)),
                                   std::string(TrimSpace(line.substr(colon + 1))));
  }
  // Returning less than size * n would make curl abort the transfer.
  return size * n;
}

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  // Decided on the first body chunk, once the status code is known. Only a 2xx answer with a sink
  // set streams to the sink, so an error body stays readable in Reply::body.
  if (!t->status_known) {
    long code = 0;
    curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &code);
    t->to_sink = t->req->sink != nullptr && code >= 200 && code < 300;
    t->status_known = true;
  }
  // Counts every byte delivered, including those dropped past max_body. That is why the test sees
  // received == 2 MiB next to a 1000-byte body.
  t->reply->received += static_cast<int64_t>(len);
  if (t->to_sink) {
    t->req->sink->Write(data, len);
    return len;
  }
  std::string& body = t->reply->body;
  // Example: with max_body 1000, a body already 600 long and a chunk of 512, room is 400 and 400
  // bytes are kept. The std::min keeps the subtraction from wrapping below zero.
  size_t room = t->req->max_body - std::min(body.size(), t->req->max_body);
  body.append(data, std::min(len, room));
  if (len > room && t->req->partial_ok) return 0;  // ends the transfer; the rest is unread
  // Without partial_ok the whole chunk is acknowledged. curl then reads the body to its end, and
  // later chunks get room 0.
  return len;
}

size_t OnRead(char* buffer, size_t size, size_t n, void* user) {
  // Returns the number of bytes copied; curl takes 0 as the end of the request body.
  return static_cast<Transfer*>(user)->reader->Read(buffer, size * n);
}

// Lets curl rewind the body when it resends on a fresh connection.
int OnSeek(void* user, curl_off_t offset, int origin) {
  // Only absolute seeks are honoured; any other origin tells curl it cannot rewind.
  if (origin != SEEK_SET) return CURL_SEEKFUNC_CANTSEEK;
  static_cast<Transfer*>(user)->reader->Seek(offset);
  return CURL_SEEKFUNC_OK;
}

int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  // A nonzero return aborts the transfer with an error. Do then sees the ended context and returns
  // the context's own error.
  return static_cast<Transfer*>(user)->ctx->Done() ? 1 : 0;
}

}  // namespace

bool IsUnreachable(const Error& err) {
  // Covers all five identities that KindOf can give. A failure for which KindOf returned nullptr
  // does not count.
  return err.IsAny({&kHostNotFound, &kConnectionRefused, &kTimedOut, &kTlsFailure, &kUnreachable});
}

std::string Reply::Header(std::string_view name) const {
  // A linear scan that returns the first match. Names were stored lower-case, so `name` must be
  // lower-case too. A missing header and an empty value both give "".
  for (const auto& [n, v] : headers) {
    if (n == name) return v;
  }
  return "";
}

// mu guards both fields. idle holds handles from successful transfers, reused most recent first.
// connections sums CURLINFO_NUM_CONNECTS over every call.
struct Client::Pool {
  std::mutex mu;
  std::vector<Easy> idle;
  int64_t connections = 0;
};

Client::Client(Options options) : options_(std::move(options)), pool_(std::make_unique<Pool>()) {
  GlobalInit();
}

Client::~Client() = default;

int64_t Client::ConnectionsOpened() const {
  std::lock_guard<std::mutex> lock(pool_->mu);
  return pool_->connections;
}

Result<Reply> Client::Do(const Context& ctx, const Request& request) {
  Reply reply;
  RETURN_IF_ERROR(Do(ctx, request, &reply));
  return reply;
}

Error Client::Do(const Context& ctx, const Request& req, Reply* reply) {
  *reply = Reply();
  // An already ended context fails here, before any handle is taken, so no connection is opened.
  RETURN_IF_ERROR(ctx.Err());
  if (NeverResolves(HostOf(req.url))) {
    return TransportError(req, CURLE_COULDNT_RESOLVE_HOST, 0,
                          StrCat("Could not resolve host: ", HostOf(req.url)));
  }

  Easy easy;
  {
    std::lock_guard<std::mutex> lock(pool_->mu);
    // The handle is popped under the lock and then used without it, so each concurrent call has a
    // handle of its own.
    if (!pool_->idle.empty()) {
      easy = std::move(pool_->idle.back());
      pool_->idle.pop_back();
    }
  }
  if (!easy) easy.reset(curl_easy_init());
  if (!easy) return Error::New("cannot create an HTTP handle");
  CURL* c = easy.get();
  curl_easy_reset(c);  // keeps the handle's live connections

  // The context's deadline, rounded up so that curl never gives up before
  // the context has ended and the failure names the context's deadline.
  auto timeout = req.timeout;
  bool limited_by_ctx = false;
  // Example: a deadline 200 ms away with req.timeout of 5 min gives 200 ms and sets
  // limited_by_ctx; a req.timeout of 0 also takes the context's value. A deadline already past is
  // clamped to 1 ms, because 0 would set no limit below.
  if (ctx.HasDeadline()) {
    auto left =
        std::chrono::ceil<std::chrono::milliseconds>(ctx.Deadline() - Context::Clock::now());
    left = std::max(left, std::chrono::milliseconds(1));
    if (timeout.count() == 0 || left < timeout) {
      timeout = left;
      limited_by_ctx = true;
    }
  }

  Transfer t;
  t.curl = c;
  t.req = &req;
  t.reply = reply;
  t.ctx = &ctx;

  curl_easy_setopt(c, CURLOPT_URL, req.url.c_str());
  // Only http and https are allowed. Redirects are not followed, so a 3xx comes back as the reply.
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  // Stops curl from using signals, which it needs when handles run on several threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  // The transfer-info callback, and with it cancellation, runs only when progress is enabled.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(c, CURLOPT_BUFFERSIZE, 512L * 1024);
  curl_easy_setopt(c, CURLOPT_UPLOAD_BUFFERSIZE, 512L * 1024);
  // A zero timeout sets nothing, which leaves curl without a total limit.
  if (timeout.count() > 0)
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  if (options_.connect_timeout.count() > 0) {
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(options_.connect_timeout.count()));
  }
  if (options_.stall_timeout.count() > 0) {
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    // curl counts whole seconds: 1500 ms becomes 1 s, and anything under 1000 ms is raised to 1 s
    // instead of 0.
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME,
                     std::max(1L, static_cast<long>(options_.stall_timeout.count() / 1000)));
  }
  // An empty proxy name overrides any proxy from the environment.
  if (options_.proxy == Proxy::kNever) curl_easy_setopt(c, CURLOPT_PROXY, "");
  if (!options_.verify_tls) {
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 0L);
  }
  // CURL_BLOB_NOCOPY makes curl use the PEM bytes in place. They live in options_, which is
  // declared before pool_ and so outlives every pooled handle.
  curl_blob ca{};
  if (!options_.root_ca_pem.empty()) {
    ca.data = const_cast<char*>(options_.root_ca_pem.data());
    ca.len = options_.root_ca_pem.size();
    ca.flags = CURL_BLOB_NOCOPY;
    curl_easy_setopt(c, CURLOPT_CAINFO_BLOB, &ca);
  }

  static const gather::Bytes kEmpty;
  // PUT always goes through the read callback, even with a null body. Other methods do so only
  // when a body is given.
  const bool sends_body = req.body != nullptr || req.method == "PUT";
  if (sends_body) {
    const gather::Bytes& body = req.body ? *req.body : kEmpty;
    t.reader = std::make_unique<gather::BytesReader>(body);
    curl_easy_setopt(c, CURLOPT_READFUNCTION, OnRead);
    curl_easy_setopt(c, CURLOPT_READDATA, &t);
    curl_easy_setopt(c, CURLOPT_SEEKFUNCTION, OnSeek);
    curl_easy_setopt(c, CURLOPT_SEEKDATA, &t);
  }
  if (req.method == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else if (req.method == "PUT") {
    curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
    // Sets the upload's Content-Length, which is 0 for a null body.
    curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE,
                     static_cast<curl_off_t>(req.body ? req.body->Length() : 0));
  } else if (sends_body) {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body->Length()));
    // A method other than POST that carries a body, such as "PATCH", sends the body POST-style
    // under its own name.
    if (req.method != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  } else if (req.method == "GET") {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else {
    // A non-GET method without a body, such as DELETE, only renames the request line.
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }

  List headers;
  for (const auto& [name, value] : req.headers) {
    curl_slist* next = curl_slist_append(headers.get(), StrCat(name, ": ", value).c_str());
    if (!next) return Error::New("cannot build the request's headers");
    (void)headers.release();
    headers.reset(next);
  }
  // An empty "Expect:" stops curl from waiting for "100 Continue".
  curl_slist* next = curl_slist_append(headers.get(), "Expect:");
  if (!next) return Error::New("cannot build the request's headers");
  (void)headers.release();
  headers.reset(next);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());

  char message[CURL_ERROR_SIZE] = {0};
  // On failure curl writes a readable reason here, and that reason is used instead of the generic
  // curl_easy_strerror text.
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, message);
  CURLcode rc = curl_easy_perform(c);
  long connects = 0, os_errno = 0;
  curl_easy_getinfo(c, CURLINFO_NUM_CONNECTS, &connects);
  // The status is recorded even when the transfer failed; a nonzero value lets a partial_ok call
  // succeed later.
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &reply->status);
  curl_easy_getinfo(c, CURLINFO_OS_ERRNO, &os_errno);
  // The handle outlives this call in the pool; these point into the frame.
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, nullptr);

  {
    std::lock_guard<std::mutex> lock(pool_->mu);
    // Connections are counted for failed calls too.
    pool_->connections += connects;
    // Only a handle whose transfer completed is returned to the pool.
    if (rc == CURLE_OK) {
      pool_->idle.push_back(std::move(easy));
      return Error();
    }
  }
  // A failed handle may hold a half-used connection: it is dropped.
  easy.reset();
  if (ctx.Done()) return ctx.Err();
  // curl's limit came from the context's deadline even though the context does not yet report
  // done. It is reported as kDeadlineExceeded, as the context would.
  if (rc == CURLE_OPERATION_TIMEDOUT && limited_by_ctx) return Error::New(kDeadlineExceeded);
  // With partial_ok, any failure after the status line returns the reply as far as it was read.
  // This includes the abort from OnBody past max_body.
  if (req.partial_ok && reply->status != 0) return Error();
  return TransportError(req, rc, os_errno, message[0] ? message : curl_easy_strerror(rc));
}

}  // namespace velmora::http
