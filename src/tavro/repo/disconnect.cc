/*
 * Disconnect loads the file and then works through the removal steps. RemoveCacheDirectory guards
 * the one step that deletes a whole tree, and it logs any refusal instead of failing, so the
 * config file is still removed.
 */
#include "tavro/repo/disconnect.h"

#include <filesystem>
#include <system_error>

#include "common/strings.h"
#include "tavro/repo/cache_dir.h"
#include "tavro/repo/secrets.h"

namespace tavro::repo {
namespace {

namespace fs = std::filesystem;
using velmora::StrCat;

void RemoveCacheDirectory(const std::string& dir, const blob::DebugLog& log) {
  // An empty value means no cache directory was recorded.
  if (dir.empty()) return;
  if (!fs::path(dir).is_absolute()) {
    log("cache directory was not absolute, refusing to delete");
    return;
  }
  if (Error refused = CheckCacheDirectoryDeletable(dir); refused.failed()) {
    log(StrCat("unable to remove cache directory: ", refused.text()));
    return;
  }
  std::error_code ec;
  // The error_code overload reports a failure in ec instead of throwing, so the failure can be
  // logged.
  fs::remove_all(dir, ec);
  if (ec) log(StrCat("unable to remove cache directory: ", ec.message()));
}

}  // namespace

Error Disconnect(const velmora::Context& ctx, const std::string& config_file,
                 const blob::DebugLog& log_to, const Environment& env) {
  RETURN_IF_ERROR(ctx.Err());
  // A null log is replaced by a no-op, so later steps can call log without checking it.
  const blob::DebugLog log = log_to ? log_to : [](std::string_view) {};
  ASSIGN_OR_RETURN(LocalConfig config, LoadConfigFromFile(config_file, env));
  // Only the directory recorded in the file is passed here, never one taken from the environment.
  if (config.caching) RemoveCacheDirectory(config.caching->RecordedCacheDirectory(), log);

  std::error_code ec;
  // Removing a lock file that does not exist is not an error, so ec is set only by a real failure.
  fs::remove(config_file + ".mlock", ec);
  if (ec) log(StrCat("unable to remove maintenance lock file: ", ec.message()));

  if (config.storage) {
    if (Error err = DeleteStorageSecrets(config_file, *config.storage); err.failed()) {
      log(StrCat("unable to remove stored storage secrets: ", err.text()));
    }
  }

  // ec is reused here, and the error_code overload clears it on success, so a lock file failure
  // does not carry over.
  fs::remove(config_file, ec);
  if (ec) return Error::New(ec.message()).Wrap("error removing config file");
  return Error();
}

}  // namespace tavro::repo
