/*
 * Builds a service's local file and folder names from the engine paths; each is "" when its base
 * directory is empty. The owed-settings name is the connection file name plus ".ilk-ayar", for
 * example "/veri/depolar/depo-12.config.ilk-ayar".
 */
#include "adapter/target.h"

#include <filesystem>

#include "common/strings.h"

namespace velmora::adapter {

std::string ConfigFile(const Paths& paths, int64_t service_id) {
  if (paths.config_dir.empty()) return "";
  return (std::filesystem::path(paths.config_dir) / StrCat("depo-", service_id, ".config"))
      .string();
}

std::string CacheFolder(const Paths& paths, int64_t service_id) {
  if (paths.cache_dir.empty()) return "";
  return (std::filesystem::path(paths.cache_dir) / StrCat("depo-", service_id)).string();
}

std::string OwedSettingsFile(const Paths& paths, int64_t service_id) {
  std::string config = ConfigFile(paths, service_id);
  return config.empty() ? "" : config + ".ilk-ayar";
}

}  // namespace velmora::adapter
