// The page's files as the window and the browser mode serve them: the
// embedded front-end plus "bridge.js", which defines `App` for the page's
// host.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/window.h"

namespace velmora::ui {

// The front-end files embedded at build time.
std::span<const platform::WebAsset> FrontendFiles();

enum class PageHost {
  kWindow,   // App calls go through the window's message bridge
  kBrowser,  // App calls go to the browser mode's JSON endpoint
};

// The file at `path` ("index.html", "bridge.js", ...) or none.
std::optional<platform::WebAsset> PageAsset(std::string_view path, PageHost host);

}  // namespace velmora::ui
