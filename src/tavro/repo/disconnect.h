// Ending a connection: the configuration file, its cache directory, its
// maintenance lock file and its stored secrets go.
#pragma once

#include <string>

#include "common/context.h"
#include "tavro/blob/clock.h"
#include "tavro/repo/local_config.h"

namespace tavro::repo {

// Loads `config_file` (failing as LoadConfigFromFile does) and removes, in
// order: the cache directory the file records (never TAVRO_CACHE_DIRECTORY's,
// and only when CheckCacheDirectoryDeletable allows it), the maintenance
// lock file `config_file` + ".mlock", the stored storage secrets and the
// file itself. Only a failure to load or to remove the file is returned; the
// other steps log what went wrong to `log` and go on.
Error Disconnect(const velmora::Context& ctx, const std::string& config_file,
                 const blob::DebugLog& log = {}, const Environment& env = ProcessEnvironment());

}  // namespace tavro::repo
