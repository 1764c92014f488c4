#include "ui/page.h"

#include "common/json.h"
#include "ui/app.h"

namespace velmora::ui {

namespace {

// Defines window.App: one promise-returning function per method. Results
// come back as JSON text; a failure rejects with an Error of the text.
std::string BridgeScript(PageHost host) {
  std::string names = DumpJson(Json(AppMethodNames()));
  std::string post;
  if (host == PageHost::kWindow) {
    post = R"JS(
  const post = (method, args) =>
    window.webkit.messageHandlers.bridge.postMessage(JSON.stringify({ method, args })).then(
      (text) => JSON.parse(text),
      (e) => { throw new Error(typeof e === "string" ? e : (e && e.message) || String(e)); });
)JS";
  } else {
    // The token comes in the address's fragment (never sent to the server)
    // and stays for this tab only.
    post = R"JS(
  const found = /(?:^#|&)token=([0-9a-f]+)/.exec(location.hash);
  if (found) {
    sessionStorage.setItem("velmora-token", found[1]);
    history.replaceState(null, "", location.pathname + location.search);
  }
  const token = sessionStorage.getItem("velmora-token") || "";
  const post = async (method, args) => {
    const res = await fetch("/app", {
      method: "POST",
      headers: { "Content-Type": "application/json", "X-Token": token },
      body: JSON.stringify({ method, args }),
    });
    const env = await res.json();
    if (typeof env.error === "string" && env.error !== "") throw new Error(env.error);
    return env.data;
  };
)JS";
  }
  return "\"use strict\";\n(() => {" + post + "  const app = {};\n  for (const name of " + names +
         ") app[name] = (...args) => post(name, args);\n"
         "  Object.defineProperty(window, \"App\", { value: Object.freeze(app) });\n})();\n";
}

}  // namespace

std::optional<platform::WebAsset> PageAsset(std::string_view path, PageHost host) {
  if (path == "bridge.js") {
    static const std::string window_script = BridgeScript(PageHost::kWindow);
    static const std::string browser_script = BridgeScript(PageHost::kBrowser);
    const std::string& s = host == PageHost::kWindow ? window_script : browser_script;
    return platform::WebAsset{"bridge.js", "text/javascript; charset=utf-8", s};
  }
  for (const auto& a : FrontendFiles()) {
    if (a.path == path) return a;
  }
  return std::nullopt;
}

}  // namespace velmora::ui
