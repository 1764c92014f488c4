// Connecting a client to a repository (a configuration file and a cache
// directory) and opening a connected repository from its file.
#pragma once

#include <string>

#include "common/context.h"
#include "common/result.h"
#include "tavro/blob/storage.h"
#include "tavro/repo/local_config.h"
#include "tavro/repo/repository.h"

namespace tavro::repo {

struct ConnectOptions {
  ClientOptions client;
  // cache_directory "" : the default one; content_cache_size_bytes 0:
  // no caching at all.
  CachingOptions caching;
};

// Writes `config_file` for the repository in `storage` and proves it by
// opening the repository once. Nothing is left behind when that fails: an
// empty storage gives kNotInitialized ("repository not initialized in the
// provided storage"), a wrong password the invalid-password error.
Error Connect(const Context& ctx, const std::string& config_file, blob::StoragePtr storage,
              const std::string& password, const ConnectOptions& options,
              const OpenOptions& open_options = {}, const Environment& env = ProcessEnvironment());

// Opens the repository `config_file` connects to.
Result<std::unique_ptr<Repository>> Open(const Context& ctx, const std::string& config_file,
                                         const std::string& password,
                                         const OpenOptions& options = {},
                                         const Environment& env = ProcessEnvironment());

// The cache settings of `caching` with the defaults filled in.
CacheSettings CacheSettingsOf(const std::optional<CachingOptions>& caching);

}  // namespace tavro::repo
