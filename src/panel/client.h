// The panel's REST client. A Client holds only its address, the device
// session token and the program version; build a fresh one for every panel
// operation. Nothing is retried here: callers decide.
//
// Every operation fails with:
//   - kBadAddress / kInsecureAddress before sending when the address is not
//     https:// (plain http:// is allowed only for this computer itself);
//   - kPanelUnreachable ("panele ulaşılamadı (...): <transport text>") when
//     no reply arrived, also when `ctx` ended first (kCanceled or
//     kDeadlineExceeded is then its cause);
//   - kUnexpectedReply ("panel beklenmeyen yanıt verdi (HTTP <status>)") when the
//     body is not the JSON envelope (including one cut at 4 MiB);
//   - an APIError (see api_error.h) when the envelope says not ok, or when a
//     429 reply carries no envelope (code "rate");
//   - kSessionInvalid when the panel answers 401 with code "unauthorized";
//   - kBadReply when the envelope is ok but a reply key has the wrong type.
// The token and passwords never appear in any error text or log.
//
// Thread-safety: a Client is immutable after construction; its operations
// may run concurrently.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.h"
#include "common/result.h"
#include "panel/api_error.h"
#include "panel/errors.h"
#include "panel/records.h"

namespace velmora::panel {

class Client {
 public:
  // `base` may end in "/" characters; they are removed. An empty `token`
  // sends no Authorization header.
  Client(std::string_view base, std::string token, std::string version);

  const std::string& Base() const { return base_; }
  const std::string& Version() const { return version_; }
  bool HasToken() const { return !token_.empty(); }

  // The general request: `method` to Base + "/api/app/v1/" + `path`, with
  // `request_json` as the body when given. Returns the reply body (a JSON
  // object whose "ok" is true) for the caller to read its own keys from.
  Result<std::string> Call(const Context& ctx, std::string_view method, std::string_view path,
                           const std::string* request_json) const;

  // Signs in. `platform` is what the panel records for the device.
  Result<LoginResult> Login(const Context& ctx, std::string_view email, std::string_view password,
                            std::string_view device_name, std::string_view platform) const;
  // As above with this machine's platform name.
  Result<LoginResult> Login(const Context& ctx, std::string_view email, std::string_view password,
                            std::string_view device_name) const;
  // Answers a second-factor challenge.
  Result<LoginResult> Login2FA(const Context& ctx, std::string_view challenge,
                               std::string_view code) const;
  // Ends this device session at the panel.
  Error Logout(const Context& ctx) const;
  // The customer's File Backup services.
  Result<std::vector<Service>> Services(const Context& ctx) const;
  // The escrowed repository password of `service_id`; empty fields when none.
  Result<EscrowedKey> Key(const Context& ctx, int64_t service_id) const;
  // Escrows `password`; an empty one tells the panel the customer keeps it.
  Error SetKey(const Context& ctx, int64_t service_id, std::string_view password) const;
  Result<Attachment> Attach(const Context& ctx, int64_t service_id) const;
  Error Detach(const Context& ctx, int64_t service_id) const;
  // Reports this installation alive; returns the announced release, if any.
  Result<std::optional<Latest>> Heartbeat(const Context& ctx, std::string_view platform) const;
  // As above with this machine's platform and architecture.
  Result<std::optional<Latest>> Heartbeat(const Context& ctx) const;

  // Per-request limits. Tests may shorten the time-out.
  static constexpr std::chrono::seconds kTimeout{60};
  static constexpr size_t kMaxReplyBytes = 4 * 1024 * 1024;
  void set_timeout_for_testing(std::chrono::milliseconds t) { timeout_ = t; }

 private:
  std::string base_;
  std::string token_;
  std::string version_;
  std::chrono::milliseconds timeout_ = kTimeout;
};

}  // namespace velmora::panel
