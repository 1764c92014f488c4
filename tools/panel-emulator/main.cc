// velmora-panel-emulator: a small HTTP server that answers the customer
// panel's REST API from a JSON configuration, for tests, benchmarks and
// demonstrations.
//
//   velmora-panel-emulator --listen 127.0.0.1:PORT --config FILE
//
// Port 0 picks a free port. The first line on standard output is
// "listening on HOST:PORT" once requests are accepted.
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

#include "config.h"
#include "panel.h"

namespace {

using velmora::emulator::Panel;
using velmora::emulator::Reply;
using velmora::emulator::Request;

// The server rejects request bodies over 1 MiB before Serve runs; the error handler below then
// answers with status 413 and a JSON body.
constexpr size_t kMaxRequestBody = 1024 * 1024;

// Serve sets this on every reply the panel builds, and the error handler checks it so it leaves
// such replies untouched.
constexpr char kOwnReply[] = "X-Emulator-Reply";

// Shared by the signal handler and the watcher thread; the handler only sets it, and the watcher
// stops the server.
std::atomic<bool> g_stop{false};

void OnSignal(int) { g_stop = true; }

// Returns 2 so callers can pass it straight on as the exit status; --help prints the same text but
// exits 0.
int Usage(const char* why) {
  if (why) std::cerr << "velmora-panel-emulator: " << why << "\n";
  std::cerr << "usage: velmora-panel-emulator --listen HOST:PORT --config FILE\n"
               "  HOST:PORT  address to listen on, e.g. 127.0.0.1:0 (0 picks a free port)\n"
               "  FILE       JSON with \"accounts\", \"services\" and \"latest\"\n";
  return 2;
}

// "127.0.0.1:8080" or "[::1]:0" into host and port.
bool SplitListen(const std::string& text, std::string& host, int& port) {
  // Splits at the last colon so colons inside a bracketed IPv6 host stay in the host. For example,
  // "[::1]:0" gives host "::1" and port 0.
  size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == text.size()) return false;
  host = text.substr(0, colon);
  if (host.front() == '[') {
    if (host.back() != ']' || host.size() < 3) return false;
    host = host.substr(1, host.size() - 2);
  }
  std::string digits = text.substr(colon + 1);
  // Capping the port at five digits keeps the int from overflowing before the range check; "65536"
  // still fails that check.
  if (digits.size() > 5) return false;
  port = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
    port = port * 10 + (c - '0');
  }
  return port <= 65535;
}

// Builds the same "ok"/"error"/"code" body as the panel's own error replies, for answers made
// outside Panel.
std::string JsonError(std::string_view code, std::string_view text) {
  velmora::Json body = velmora::Json::object();
  body["ok"] = false;
  body["error"] = text;
  body["code"] = code;
  return velmora::DumpJson(body);
}

// The test hooks can dump escrowed passwords and end sessions; when the
// emulator listens on a public address for a demonstration, only this
// computer may use them.
bool IsLoopbackPeer(const std::string& addr) {
  // Compares the textual peer address, so IPv4 loopback, IPv6 "::1" and IPv4-mapped loopback are
  // accepted.
  return addr == "::1" || addr.rfind("127.", 0) == 0 || addr.rfind("::ffff:127.", 0) == 0;
}

void Serve(Panel& panel, const httplib::Request& hreq, httplib::Response& hres) {
  // Hook paths from other peers get 403 here, before Panel::Handle or its request log sees them.
  if (hreq.path.rfind("/_emulator/", 0) == 0 && !IsLoopbackPeer(hreq.remote_addr)) {
    hres.status = 403;
    hres.set_content(
        JsonError("forbidden", "Test kancaları yalnızca bu bilgisayardan kullanılabilir."),
        "application/json");
    return;
  }
  Request req;
  req.method = hreq.method;
  req.path = hreq.path;
  req.authorization = hreq.get_header_value("Authorization");
  req.user_agent = hreq.get_header_value("User-Agent");
  req.content_type = hreq.get_header_value("Content-Type");
  req.body = hreq.body;
  Reply reply = panel.Handle(req);
  // The sleep happens on the server worker thread after Handle has returned and released the
  // panel's lock, so other requests proceed during a stall.
  if (reply.stall.count() > 0) std::this_thread::sleep_for(reply.stall);
  // Marks replies the panel made, so the error handler leaves them alone
  // (an injected failure may have an empty body on purpose).
  hres.set_header(kOwnReply, "1");
  switch (reply.kind) {
    case Reply::Kind::kNormal:
      hres.status = reply.status;
      hres.set_content(reply.body, reply.content_type.c_str());
      break;
    case Reply::Kind::kCut:
      // Promise a body, then fail to produce it: the server drops the
      // connection part-way through the reply.
      hres.status = 200;
      // The provider reports failure on its first call, so the server sends the headers for a
      // 1024-byte body and then drops the connection.
      hres.set_content_provider(1024, "application/json",
                                [](size_t, size_t, httplib::DataSink&) { return false; });
      break;
    case Reply::Kind::kOversize: {
      // A valid envelope padded to the requested size, streamed.
      const std::string head = "{\"ok\":true,\"pad\":\"";
      const std::string tail = "\"}";
      // The total is at least the head plus the tail so the JSON stays well formed. With 64 bytes,
      // the 18-byte head is followed by 44 'x' characters and the 2-byte tail.
      size_t total = std::max(reply.oversize_bytes, head.size() + tail.size());
      hres.status = 200;
      hres.set_content_provider(
          total, "application/json",
          [head, tail, total](size_t offset, size_t length, httplib::DataSink& sink) {
            std::string chunk;
            // Each call yields at most 64 KiB. Bytes are chosen by absolute offset, so a chunk
            // boundary can fall inside the head or the tail.
            size_t end = std::min(total, offset + std::min<size_t>(length, 64 * 1024));
            for (size_t i = offset; i < end; ++i) {
              if (i < head.size()) {
                chunk.push_back(head[i]);
              } else if (i >= total - tail.size()) {
                chunk.push_back(tail[i - (total - tail.size())]);
              } else {
                chunk.push_back('x');
              }
            }
            return sink.write(chunk.data(), chunk.size());
          });
      break;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string listen;
  std::string config_path;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      Usage(nullptr);
      return 0;
    }
    // A value is taken from the next argument only if one exists; a trailing "--listen" is
    // otherwise reported as unexpected.
    if ((arg == "--listen" || arg == "--config") && i + 1 < argc) {
      (arg == "--listen" ? listen : config_path) = argv[++i];
    } else if (arg.rfind("--listen=", 0) == 0) {
      listen = arg.substr(9);
    } else if (arg.rfind("--config=", 0) == 0) {
      config_path = arg.substr(9);
    } else {
      return Usage(("unexpected argument: " + arg).c_str());
    }
  }
  if (config_path.empty()) return Usage("--config is required");
  // Without --listen, the emulator binds only to loopback on a free port.
  if (listen.empty()) listen = "127.0.0.1:0";
  std::string host;
  int port = 0;
  if (!SplitListen(listen, host, port)) {
    return Usage(("--listen wants HOST:PORT, got \"" + listen + "\"").c_str());
  }

  std::ifstream in(config_path, std::ios::binary);
  if (!in) {
    std::cerr << "velmora-panel-emulator: cannot read " << config_path << "\n";
    return 1;
  }
  std::stringstream text;
  text << in.rdbuf();
  auto config = velmora::emulator::ParseConfig(text.str());
  if (config.failed()) {
    std::cerr << "velmora-panel-emulator: " << config_path << ": " << config.error().text() << "\n";
    return 1;
  }
  Panel panel(std::move(*config));

  httplib::Server server;
  server.set_payload_max_length(kMaxRequestBody);
  // The handler captures panel by reference, which holds because the server stops inside main,
  // before panel is destroyed.
  auto handler = [&panel](const httplib::Request& req, httplib::Response& res) {
    Serve(panel, req, res);
  };
  // ".*" matches every path, so all routing and 404s come from Panel rather than the server.
  server.Get(".*", handler);
  server.Post(".*", handler);
  server.Put(".*", handler);
  server.Delete(".*", handler);
  server.Patch(".*", handler);
  server.Options(".*", handler);
  // Whatever the server refuses on its own (too large, unparsable) still
  // answers with the panel's envelope.
  server.set_error_handler(
      httplib::Server::HandlerWithResponse([](const httplib::Request&, httplib::Response& res) {
        // Replies that already have a body, or that Serve marked, pass through unchanged, which
        // keeps deliberately empty injected failures empty.
        if (!res.body.empty() || res.has_header(kOwnReply)) {
          return httplib::Server::HandlerResponse::Unhandled;
        }
        if (res.status == 413) {
          res.set_content(JsonError("payload_too_large", "İstek gövdesi çok büyük."),
                          "application/json");
        } else {
          res.set_content(JsonError("bad_request", "İstek anlaşılamadı."), "application/json");
        }
        return httplib::Server::HandlerResponse::Handled;
      }));
  server.set_exception_handler(
      [](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
        res.status = 500;
        res.set_content(JsonError("internal", "Panelde beklenmeyen bir hata oluştu."),
                        "application/json");
      });

  // bind_to_any_port returns the chosen port, or a negative value on failure; both failure paths
  // end as 0 here.
  int bound = port;
  if (port == 0) {
    bound = server.bind_to_any_port(host);
    if (bound < 0) bound = 0;
  } else if (!server.bind_to_port(host, port)) {
    bound = 0;
  }
  if (bound <= 0) {
    std::cerr << "velmora-panel-emulator: cannot listen on " << listen << "\n";
    return 1;
  }

  std::signal(SIGTERM, OnSignal);
  std::signal(SIGINT, OnSignal);
  // Polls every 50 ms and calls server.stop from an ordinary thread rather than from inside the
  // signal handler.
  std::thread watcher([&server] {
    while (!g_stop) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    server.stop();
  });

  // A host containing a colon is IPv6 and is printed in brackets, so "::1" shows as "[::1]:PORT".
  bool v6 = host.find(':') != std::string::npos;
  std::printf("listening on %s%s%s:%d\n", v6 ? "[" : "", host.c_str(), v6 ? "]" : "", bound);
  // Flushed so a test reading a pipe sees the line before listen_after_bind blocks.
  std::fflush(stdout);

  bool ok = server.listen_after_bind();
  // Also set when listening ends for another reason, so the watcher loop exits and the join
  // returns.
  g_stop = true;
  watcher.join();
  return ok ? 0 : 1;
}
