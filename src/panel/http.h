// One HTTP exchange over libcurl, bounded in time and in reply size.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "common/context.h"
#include "common/result.h"

namespace velmora::panel {

struct HttpRequest {
  std::string method;  // "GET" or "POST"
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  std::optional<std::string> body;   // none: no body is sent
  std::chrono::milliseconds timeout{60'000};
  size_t max_body = 4 * 1024 * 1024;
  // Plain-http loopback requests must never be handed to a proxy from the
  // environment: the proxy would see the token in clear.
  bool no_proxy = false;
};

struct HttpReply {
  int status = 0;
  // At most max_body bytes. A body cut by the limit, by a broken connection
  // or by the time-out after the status arrived is returned as far as it
  // was read.
  std::string body;
};

// Performs `request`. Fails only when no status line arrived (connection,
// name resolution, TLS, time-out, cancellation); the error text is the
// transport's, and a cancelled or expired `ctx` yields its own error.
// TLS peers are always verified against the system's trust store. Redirects
// are not followed. Safe from any thread.
Result<HttpReply> Perform(const Context& ctx, const HttpRequest& request);

}  // namespace velmora::panel
