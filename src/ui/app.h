// `App`, the one object the page's script calls: each method either posts
// to one route of the agent's control API or acts here, in the window's
// process (dialogs, the kit file, the browser, the file manager).
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "common/context.h"
#include "common/result.h"
#include "platform/window.h"
#include "store/dirs.h"
#include "ui/agent_link.h"

namespace velmora::ui {

// What the window shell does for App.
struct AppShell {
  // Closes the window (after QuitAgent). Any thread.
  std::function<void()> close_window;
  // The window that parents dialogs; null when there is none.
  std::function<const platform::Window*()> window;
};

// The names of App's methods, in the order the page sees them.
const std::vector<std::string>& AppMethodNames();

class App {
 public:
  App(store::Dirs dirs, AgentLauncher launcher, AppShell shell);

  // Runs one call of the page: `message` is the JSON text
  // {"method": name, "args": [...]}. Returns the result's JSON text, or an
  // error whose text the page sees. Blocks (it may wait for the agent or
  // the user); safe from many threads.
  Result<std::string> Handle(const std::string& message);

  // The largest call accepted from the page (the control API reads no more).
  static constexpr size_t kMaxMessage = 1 << 20;

  // Ends every call still waiting (for the agent or a dialog) with an error;
  // later calls fail at once. For closing the window.
  void Shutdown();

 private:
  Result<std::string> SaveRecoveryKit(int64_t id);
  Result<std::string> SuggestedFolders();
  Result<std::string> QuitAgent();
  Result<std::string> ApplyUpdate();

  const store::Dirs dirs_;
  Context ctx_;
  Context::CancelFunc cancel_;
  AgentLink link_;
  const AppShell shell_;
};

}  // namespace velmora::ui
