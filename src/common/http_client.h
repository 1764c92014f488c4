// The one HTTP client of the program, on libcurl. It serves the control
// API's client (loopback, never through a proxy), the panel client and the
// S3 back end (both through the system's proxy rules).
//
// A Context bounds every exchange: its deadline becomes the transfer's time
// limit and its cancellation aborts the transfer at once. A call that ends
// because the context ended fails with the context's own error, unwrapped.
// Other transport failures carry an identity (kHostNotFound, ...) and the
// text "METHOD url: what failed".
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/context.h"
#include "common/gather.h"
#include "common/result.h"

namespace velmora::http {

// The name does not resolve.
inline constexpr ErrorKind kHostNotFound{"host not found"};
// Nothing listens at the address.
inline constexpr ErrorKind kConnectionRefused{"connection refused"};
// The client's own time limit (total, connect or stall) ran out.
inline constexpr ErrorKind kTimedOut{"timed out"};
// The TLS handshake or the peer's certificate failed.
inline constexpr ErrorKind kTlsFailure{"TLS failure"};
// Any other failure to connect (no route, network down).
inline constexpr ErrorKind kUnreachable{"unreachable"};

// Whether `err` is, anywhere in its chain, a failure to reach the peer:
// any of the five identities above.
bool IsUnreachable(const Error& err);

enum class Proxy {
  kSystem,  // the environment's proxy settings apply
  kNever,   // always a direct connection
};

struct Options {
  Proxy proxy = Proxy::kSystem;
  // Peers are checked against the system's trust store unless turned off.
  bool verify_tls = true;
  std::string root_ca_pem;  // replaces the trusted roots when set
  // Zero: no limit of the client's own (the context may still set one).
  std::chrono::milliseconds connect_timeout{0};
  // A transfer that moves no byte for this long is abandoned (whole seconds).
  std::chrono::milliseconds stall_timeout{0};

  // Never through a proxy, otherwise the defaults.
  static Options Direct() {
    Options o;
    o.proxy = Proxy::kNever;
    return o;
  }
};

struct Request {
  std::string method = "GET";  // "GET", "HEAD", "POST", "PUT", "DELETE", ...
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  // Sent when present; PUT always sends one (empty when null). Must outlive
  // the call.
  const gather::Bytes* body = nullptr;
  // Receives the body of a 2xx answer; other bodies go to Reply::body.
  gather::WriteBuffer* sink = nullptr;
  // The whole exchange's limit; zero: none beyond the context's.
  std::chrono::milliseconds timeout{0};
  // At most this much of a body is kept in Reply::body.
  size_t max_body = 1 << 20;
  // When set, a failure after the status line arrived is not an error: the
  // reply comes back with the body as far as it was read, and a body over
  // max_body ends the transfer there. Otherwise any failure is an error and
  // an over-long body is read to its end and dropped past max_body.
  bool partial_ok = false;
};

struct Reply {
  long status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-case
  std::string body;      // bodies that did not go to the sink, capped
  int64_t received = 0;  // body bytes received (sink or body)

  // The first value of a header (name in lower case), or "".
  std::string Header(std::string_view name) const;
};

// Keeps its connections alive between calls; safe from many threads, each
// call uses a connection of its own. Redirects are never followed; only
// http and https are spoken.
class Client {
 public:
  explicit Client(Options options = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Performs one exchange. Any HTTP status is a success of this call and
  // left to the caller; `reply` is reset first.
  Error Do(const Context& ctx, const Request& request, Reply* reply);
  Result<Reply> Do(const Context& ctx, const Request& request);

  // Connections opened so far (for tests of connection reuse).
  int64_t ConnectionsOpened() const;

 private:
  struct Pool;
  Options options_;
  std::unique_ptr<Pool> pool_;
};

}  // namespace velmora::http
