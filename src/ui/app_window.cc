#include "ui/app_window.h"

#include "ui/page.h"

namespace velmora::ui {

namespace {

AppShell ShellOf(std::unique_ptr<platform::Window>& window) {
  AppShell shell;
  shell.close_window = [&window] {
    platform::PostToMain([&window] {
      if (window) window->Close();
    });
  };
  shell.window = [&window] { return window.get(); };
  return shell;
}

}  // namespace

AppWindow::AppWindow(const store::Dirs& dirs, AgentLauncher launcher)
    : app_(dirs, std::move(launcher), ShellOf(window_)) {}

AppWindow::~AppWindow() {
  // Answers that come after this go nowhere: the window drops them.
  app_.Shutdown();
  calls_.Wait();
  window_.reset();
}

Error AppWindow::Open(std::function<void()> on_closed) {
  platform::WindowOptions wo;
  wo.title = "Velmora Yedekleme";
  wo.assets = [](std::string_view path) { return PageAsset(path, PageHost::kWindow); };
  wo.languages = platform::UiLanguages();
  // Calls wait for the agent or the user: never on the main thread.
  wo.on_call = [this](std::string message, platform::BridgeReply reply) {
    calls_.Start([this, message = std::move(message), reply = std::move(reply)] {
      reply(app_.Handle(message));
    });
  };
  wo.on_closed = std::move(on_closed);
  ASSIGN_OR_RETURN(window_, platform::OpenWindow(std::move(wo)));
  return {};
}

}  // namespace velmora::ui
