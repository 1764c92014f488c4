// A small HTTP client on libcurl for the S3 back end. Easy handles are kept
// in a pool and reused, so their connections are kept alive between
// requests and parallel workers never reconnect per request. Thread-safe.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/context.h"
#include "common/gather.h"

namespace tavro::blob::s3 {

struct HttpRequest {
  std::string method;  // "GET", "HEAD", "PUT", "DELETE"
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  const velmora::gather::Bytes* body = nullptr;  // sent for PUT (may be empty)
  // Receives the body of a 2xx answer; other bodies go to HttpResponse::body.
  velmora::gather::WriteBuffer* sink = nullptr;
};

struct HttpResponse {
  long status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-case
  std::string body;      // error bodies and bodies without a sink (capped)
  int64_t received = 0;  // body bytes received (sink or body)

  // The first value of a header (name in lower case), or "".
  std::string Header(std::string_view name) const;
};

struct HttpOptions {
  bool verify_tls = true;
  std::string root_ca_pem;  // replaces the trusted roots when set
  std::chrono::milliseconds connect_timeout{30000};
  // A transfer that moves no byte for this long is abandoned.
  std::chrono::milliseconds stall_timeout{60000};
};

class HttpClient {
 public:
  explicit HttpClient(HttpOptions options);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Performs one request. Transport failures (connection refused, cut
  // connection, stalled transfer, cancellation) are errors; any HTTP status
  // is a success of this call and left to the caller.
  velmora::Error Do(const velmora::Context& ctx, const HttpRequest& req, HttpResponse* resp);

  // Connections opened so far (for tests of connection reuse).
  int64_t ConnectionsOpened() const;

 private:
  void* Acquire();
  void Release(void* handle);

  HttpOptions options_;
  mutable std::mutex mu_;
  std::vector<void*> idle_;
  int64_t connections_ = 0;
};

}  // namespace tavro::blob::s3
