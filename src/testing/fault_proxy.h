// Test support: an HTTP proxy on a free loopback port that forwards to an
// S3 server (s3rver) and spoils chosen answers on the way: canned error
// answers, slow answers, connections cut in the middle of a body and bodies
// shortened behind a matching Content-Length. With a key gate it also plays
// a provider that hands out an S3 key pair per device: requests signed with
// an unknown access key or a suspended service's key are refused the way S3
// refuses them, and the others reach s3rver under its own key. For tests and
// benchmarks only, never for product code. Thread-safe.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace velmora::testing {

struct Fault {
  enum class Kind {
    kAnswer,     // answer `status`/`body`/`headers` without asking the server
    kDelay,      // wait `delay`, then forward
    kCutBody,    // forward; send the full Content-Length but only `keep_bytes`, then close
    kShortBody,  // forward; send only `keep_bytes` with a Content-Length that matches them
  };
  Kind kind = Kind::kAnswer;
  std::string method;      // "GET", "PUT", "HEAD", "DELETE"; empty: any
  std::string target_has;  // substring of the request target; empty: any
  int times = 1;           // matching requests it spoils; negative: all of them

  int status = 500;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  std::chrono::milliseconds delay{0};
  size_t keep_bytes = 0;

  static Fault Answer(std::string method, int status, std::string body, int times = 1);
  static Fault Delay(std::string method, std::chrono::milliseconds delay, int times = 1);
  static Fault CutBody(std::string method, size_t keep_bytes, int times = 1);
  static Fault ShortBody(std::string method, size_t keep_bytes, int times = 1);
};

// What the key gate makes of a request's access key.
enum class KeyVerdict {
  kValid,      // forwarded to s3rver under its own key
  kUnknown,    // 403 InvalidAccessKeyId
  kSuspended,  // 403 AccessDenied
};

class FaultProxy {
 public:
  // Starts forwarding to `upstream_port` on 127.0.0.1; null and `why` set
  // when it cannot listen.
  static std::unique_ptr<FaultProxy> Start(int upstream_port, std::string* why);
  // Stops the proxy; answers still waiting out a delay are abandoned.
  ~FaultProxy();

  std::string endpoint() const;

  // Faults are tried in the order added; the first that matches a request
  // spoils it and uses up one of its `times`.
  void Add(Fault fault);
  void Clear();

  // Judges the access key of every request signed with one ("Credential="
  // of the Authorization header) before any fault applies; unsigned
  // requests are refused as unknown. An empty gate (the default) lets
  // everything through unchanged.
  void SetKeyGate(std::function<KeyVerdict(const std::string& access_key)> gate);

  // Requests received (spoiled or not) with this method ("" for all) and,
  // when given, a request target containing `target_has`.
  int Count(const std::string& method = "", const std::string& target_has = "") const;
  void ResetCount();

  struct Impl;

 private:
  FaultProxy() = default;
  std::unique_ptr<Impl> impl_;
};

}  // namespace velmora::testing
