/*
 * Runs an HTTP proxy on a loopback port in front of an S3 server and spoils chosen requests on the
 * way. Each request enters Impl::Handle on one of the server's pool threads. When a key gate is
 * set, it is checked first. Next, Take records the request and picks the first matching fault.
 * Then the request is answered from the fault, or delayed, or forwarded, and the answer may be
 * shortened or cut. The fault list, request log, gate and stopping flag are shared between test
 * threads and handler threads under one mutex.
 */
#include "testing/fault_proxy.h"

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

namespace velmora::testing {

namespace {

std::string Lower(std::string s) {
  // Casting to unsigned char keeps tolower defined for bytes above 127.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Headers that describe one hop, or that httplib adds for the handler's
// information: never forwarded.
bool IsHopHeader(const std::string& name) {
  // Matched case-insensitively, so "Content-Length" and "content-length" both match. Content-Type
  // is listed because it is set once on its own (by set_content, or by the explicit copy in
  // Handle); copying it here as well would give the message two of them.
  static const char* kHop[] = {
      "host",        "content-length", "connection", "keep-alive", "transfer-encoding",
      "remote_addr", "remote_port",    "local_addr", "local_port", "content-type"};
  std::string n = Lower(name);
  return std::any_of(std::begin(kHop), std::end(kHop), [&](const char* h) { return n == h; });
}

// The access key of a SigV4 Authorization header: between "Credential="
// and the next "/"; "" when there is none.
std::string AccessKeyOf(const std::string& authorization) {
  const std::string marker = "Credential=";
  // Example: "... Credential=abc/x/y, ..." gives "abc". A marker with no "/" after it gives "",
  // the same as no marker.
  size_t at = authorization.find(marker);
  if (at == std::string::npos) return "";
  at += marker.size();
  size_t end = authorization.find('/', at);
  if (end == std::string::npos) return "";
  return authorization.substr(at, end - at);
}

std::string S3ErrorBody(const std::string& code, const std::string& message) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>" + code + "</Code><Message>" +
         message + "</Message></Error>";
}

// s3rver's own access key: it checks that a request names a key it knows
// and never checks the signature.
constexpr char kUpstreamKey[] = "S3RVER";

}  // namespace

// The four factories only set the fields their kind reads; target_has and headers keep their
// defaults and are filled in by the caller when needed.
Fault Fault::Answer(std::string method, int status, std::string body, int times) {
  Fault f;
  f.kind = Kind::kAnswer;
  f.method = std::move(method);
  f.status = status;
  f.body = std::move(body);
  f.times = times;
  return f;
}

Fault Fault::Delay(std::string method, std::chrono::milliseconds delay, int times) {
  Fault f;
  f.kind = Kind::kDelay;
  f.method = std::move(method);
  f.delay = delay;
  f.times = times;
  return f;
}

Fault Fault::CutBody(std::string method, size_t keep_bytes, int times) {
  Fault f;
  f.kind = Kind::kCutBody;
  f.method = std::move(method);
  f.keep_bytes = keep_bytes;
  f.times = times;
  return f;
}

Fault Fault::ShortBody(std::string method, size_t keep_bytes, int times) {
  // Shares CutBody's fields; only the kind differs, and with it how Handle trims the body.
  Fault f = CutBody(std::move(method), keep_bytes, times);
  f.kind = Kind::kShortBody;
  return f;
}

struct FaultProxy::Impl {
  httplib::Server server;
  std::thread thread;
  int port = 0;
  int upstream_port = 0;

  mutable std::mutex mu;
  std::condition_variable wake;
  bool stopping = false;
  std::vector<Fault> faults;
  // (method, target) of every request received.
  std::vector<std::pair<std::string, std::string>> requests;
  // Empty std::function means no gate; Handle tests it with operator bool.
  std::function<KeyVerdict(const std::string&)> gate;

  std::function<KeyVerdict(const std::string&)> Gate() {
    // Returns a copy, so the gate is called without holding mu and SetKeyGate can replace it
    // meanwhile.
    std::lock_guard<std::mutex> lock(mu);
    return gate;
  }

  // The fault for this request, used up by one; nothing when none matches.
  std::optional<Fault> Take(const httplib::Request& req) {
    std::lock_guard<std::mutex> lock(mu);
    // Every request that passes the gate is logged here, whether or not a fault matches, so Count
    // sees it.
    requests.emplace_back(req.method, req.target);
    for (auto it = faults.begin(); it != faults.end(); ++it) {
      if (!it->method.empty() && it->method != req.method) continue;
      if (!it->target_has.empty() && req.target.find(it->target_has) == std::string::npos) continue;
      Fault f = *it;
      // times 2: the first match leaves 1, the second erases it. A fault with times 0 or negative
      // is never erased and spoils every match. The copy f is taken before erase, so it stays
      // valid.
      if (it->times > 0 && --it->times == 0) faults.erase(it);
      return f;
    }
    return std::nullopt;
  }

  // Waits `d` unless the proxy stops first; false when stopping.
  bool Wait(std::chrono::milliseconds d) {
    std::unique_lock<std::mutex> lock(mu);
    // wait_for with a predicate returns true only if stopping became true, so a full wait yields
    // true and an early wake by the destructor yields false.
    return !wake.wait_for(lock, d, [&] { return stopping; });
  }

  void Handle(const httplib::Request& req, httplib::Response& res) {
    // The upstream server answers ranges itself; httplib would cut the
    // already-cut answer again. The request object is the server's own
    // mutable one, handed over as const.
    const_cast<httplib::Request&>(req).ranges.clear();
    std::string authorization = req.get_header_value("Authorization");
    if (auto gate = Gate()) {
      const std::string key = AccessKeyOf(authorization);
      // A request with no Credential yields an empty key and counts as unknown without asking the
      // gate.
      KeyVerdict verdict = key.empty() ? KeyVerdict::kUnknown : gate(key);
      if (verdict != KeyVerdict::kValid) {
        {
          std::lock_guard<std::mutex> lock(mu);
          // Refused requests are logged here because they return before Take, which logs the
          // others.
          requests.emplace_back(req.method, req.target);
        }
        res.status = 403;
        // A HEAD answer carries no body, so only the status is set.
        if (req.method != "HEAD") {
          res.set_content(
              verdict == KeyVerdict::kUnknown
                  ? S3ErrorBody("InvalidAccessKeyId",
                                "The AWS Access Key Id you provided does not exist in our records.")
                  : S3ErrorBody("AccessDenied", "Access Denied"),
              "application/xml");
        }
        return;
      }
      // Swaps only the access key and leaves the rest of the header as it was. For example,
      // "Credential=abc/x/y" becomes "Credential=S3RVER/x/y"; the replaced span is key.size()
      // long, starting 11 characters (the marker's length) after the marker.
      authorization.replace(authorization.find("Credential=") + 11, key.size(), kUpstreamKey);
    }
    // Faults are taken after the gate, so a refused request never uses up a fault.
    std::optional<Fault> fault = Take(req);
    if (fault && fault->kind == Fault::Kind::kAnswer) {
      res.status = fault->status;
      for (const auto& [n, v] : fault->headers) res.set_header(n.c_str(), v);
      res.set_content(fault->body, "application/xml");
      return;
    }
    // A delay cut short by shutdown gives 503 instead of forwarding.
    if (fault && fault->kind == Fault::Kind::kDelay && !Wait(fault->delay)) {
      res.status = 503;
      return;
    }

    // A new client per request; each handler thread talks to the upstream server on its own
    // connection.
    httplib::Client upstream("127.0.0.1", upstream_port);
    // The target is already encoded as the client sent it; encoding it again would change the
    // path.
    upstream.set_url_encode(false);
    upstream.set_read_timeout(std::chrono::seconds(60));
    upstream.set_write_timeout(std::chrono::seconds(60));
    httplib::Request out;
    out.method = req.method;
    out.path = req.target;
    for (const auto& [n, v] : req.headers) {
      if (IsHopHeader(n)) continue;
      out.headers.emplace(n, Lower(n) == "authorization" ? authorization : v);
    }
    if (req.has_header("Content-Type"))
      out.headers.emplace("Content-Type", req.get_header_value("Content-Type"));
    out.body = req.body;
    httplib::Response up;
    httplib::Error error = httplib::Error::Success;
    // Transport failure reaching upstream becomes a 502 carrying httplib's error name.
    if (!upstream.send(out, up, error)) {
      res.status = 502;
      res.set_content("upstream failed: " + httplib::to_string(error), "text/plain");
      return;
    }

    res.status = up.status;
    for (const auto& [n, v] : up.headers) {
      if (!IsHopHeader(n)) res.set_header(n.c_str(), v);
    }
    std::string type = up.get_header_value("Content-Type");
    if (type.empty()) type = "application/octet-stream";
    if (req.method == "HEAD") {
      // No body travels; the length must still say what a GET would send.
      size_t length = std::stoull("0" + up.get_header_value("Content-Length"));
      if (length == 0) {
        res.set_content("", type);
      } else {
        // The provider announces the length and sends nothing.
        res.set_content_provider(length, type,
                                 [](size_t, size_t, httplib::DataSink&) { return false; });
      }
      return;
    }
    if (fault && fault->kind == Fault::Kind::kShortBody) {
      // keep_bytes 100 of a 1000-byte body sends 100 bytes with Content-Length 100; a keep_bytes
      // above the size sends the whole body.
      res.set_content(up.body.substr(0, std::min(fault->keep_bytes, up.body.size())), type);
      return;
    }
    if (fault && fault->kind == Fault::Kind::kCutBody) {
      // Held by shared_ptr because the provider lambda runs after Handle returns.
      auto body = std::make_shared<std::string>(std::move(up.body));
      size_t keep = std::min(fault->keep_bytes, body->size());
      // Sends the first `keep` bytes of the promised length, then fails,
      // which makes the server drop the connection.
      res.set_content_provider(body->size(), type,
                               [body, keep](size_t offset, size_t, httplib::DataSink& sink) {
                                 // Body 1000 bytes and keep 100: the length says 1000, bytes 0..99
                                 // are written, then false ends the response.
                                 if (offset < keep)
                                   sink.write(body->data() + offset, keep - offset);
                                 return false;
                               });
      return;
    }
    res.set_content(std::move(up.body), type);
  }
};

// The server thread runs listen_after_bind; Start returns only once is_running is true, so a
// caller can send right away.
std::unique_ptr<FaultProxy> FaultProxy::Start(int upstream_port, std::string* why) {
  std::unique_ptr<FaultProxy> p(new FaultProxy());
  p->impl_ = std::make_unique<Impl>();
  Impl* impl = p->impl_.get();
  impl->upstream_port = upstream_port;
  // Up to 32 requests are handled at once, so delayed requests do not block others.
  impl->server.new_task_queue = [] { return new httplib::ThreadPool(32); };
  impl->server.set_keep_alive_max_count(100000);
  impl->server.set_read_timeout(std::chrono::seconds(60));
  impl->server.set_write_timeout(std::chrono::seconds(60));
  // Captures the raw Impl pointer; it stays valid because the destructor joins the server thread
  // before impl_ is freed.
  auto handler = [impl](const httplib::Request& req, httplib::Response& res) {
    impl->Handle(req, res);
  };
  impl->server.Get(".*", handler);  // also HEAD
  impl->server.Put(".*", handler);
  impl->server.Post(".*", handler);
  impl->server.Delete(".*", handler);
  // Port 0 or less means binding failed; the proxy is then discarded.
  impl->port = impl->server.bind_to_any_port("127.0.0.1");
  if (impl->port <= 0) {
    *why = "the fault proxy cannot listen on loopback";
    return nullptr;
  }
  impl->thread = std::thread([impl] { impl->server.listen_after_bind(); });
  while (!impl->server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return p;
}

FaultProxy::~FaultProxy() {
  // Nothing to stop when impl_ is null.
  if (!impl_) return;
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    // Set before stop so that handlers waiting out a delay wake and return at once instead of
    // holding stop until the delay ends.
    impl_->stopping = true;
  }
  impl_->wake.notify_all();
  impl_->server.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::string FaultProxy::endpoint() const { return "127.0.0.1:" + std::to_string(impl_->port); }

void FaultProxy::Add(Fault fault) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->faults.push_back(std::move(fault));
}

void FaultProxy::SetKeyGate(std::function<KeyVerdict(const std::string&)> gate) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->gate = std::move(gate);
}

void FaultProxy::Clear() {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->faults.clear();
}

int FaultProxy::Count(const std::string& method, const std::string& target_has) const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return static_cast<int>(
      std::count_if(impl_->requests.begin(), impl_->requests.end(), [&](const auto& r) {
        // An empty method or target_has matches everything.
        return (method.empty() || r.first == method) &&
               (target_has.empty() || r.second.find(target_has) != std::string::npos);
      }));
}

void FaultProxy::ResetCount() {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->requests.clear();
}

}  // namespace velmora::testing
