#include "control/server.h"

#include <openssl/crypto.h>

#include <filesystem>
#include <map>

#include "common/random.h"
#include "common/strings.h"
#include "control/loopback_server.h"
#include "platform/files.h"
#include "platform/process.h"

namespace velmora::control {

namespace {

constexpr size_t kMaxBody = 1 << 20;
constexpr auto kStopGrace = std::chrono::seconds(2);
constexpr char kNotFoundPage[] = "404 page not found\n";

bool TokenMatches(const std::string& got, const std::string& want) {
  return got.size() == want.size() && CRYPTO_memcmp(got.data(), want.data(), want.size()) == 0;
}

void Reply(httplib::Response& res, int status, const Json& body) {
  res.status = status;
  res.set_content(DumpJson(body) + "\n", "application/json");
}

struct Running {
  explicit Running(const ServeOptions& options) : server(options.connections) {}
  LoopbackServer server;
  std::string endpoint_file;
  std::map<std::string, Route> routes;
  std::string token;
  std::once_flag stopped;
};

// Reads the body through the size limit; past it the rest is drained and
// dropped. False when the connection broke before the body was complete.
bool ReadBody(const httplib::Request& req, const httplib::ContentReader& read_content,
              std::string& body) {
  // A request with neither length nor chunks has no body; waiting for one
  // would hold the caller until the time limit.
  if (!req.has_header("Content-Length") && !req.has_header("Transfer-Encoding")) return true;
  bool over = false;
  return read_content([&](const char* data, size_t len) {
    if (!over && body.size() + len <= kMaxBody) {
      body.append(data, len);
    } else if (!over) {
      body.append(data, kMaxBody - body.size());
      over = true;
    }
    return true;
  });
}

}  // namespace

Result<StopFunc> Serve(const std::string& data_dir, std::vector<Route> routes,
                       const ServeOptions& options) {
  auto run = std::make_shared<Running>(options);
  for (auto& r : routes) run->routes.emplace(r.path, std::move(r));
  ASSIGN_OR_RETURN(std::string raw, RandomBytes(24));
  run->token = HexEncode(raw);
  run->endpoint_file = (std::filesystem::path(data_dir) / kEndpointFile).string();

  LoopbackServer& srv = run->server;
  // Method and token are checked before routing so that a wrong method on a
  // known path is refused, not answered with 404.
  Running* r = run.get();
  srv.set_pre_routing_handler([r](const httplib::Request& req, httplib::Response& res) {
    if (!r->routes.count(req.path)) {
      // A POST with neither length nor chunks has no body, but the library
      // would read one until the caller hangs up: answer before it tries.
      // A request with a body is read through and answered by the error
      // handler, so the connection stays usable.
      if (req.has_header("Content-Length") || req.has_header("Transfer-Encoding")) {
        return httplib::Server::HandlerResponse::Unhandled;
      }
      res.status = 404;
      res.set_content(kNotFoundPage, "text/plain; charset=utf-8");
      return httplib::Server::HandlerResponse::Handled;
    }
    if (req.method != "POST" || !TokenMatches(req.get_header_value("X-Token"), r->token)) {
      res.status = 403;
      res.set_content("yasak", "text/plain; charset=utf-8");
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });
  srv.set_error_handler([](const httplib::Request&, httplib::Response& res) {
    if (res.status == 404 && res.body.empty()) {
      res.set_content(kNotFoundPage, "text/plain; charset=utf-8");
    }
  });
  for (const auto& [path, route] : run->routes) {
    const Route* rt = &route;
    srv.Post(path, [rt](const httplib::Request& req, httplib::Response& res,
                        const httplib::ContentReader& read_content) {
      std::string body;
      if (!ReadBody(req, read_content, body)) {
        res.status = 400;
        return;
      }
      LoopbackServer::RequestReceived();
      Json fields = Json::object();
      auto parsed = ParseJson(body);
      if (parsed.ok() && parsed->is_object()) fields = std::move(*parsed);
      // Ends when the caller hangs up or the server stops.
      Context ctx = LoopbackServer::RequestContext();
      Context::CancelFunc cancel = [] {};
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

  ASSIGN_OR_RETURN(int port, srv.Bind());
  Json endpoint{{"port", port}, {"token", run->token}, {"pid", platform::CurrentProcessId()}};
  RETURN_IF_ERROR(platform::WriteFileAtomic(run->endpoint_file, DumpJson(endpoint)));
  srv.Run();

  StopFunc stop = [run] {
    std::call_once(run->stopped, [&] {
      std::error_code ec;
      std::filesystem::remove(run->endpoint_file, ec);
      run->server.Shutdown(kStopGrace);
    });
  };
  return stop;
}

}  // namespace velmora::control
