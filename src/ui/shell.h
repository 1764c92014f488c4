// The window role's two shells: the desktop window, and the browser mode
// that serves the same page to a web browser on the loopback interface (for
// development and tests).
#pragma once

#include <functional>
#include <string>

#include "store/dirs.h"
#include "ui/agent_link.h"

namespace velmora::ui {

struct ShellOptions {
  std::string app_id;      // single-instance name: the product identifier + ".ui"
  AgentLauncher launcher;  // how App starts an agent
};

// Opens the window and runs until it closes; returns the exit status. A
// second start shows the first window and ends with 0; no display ends
// with 1 and one sentence on standard error.
int RunWindow(const store::Dirs& dirs, const ShellOptions& options);

// Serves the page and App's endpoint on 127.0.0.1 and prints the page's
// address (with its token) on standard output; runs until asked to end.
int RunBrowserMode(const store::Dirs& dirs, const ShellOptions& options);

}  // namespace velmora::ui
