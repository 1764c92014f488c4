// What the window asks of the desktop: file dialogs, the default browser,
// the file manager and the user's well-known folders.
#pragma once

#include <string>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "common/result.h"

namespace velmora::platform {

class Window;

struct SaveDialogOptions {
  std::string title;
  std::string folder;        // where the dialog starts
  std::string name;          // the suggested file name
  std::string filter_label;  // "Metin dosyası"
  std::string filter_glob;   // "*.txt"
};

// The dialogs wait for the user on the calling thread, which must not be the
// main thread (the dialog runs there). `parent` may be null. A cancelled
// dialog gives "" and no error. Saving asks before replacing a file. The
// wait ends with the context's error when `ctx` ends.
Result<std::string> PickFolder(const Context& ctx, const Window* parent, const std::string& title);
Result<std::string> AskSavePath(const Context& ctx, const Window* parent,
                                const SaveDialogOptions& options);

// Opens `url` in the user's default browser; does not wait for it.
Error OpenInBrowser(const std::string& url);

// Shows `path` in the file manager, selected where the file manager can.
Error ShowInFileManager(const std::string& path);

enum class KnownFolder { kDocuments, kDesktop, kPictures, kMusic, kVideos, kDownloads };
// The folder as the user's desktop names it ("Belgeler" on a Turkish one);
// "" when it is not set.
std::string KnownFolderPath(KnownFolder folder);

// The user's home folder ("" when unknown).
std::string HomeFolder();

// This platform's short name: "linux", "windows", "darwin".
std::string PlatformName();

}  // namespace velmora::platform
