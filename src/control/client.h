// The client side of the control API, used by the window.
#pragma once

#include <memory>
#include <string>

#include "common/context.h"
#include "common/http_client.h"
#include "common/result.h"
#include "store/dirs.h"

namespace velmora::control {

// Every transport-level failure of Call wraps this.
inline constexpr ErrorKind kAgentUnreachable{"yedekleme ajanına bağlanılamadı"};
// Beside kAgentUnreachable when the agent refused the token (403): the
// request was not run, as it is when nothing listens
// (http::kConnectionRefused).
inline constexpr ErrorKind kTokenRefused{"ajan anahtarı kabul etmedi"};
// Beside kAgentUnreachable when the agent does not know the route (404): an
// agent of another version.
inline constexpr ErrorKind kRouteUnknown{"ajan bu işlemi tanımıyor"};

class Client {
 public:
  Client(int port, std::string token);

  const std::string& base_url() const { return base_url_; }

  // POSTs `request_json` (a JSON object text; "" means {}) to `route` and
  // returns the raw JSON text of `data` ("null" when there is none). An
  // `error` in the reply becomes an error with exactly that text. A failed
  // exchange is kAgentUnreachable, unless `ctx` has already ended.
  Result<std::string> Call(const Context& ctx, const std::string& route,
                           const std::string& request_json = "") const;

 private:
  std::string base_url_;
  std::string token_;
  std::shared_ptr<http::Client> http_;  // shared by copies; keeps the connection alive
};

// Reads "ajan.json" from `dirs.data` and pings the agent (2 s limit). A
// missing endpoint file is returned as the read error.
Result<Client> Dial(const store::Dirs& dirs);

}  // namespace velmora::control
