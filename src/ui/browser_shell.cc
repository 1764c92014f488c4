/*
 * Runs the page as a local web service for an ordinary browser. It builds a random token, serves
 * the embedded page files on GET, and passes POSTs to /app into App::Handle only when their
 * X-Token header carries that token. Each answer is wrapped as {"data": ...} or {"error": ...},
 * the envelope the browser's bridge.js unpacks. The address goes to standard output with the token
 * in its fragment, and the function then blocks until a termination request, shutting down App
 * before the server.
 */
#include <openssl/crypto.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>

#include "common/json.h"
#include "common/random.h"
#include "common/strings.h"
#include "control/loopback_server.h"
#include "platform/termination.h"
#include "platform/window.h"
#include "ui/app.h"
#include "ui/page.h"
#include "ui/shell.h"

namespace velmora::ui {

namespace {

// A length mismatch returns false before any bytes are read. Equal lengths are compared with
// CRYPTO_memcmp, whose time does not depend on where the first difference is. For example, a
// missing header gives "" against the 48-character token and fails on length.
bool TokenMatches(const std::string& got, const std::string& want) {
  return got.size() == want.size() && CRYPTO_memcmp(got.data(), want.data(), want.size()) == 0;
}

void ServeFile(const httplib::Request& req, httplib::Response& res) {
  // Drops the leading '/', so "/" becomes "" and then index.html, and "/app.js" becomes "app.js".
  // Only embedded files or the browser flavour of bridge.js are found.
  std::string path = req.path.substr(1);
  if (path.empty()) path = "index.html";
  auto asset = PageAsset(path, PageHost::kBrowser);
  if (!asset) {
    res.status = 404;
    res.set_content("yok\n", "text/plain; charset=utf-8");
    return;
  }
  res.set_header("Content-Security-Policy", platform::kPageSecurityPolicy);
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_header("Cache-Control", "no-store");
  res.set_content(std::string(asset->bytes), std::string(asset->mime));
}

}  // namespace

int RunBrowserMode(const store::Dirs& dirs, const ShellOptions& options) {
  // Ended by a termination request (Ctrl-C); set up before any thread.
  std::mutex mu;
  // The watcher's callback and the final wait share `ending` under `mu`; the predicate wait also
  // covers a request that arrived before the wait began.
  std::condition_variable cv;
  bool ending = false;
  auto watch = platform::WatchTermination([&] {
    std::lock_guard lock(mu);
    ending = true;
    cv.notify_all();
  });
  if (watch.failed()) {
    std::fprintf(stderr, "Hata: %s\n", watch.error().text().c_str());
    return 1;
  }
  // 24 random bytes become a 48-character lowercase hex token, the form bridge.js matches with
  // [0-9a-f]+.
  auto raw = RandomBytes(24);
  if (raw.failed()) {
    std::fprintf(stderr, "Hata: %s\n", raw.error().text().c_str());
    return 1;
  }
  const std::string token = HexEncode(*raw);

  // No window exists in this mode, so App gets a default AppShell.
  App app(dirs, options.launcher, AppShell{});
  control::LoopbackServer server;
  server.Get(R"(/[A-Za-z0-9._-]*)", ServeFile);
  server.Post("/app", [&](const httplib::Request& req, httplib::Response& res) {
    // A wrong or missing token is answered with 403 before App sees the body.
    if (!TokenMatches(req.get_header_value("X-Token"), token)) {
      res.status = 403;
      res.set_content("yasak", "text/plain; charset=utf-8");
      return;
    }
    control::LoopbackServer::RequestReceived();
    auto out = app.Handle(req.body);
    if (out.failed()) {
      res.set_content(DumpJson(Json{{"error", out.error().text()}}) + "\n", "application/json");
    } else {
      // `*out` is already JSON text and is spliced in unquoted.
      res.set_content("{\"data\":" + *out + "}\n", "application/json");
    }
  });
  auto port = server.Bind();
  if (port.failed()) {
    std::fprintf(stderr, "Hata: %s\n", port.error().text().c_str());
    return 1;
  }
  // The address is printed only once the port is bound, so a reader of standard output can connect
  // at once.
  server.Run();
  std::printf("http://127.0.0.1:%d/#token=%s\n", *port, token.c_str());
  std::fflush(stdout);
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return ending; });
  }
  // App is shut down first; the server then gets up to two seconds to stop.
  app.Shutdown();
  server.Shutdown(std::chrono::seconds(2));
  return 0;
}

}  // namespace velmora::ui
