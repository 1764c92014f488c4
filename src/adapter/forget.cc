#include "adapter/forget.h"

#include <filesystem>
#include <system_error>

#include "common/strings.h"

namespace velmora::adapter {

void Forget(const Context&, const store::EnginePaths& paths, int64_t service_id) {
  namespace fs = std::filesystem;
  std::error_code ignored;
  // Without a configured folder there is nothing of ours to remove; never
  // resolve the names against the working directory.
  if (!paths.config_dir.empty()) {
    fs::path config = fs::path(paths.config_dir) / StrCat("depo-", service_id, ".config");
    fs::remove(config, ignored);
    fs::remove(fs::path(config.string() + ".mlock"), ignored);
  }
  if (!paths.cache_dir.empty()) {
    fs::remove_all(fs::path(paths.cache_dir) / StrCat("depo-", service_id), ignored);
  }
}

}  // namespace velmora::adapter
