// The window with the page and App behind it: page calls run on tasks of
// their own and answer on the main thread.
#pragma once

#include <functional>
#include <memory>

#include "common/task_group.h"
#include "platform/window.h"
#include "store/dirs.h"
#include "ui/agent_link.h"
#include "ui/app.h"

namespace velmora::ui {

class AppWindow {
 public:
  // On the main thread, after platform::InitGui.
  AppWindow(const store::Dirs& dirs, AgentLauncher launcher);
  // Ends the calls still waiting, waits for them, closes the window.
  ~AppWindow();

  // Opens the window; `on_closed` runs on the main thread once it closes.
  Error Open(std::function<void()> on_closed);
  // Null before Open.
  platform::Window* window() const { return window_.get(); }

 private:
  std::unique_ptr<platform::Window> window_;
  App app_;
  TaskGroup calls_;
};

}  // namespace velmora::ui
