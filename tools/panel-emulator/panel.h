// The emulated panel: accounts, devices, sessions, second-factor challenges,
// attachments and escrowed keys, all in memory, answering the panel's REST
// API and the test hooks under "/_emulator/". Independent of the HTTP
// server so that its rules are plain functions of a request.
//
// Thread-safety: every public member may be called from many threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/time.h"
#include "config.h"

namespace velmora::emulator {

struct Request {
  std::string method;
  std::string path;
  std::string authorization;  // the header's value, "" when absent
  std::string user_agent;
  std::string content_type;
  std::string body;
};

struct Reply {
  enum class Kind {
    kNormal,    // status, content type and body as given
    kCut,       // the connection is closed part-way through the reply
    kOversize,  // 200 with a valid envelope of `oversize_bytes` bytes
  };
  Kind kind = Kind::kNormal;
  // Waited out before the reply is sent (outside the panel's lock).
  std::chrono::milliseconds stall{0};
  int status = 200;
  std::string content_type = "application/json";
  std::string body;
  size_t oversize_bytes = 0;
};

class Panel {
 public:
  static constexpr int64_t kChallengeSeconds = 300;

  explicit Panel(Config config);

  Reply Handle(const Request& req);

 private:
  struct Device {
    int64_t id = 0;
    std::string email;  // lower case
    std::string name;
    std::string platform;
    std::string app_version;
    Time last_login;
    Time last_heartbeat;
    int64_t heartbeats = 0;
  };
  struct Session {
    int64_t device_id = 0;
    bool active = true;
  };
  struct Challenge {
    std::string email;  // lower case
    std::string device_name;
    std::string platform;
    std::string app_version;
    Time expires;
  };
  struct ServiceState {
    ServiceConfig config;
  };
  struct Failure {
    std::string mode;  // "status", "cut" or "oversize"
    int status = 500;
    std::string body;
    std::string content_type;
    size_t bytes = 0;
    std::string method;  // only requests with this method; "" any
    std::string path;    // only requests whose path contains this; "" any
    std::chrono::milliseconds stall{0};
    bool apply = false;  // the request takes effect, then its reply fails
  };
  // An S3 key pair issued to one device for one service at attach. The
  // service's configured pair (device 0) is accepted as well.
  struct KeyPair {
    std::string access_key;
    std::string secret_key;
    int64_t device_id = 0;
    int64_t service_id = 0;
    bool revoked = false;
  };
  struct EscrowEvent {
    int64_t device_id = 0;
    int64_t service_id = 0;
    std::string mode;             // "managed" or "own"
    std::string password_sha256;  // "" for "own"
  };

  // All below run under mu_.
  Time Now() const;
  Reply Api(const Request& req, std::string_view route);
  Reply Hook(const Request& req, std::string_view route);
  Reply Login(const Json& body);
  Reply Login2FA(const Json& body);
  Reply SignIn(const std::string& email, const std::string& device_name,
               const std::string& platform, const std::string& app_version);
  Reply ServiceRoute(const Request& req, const Json& body, int64_t device_id, int64_t service_id,
                     std::string_view action);
  Json ServiceJson(const ServiceState& s, int64_t device_id) const;
  const AccountConfig* FindAccount(const std::string& email_lower) const;
  std::optional<int64_t> Authenticate(const Request& req) const;
  Json StateJson() const;
  Json KeysJson() const;
  // The failure waiting for this request, taken off the queue; none when
  // none matches.
  std::optional<Failure> TakeFailure(const Request& req);
  const KeyPair& IssueKey(int64_t device_id, int64_t service_id);
  void RevokeKeys(int64_t service_id, std::optional<int64_t> device_id);
  void Record(const Request& req, int status);

  mutable std::mutex mu_;
  Config config_;
  std::map<int64_t, ServiceState> services_;
  std::vector<Device> devices_;
  std::map<std::string, Session> sessions_;  // by token
  std::map<std::string, Challenge> challenges_;
  std::map<std::string, std::set<std::string>> used_recovery_;  // by e-mail
  std::set<std::pair<int64_t, int64_t>> attachments_;           // (device, service)
  std::deque<Failure> failures_;
  std::vector<KeyPair> keys_;
  std::vector<EscrowEvent> escrow_history_;
  std::deque<Json> requests_;
  Json latest_;
  int64_t clock_offset_seconds_ = 0;
};

}  // namespace velmora::emulator
