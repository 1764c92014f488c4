// The desktop window that hosts the embedded page, and the toolkit's main
// loop. The page is served from memory under its own address scheme; its
// script reaches the program through one bridge of asynchronous calls.
//
// Threading: everything here except PostToMain and the reply functions runs
// on the main thread (the one that called InitGui).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/result.h"

namespace velmora::platform {

// A file of the page: its path below the page's root ("index.html"), its
// MIME type and its bytes (alive as long as the program).
struct WebAsset {
  std::string_view path;
  std::string_view mime;
  std::string_view bytes;
};

// The one Content-Security-Policy of the page: scripts and styles only from
// the page's own files, so markup from outside cannot run script.
inline constexpr const char* kPageSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self'; object-src 'none'; base-uri 'none'";

// Keeps the C locale of the process as it is when the toolkit starts: a
// toolkit that switched it to the user's locale would print "3,3" for 3.3
// and upper-case "i" to "İ" in machine text. Call first thing in main, in
// every role.
void KeepProcessLocale();

// Starts the toolkit on the calling thread (the main thread from then on).
// Fails with one sentence when there is no display.
Error InitGui();

// Runs `fn` on the main thread soon. Safe from any thread; dropped when the
// main loop has ended.
void PostToMain(std::function<void()> fn);

// Answers one call of the page's script, exactly once, from any thread:
// the JSON text of the result, or an error whose text rejects the call.
using BridgeReply = std::function<void(Result<std::string> json)>;

// Receives a call of the page's script: its JSON text {"method", "args"}.
// Runs on the main thread and must not block.
using BridgeHandler = std::function<void(std::string message, BridgeReply reply)>;

struct WindowOptions {
  std::string title;
  int width = 1040, height = 720;
  int min_width = 860, min_height = 600;
  unsigned char background_rgb[3] = {247, 250, 248};
  // The page's files by path; "index.html" is the start page.
  std::function<std::optional<WebAsset>(std::string_view path)> assets;
  // The page's preferred languages, most wanted first ("tr-TR").
  std::vector<std::string> languages;
  BridgeHandler on_call;
  // Called on the main thread when the window has closed.
  std::function<void()> on_closed;
};

// One window with the page. Navigation away from the page and new windows
// are refused.
class Window {
 public:
  virtual ~Window() = default;

  // Brings the window to the front, un-minimised.
  virtual void Present() = 0;
  // Closes the window (on_closed follows).
  virtual void Close() = 0;
  virtual bool closed() const = 0;
  // The address of the page now shown.
  virtual std::string CurrentAddress() const = 0;

  // For tests and benchmarks: runs `body` as the body of an async function
  // in the page and hands its result, as JSON text, to `done` on the main
  // thread.
  virtual void RunScript(const std::string& body,
                         std::function<void(Result<std::string>)> done) = 0;
  // For tests: writes what the page shows as a PNG file, then calls `done`.
  virtual void SaveSnapshot(const std::string& png_path, std::function<void(Error)> done) = 0;
  // The toolkit's window, for parenting dialogs.
  virtual void* native() const = 0;
};

// The address the start page is loaded from.
inline constexpr const char* kPageAddress = "app://ui/index.html";

// Opens the window and starts loading the page.
Result<std::unique_ptr<Window>> OpenWindow(WindowOptions options);

// Runs the main loop until QuitMainLoop.
void RunMainLoop();
void QuitMainLoop();
// Runs pending main-loop work once, waiting at most a little for some.
void PumpMainLoop();

// One window per user. Registers `app_id` with the session: when another
// process holds it, asks that one to show its window and returns false
// (this process should end). Otherwise returns true; `on_second_instance`
// then runs on the main thread each time another process starts. Without a
// session bus the file lock at `lock_path` still keeps a second window out
// (it cannot raise the first one then).
Result<bool> ClaimSingleInstance(const std::string& app_id, const std::string& lock_path,
                                 std::function<void()> on_second_instance);

// The user's interface languages as page language tags ("tr-TR", "en"),
// most wanted first; never empty.
std::vector<std::string> UiLanguages();

}  // namespace velmora::platform
