/*
 * Runs the desktop window until it closes and returns the process exit status. GUI init failure
 * exits 1. A single-instance claim on a lock in the cache folder decides the path: a later start
 * returns 0 after the first instance's callback presents its window. The first start opens an
 * AppWindow whose close quits the main loop.
 */
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "platform/files.h"
#include "platform/window.h"
#include "ui/app_window.h"
#include "ui/shell.h"

namespace velmora::ui {

int RunWindow(const store::Dirs& dirs, const ShellOptions& options) {
  // Dialogs through the desktop portal where one runs (GTK falls back to
  // its own dialog where none does).
  ::setenv("GTK_USE_PORTAL", "1", /*overwrite=*/0);
  if (Error e = platform::InitGui(); e.failed()) {
    std::fprintf(stderr, "%s\n", e.text().c_str());
    return 1;
  }
  // Declared before the claim so the callback can capture it; it stays null until this instance
  // opens its window, which the callback checks.
  std::unique_ptr<AppWindow> shown;
  platform::MakeDirsOwnerOnly(dirs.cache).Ignore("the lock below reports a folder it cannot use");
  auto first = platform::ClaimSingleInstance(
      options.app_id, (std::filesystem::path(dirs.cache) / "pencere.lock").string(), [&shown] {
        if (shown && shown->window()) shown->window()->Present();
      });
  if (first.failed()) {
    std::fprintf(stderr, "Hata: %s\n", first.error().text().c_str());
    return 1;
  }
  // Not the first instance: the running one was asked to present its window.
  if (!*first) return 0;
  shown = std::make_unique<AppWindow>(dirs, options.launcher);
  if (Error e = shown->Open([] { platform::QuitMainLoop(); }); e.failed()) {
    std::fprintf(stderr, "Hata: %s\n", e.text().c_str());
    return 1;
  }
  platform::RunMainLoop();
  // Destroys the AppWindow, ending and awaiting its pending calls, before returning.
  shown.reset();
  return 0;
}

}  // namespace velmora::ui
