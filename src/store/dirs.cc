/*
 * Builds the program's folder layout: settings data in a product folder under the user config
 * folder, cache and logs as separate subfolders of a product folder under the user cache folder,
 * and the engine's repository connection folder "depolar" below data.
 */
#include "store/dirs.h"

#include <filesystem>

#include "platform/folders.h"

namespace velmora::store {

namespace {
constexpr const char* kProductFolder = "Velmora Yedekleme";

std::string Join(const std::string& a, const std::string& b) {
  return (std::filesystem::path(a) / b).string();
}
}  // namespace

EnginePaths Dirs::Engine() const { return EnginePaths{Join(data, "depolar"), cache}; }

Dirs DefaultDirs() {
  std::string config = platform::UserConfigDir();
  std::string cache = platform::UserCacheDir();
  std::string base = Join(cache, kProductFolder);
  return Dirs{Join(config, kProductFolder), Join(base, "Cache"), Join(base, "Logs")};
}

}  // namespace velmora::store
