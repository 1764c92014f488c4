/*
 * Serves the agent's control API: each Route becomes a POST path on a loopback port the OS picks,
 * guarded by a random hex token that is written with the port and pid to ajan.json. A pre-routing
 * hook answers 403 for a known path reached with another method or a wrong X-Token, before any
 * handler runs. Each handler keeps at most kMaxBody of the body, parses it into fields, runs the
 * op under the route's timeout, and replies with a data envelope or a 400 error. The returned stop
 * function removes ajan.json and stops the server, once only.
 */
#include "agent/control_server.h"

#include <httplib.h>
#include <openssl/crypto.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <map>
#include <thread>

#include "common/random.h"
#include "common/strings.h"
#include "platform/files.h"
#include "platform/process.h"

namespace velmora::agent {

namespace {

// 1 << 20 bytes, that is 1 MiB, is the most of a request body that is kept.
constexpr size_t kMaxBody = 1 << 20;

// Sizes are compared first; CRYPTO_memcmp then checks every byte without stopping at the first
// mismatch, so the reply time does not show how much of the token matched.
bool TokenMatches(const std::string& got, const std::string& want) {
  return got.size() == want.size() && CRYPTO_memcmp(got.data(), want.data(), want.size()) == 0;
}

void Reply(httplib::Response& res, int status, const Json& body) {
  res.status = status;
  res.set_content(DumpJson(body) + "\n", "application/json");
}

// Owned by a shared_ptr that the stop function captures; handlers and the listen thread use raw
// pointers into it, and the routes map is not changed after setup.
struct Running {
  httplib::Server server;
  std::thread thread;
  std::string endpoint_file;
  std::map<std::string, Route> routes;
  std::string token;
  // Makes every call of the stop function after the first do nothing.
  std::once_flag stopped;
};

}  // namespace

Result<StopFunc> Serve(const std::string& data_dir, std::vector<Route> routes) {
  auto run = std::make_shared<Running>();
  // emplace keeps the first route for a path that is given twice.
  for (auto& r : routes) run->routes.emplace(r.path, std::move(r));
  // 24 random bytes become a 48-character hex token.
  ASSIGN_OR_RETURN(std::string raw, RandomBytes(24));
  run->token = HexEncode(raw);
  run->endpoint_file = (std::filesystem::path(data_dir) / "ajan.json").string();

  httplib::Server& srv = run->server;
  srv.set_read_timeout(10, 0);
  srv.set_tcp_nodelay(true);  // replies are small; never wait for delayed ACKs
  srv.set_write_timeout(1200, 0);
  // Method and token are checked before routing so that a wrong method on a
  // known path is refused, not answered with 404.
  Running* r = run.get();
  srv.set_pre_routing_handler([r](const httplib::Request& req, httplib::Response& res) {
    // Unknown paths fall through to the library's plain 404, which is not an envelope.
    if (!r->routes.count(req.path)) return httplib::Server::HandlerResponse::Unhandled;
    if (req.method != "POST" || !TokenMatches(req.get_header_value("X-Token"), r->token)) {
      res.status = 403;
      res.set_content("yasak", "text/plain; charset=utf-8");
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });
  for (const auto& [path, route] : run->routes) {
    const Route* rt = &route;
    srv.Post(path, [rt](const httplib::Request&, httplib::Response& res,
                        const httplib::ContentReader& read_content) {
      std::string body;
      bool over = false;
      read_content([&](const char* data, size_t len) {
        // Past the limit the rest is drained and dropped.
        if (!over && body.size() + len <= kMaxBody) {
          body.append(data, len);
        } else if (!over) {
          // Example: with 1,048,000 bytes kept and a 1,000-byte chunk, only 576 bytes fit; over
          // turns true, and later chunks are read but dropped.
          body.append(data, kMaxBody - body.size());
          over = true;
        }
        return true;
      });
      Json fields = Json::object();
      auto parsed = ParseJson(body);
      // Bad JSON or a non-object body leaves an empty object, so the op sees every field as
      // missing.
      if (parsed.ok() && parsed->is_object()) fields = std::move(*parsed);
      Context ctx = Context::Background();
      Context::CancelFunc cancel = [] {};
      // A zero timeout means the op runs without a deadline.
      if (rt->timeout.count() > 0) std::tie(ctx, cancel) = ctx.WithTimeout(rt->timeout);
      Result<Data> out = Error::New("işlem yanıt vermedi");
      try {
        out = rt->op(ctx, fields);
      } catch (const std::exception& e) {
        // An operation must never take the server down.
        out = Error::New(std::string("iç hata: ") + e.what());
      }
      cancel();
      if (out.failed()) {
        Reply(res, 400, Json{{"error", out.error().text()}});
      } else {
        res.status = 200;
        res.set_content("{\"data\":" + out->json + "}\n", "application/json");
      }
    });
  }

  int port = srv.bind_to_any_port("127.0.0.1");
  if (port <= 0) return Error::New("127.0.0.1 üzerinde dinlenemedi");
  Json endpoint{{"port", port}, {"token", run->token}, {"pid", platform::CurrentProcessId()}};
  Error written = platform::WriteFileAtomic(run->endpoint_file, DumpJson(endpoint));
  if (written.failed()) {
    srv.stop();
    return written;
  }
  run->thread = std::thread([r] { r->server.listen_after_bind(); });

  StopFunc stop = [run] {
    std::call_once(run->stopped, [&] {
      std::error_code ec;
      std::filesystem::remove(run->endpoint_file, ec);
      // Running requests get 2 s; a request that takes longer is abandoned
      // with the process.
      auto done = std::async(std::launch::async, [run] {
        run->server.stop();
        if (run->thread.joinable()) run->thread.join();
      });
      // A std::async future blocks in its destructor until its task ends, so when stopping takes
      // over 2 s the future is handed to a detached thread instead of blocking the caller.
      if (done.wait_for(std::chrono::seconds(2)) != std::future_status::ready) {
        std::thread([d = std::move(done)]() mutable { d.wait(); }).detach();
      }
    });
  };
  return stop;
}

}  // namespace velmora::agent
