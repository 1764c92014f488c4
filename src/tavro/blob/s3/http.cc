/*
 * Runs single HTTP requests with libcurl, reusing easy handles from a mutex-guarded idle pool so
 * their open connections carry over between requests. Do takes a handle and sets it up for the
 * request. It points every curl callback at one stack-held Transfer that ties together the
 * request, the response being filled, the context and the upload reader. Headers land in the
 * response with lowercased names; a 2xx body goes to the request's sink when it has one, and any
 * other body is kept in the response up to a size limit. A handle goes back to the pool only after
 * curl reports the transfer complete, and the HTTP status is left for the caller to judge.
 */
#include "tavro/blob/s3/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include "common/result.h"
#include "common/strings.h"

namespace tavro::blob::s3 {

using velmora::Error;
using velmora::StrCat;

namespace {

// Upper bound on body bytes kept in the response: 1 << 20, that is 1048576 bytes.
constexpr size_t kMaxErrorBody = 1 << 20;

void GlobalInit() {
  // call_once runs curl_global_init once per process, even when clients are built from several
  // threads.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Transfer {
  CURL* curl = nullptr;
  const HttpRequest* req = nullptr;
  HttpResponse* resp = nullptr;
  const velmora::Context* ctx = nullptr;
  std::unique_ptr<velmora::gather::BytesReader> reader;
  // status_known and to_sink are decided at the first body chunk of each answer and are cleared by
  // OnHeader when a new status line arrives.
  bool status_known = false;
  bool to_sink = false;
};

size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  if (velmora::StartsWith(line, "HTTP/")) {
    // A new answer (e.g. after "100 Continue"): forget earlier headers.
    t->resp->headers.clear();
    t->status_known = false;
    return size * n;
  }
  size_t colon = line.find(':');
  if (colon != std::string_view::npos) {
    // Names are lowercased here, so HttpResponse::Header only matches lowercase names. Lines
    // without a colon, such as the blank line that ends the headers, are skipped.
    std::string name(line.substr(0, colon));
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    t->resp->headers.emplace_back(std::move(name),
                                  std::string(velmora::TrimSpace(line.substr(colon + 1))));
  }
  return size * n;
}

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  // to_sink is chosen once per answer. With a sink and a status of 200 to 299 the body streams to
  // the sink; otherwise it is kept as text, for example an error document.
  if (!t->status_known) {
    long code = 0;
    curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &code);
    t->to_sink = t->req->sink != nullptr && code >= 200 && code < 300;
    t->status_known = true;
  }
  if (t->to_sink) {
    t->req->sink->Write(data, len);
  } else if (t->resp->body.size() < kMaxErrorBody) {
    // Appends only what still fits. With 1048000 bytes kept and a 1000-byte chunk arriving, 576
    // bytes are added and later chunks are dropped.
    t->resp->body.append(data, std::min(len, kMaxErrorBody - t->resp->body.size()));
  }
  // received counts every body byte, including those that were not kept.
  t->resp->received += static_cast<int64_t>(len);
  // Returning the full length tells curl the chunk was taken; a smaller value would make curl
  // abort the transfer.
  return len;
}

size_t OnRead(char* buffer, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  // A return of 0 tells curl the upload body has ended.
  return t->reader->Read(buffer, size * n);
}

// Lets curl rewind the body when it resends on a fresh connection.
int OnSeek(void* user, curl_off_t offset, int origin) {
  auto* t = static_cast<Transfer*>(user);
  // Only absolute positions are supported; any other origin makes curl treat the body as unable to
  // rewind.
  if (origin != SEEK_SET) return CURL_SEEKFUNC_CANTSEEK;
  t->reader->Seek(offset);
  return CURL_SEEKFUNC_OK;
}

int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  // A nonzero return makes curl abort with CURLE_ABORTED_BY_CALLBACK, which Do turns into the
  // context's own error.
  return t->ctx->Done() ? 1 : 0;
}

}  // namespace

std::string HttpResponse::Header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    // Compares exactly against names that OnHeader stored lowercase. A missing header yields an
    // empty string, the same as a header with an empty value.
    if (n == name) return v;
  }
  return "";
}

HttpClient::HttpClient(HttpOptions options) : options_(std::move(options)) { GlobalInit(); }

HttpClient::~HttpClient() {
  for (void* h : idle_) curl_easy_cleanup(static_cast<CURL*>(h));
}

void* HttpClient::Acquire() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!idle_.empty()) {
      // The most recently released handle is reused first.
      void* h = idle_.back();
      idle_.pop_back();
      return h;
    }
  }
  return curl_easy_init();
}

void HttpClient::Release(void* handle) {
  std::lock_guard<std::mutex> lock(mu_);
  idle_.push_back(handle);
}

int64_t HttpClient::ConnectionsOpened() const {
  std::lock_guard<std::mutex> lock(mu_);
  return connections_;
}

Error HttpClient::Do(const velmora::Context& ctx, const HttpRequest& req, HttpResponse* resp) {
  RETURN_IF_ERROR(ctx.Err());
  *resp = HttpResponse();
  CURL* curl = static_cast<CURL*>(Acquire());
  if (curl == nullptr) return Error::New("cannot create an HTTP handle");
  curl_easy_reset(curl);  // keeps the handle's live connections

  Transfer t;
  t.curl = curl;
  t.req = &req;
  t.resp = resp;
  t.ctx = &ctx;

  curl_easy_setopt(curl, CURLOPT_URL, req.url.c_str());
  // Keeps curl from using signals for its timeouts, which matters when several threads run
  // transfers at once.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(options_.connect_timeout.count()));
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
  // The stall limit is given in whole seconds, at least 1: a stall_timeout of 60 s gives 60, and
  // anything under 1000 ms gives 1. A transfer moving less than 1 byte per second for that long is
  // aborted.
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME,
                   std::max(1L, static_cast<long>(options_.stall_timeout.count() / 1000)));
  curl_easy_setopt(curl, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, 512L * 1024);
  curl_easy_setopt(curl, CURLOPT_UPLOAD_BUFFERSIZE, 512L * 1024);
  if (!options_.verify_tls) {
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 0L);
  }
  curl_blob ca{};
  if (!options_.root_ca_pem.empty()) {
    ca.data = const_cast<char*>(options_.root_ca_pem.data());
    ca.len = options_.root_ca_pem.size();
    // With CURL_BLOB_NOCOPY, curl keeps a pointer into options_.root_ca_pem, so that string must
    // stay unchanged while the client is in use.
    ca.flags = CURL_BLOB_NOCOPY;
    curl_easy_setopt(curl, CURLOPT_CAINFO_BLOB, &ca);
  }

  if (req.method == "HEAD") {
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else if (req.method == "PUT") {
    // A PUT without a body uploads zero bytes. The length set below lets curl send a
    // Content-Length instead of using chunked encoding.
    t.reader = std::make_unique<velmora::gather::BytesReader>(
        req.body != nullptr ? *req.body : velmora::gather::Bytes());
    curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(curl, CURLOPT_READFUNCTION, OnRead);
    curl_easy_setopt(curl, CURLOPT_READDATA, &t);
    curl_easy_setopt(curl, CURLOPT_SEEKFUNCTION, OnSeek);
    curl_easy_setopt(curl, CURLOPT_SEEKDATA, &t);
    curl_easy_setopt(curl, CURLOPT_INFILESIZE_LARGE,
                     static_cast<curl_off_t>(req.body != nullptr ? req.body->Length() : 0));
  } else if (req.method != "GET") {
    // Methods other than HEAD, PUT and GET, such as DELETE, are sent by name.
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }

  curl_slist* headers = nullptr;
  for (const auto& [name, value] : req.headers) {
    headers = curl_slist_append(headers, StrCat(name, ": ", value).c_str());
  }
  headers = curl_slist_append(headers, "Expect:");  // no 100-continue round trip
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);

  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
  CURLcode rc = curl_easy_perform(curl);
  long connects = 0;
  curl_easy_getinfo(curl, CURLINFO_NUM_CONNECTS, &connects);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &resp->status);
  // The header list is detached before it is freed, so the pooled handle keeps no pointer to it.
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
  curl_slist_free_all(headers);
  {
    std::lock_guard<std::mutex> lock(mu_);
    // CURLINFO_NUM_CONNECTS counts connections newly opened for this transfer; a reused connection
    // adds 0.
    connections_ += connects;
  }

  if (rc != CURLE_OK) {
    // A broken handle may hold a half-used connection: drop it.
    curl_easy_cleanup(curl);
    // An abort from OnProgress is reported as the context's error, so callers can tell
    // cancellation apart from a network failure.
    if (rc == CURLE_ABORTED_BY_CALLBACK && ctx.Err().failed()) return ctx.Err();
    std::string detail =
        errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    return Error::New(StrCat(req.method, " ", req.url, ": ", detail));
  }
  // Non-2xx statuses also reach this point; only curl-level failures return an error.
  Release(curl);
  return Error();
}

}  // namespace tavro::blob::s3
