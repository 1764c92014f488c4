// Where a service's repository lives, who this device is to it, and the
// local folders the engine keeps for it.
#pragma once

#include <cstdint>
#include <string>

#include "store/dirs.h"

namespace velmora::adapter {

// Built by the agent from a stored service; passed by value.
struct Target {
  int64_t service_id = 0;  // names the connection file and cache folder
  // As the panel gave it: may carry "https://" or "http://" and a trailing "/".
  std::string endpoint;
  std::string region;  // may be empty
  std::string bucket;
  std::string prefix;  // key prefix of the repository; may be empty
  std::string access_key;
  std::string secret_key;
  // This device's snapshot identity inside a repository several devices
  // may share.
  std::string hostname;
  std::string username;
};

// ConfigDir holds the connection files, CacheDir the per-service caches.
using Paths = store::EnginePaths;

// ConfigDir/"depo-<id>.config"; "" without a ConfigDir, so that nothing is
// ever resolved against the working folder.
std::string ConfigFile(const Paths& paths, int64_t service_id);
// CacheDir/"depo-<id>"; "" without a CacheDir.
std::string CacheFolder(const Paths& paths, int64_t service_id);
// Beside the connection file: present while the repository's first
// settings (default policy, maintenance parameters) are still owed.
std::string OwedSettingsFile(const Paths& paths, int64_t service_id);

}  // namespace velmora::adapter
