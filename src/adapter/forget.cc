#include "adapter/forget.h"

#include <filesystem>
#include <system_error>

#include "tavro/blob/s3/options.h"
#include "tavro/repo/cache_dir.h"
#include "tavro/repo/disconnect.h"
#include "tavro/repo/secrets.h"

namespace velmora::adapter {

void Forget(const Context& ctx, const Paths& paths, int64_t service_id) {
  namespace fs = std::filesystem;
  std::error_code ignored;
  // Without a configured folder there is nothing of ours to remove; never
  // resolve the names against the working directory.
  const std::string config = ConfigFile(paths, service_id);
  if (!config.empty()) {
    if (tavro::repo::Disconnect(ctx, config).failed()) {
      // The file did not read (edited by hand, damaged): its storage is
      // unknown, but the names of what it leaves behind are not.
      fs::remove(config, ignored);
      fs::remove(fs::path(config + ".mlock"), ignored);
      tavro::blob::ConnectionInfo s3;
      s3.type = std::string(tavro::blob::s3::kBackendType);
      tavro::repo::DeleteStorageSecrets(tavro::repo::NormalAbsolutePath(config), s3)
          .Ignore("forgetting goes on without the keyring");
    }
    fs::remove(OwedSettingsFile(paths, service_id), ignored);
  }
  const std::string cache = CacheFolder(paths, service_id);
  if (!cache.empty()) fs::remove_all(cache, ignored);
}

}  // namespace velmora::adapter
