// The user's per-user folders. Errors finding them give "" (callers then
// build paths from an empty folder name).
#pragma once

#include <string>

namespace velmora::platform {

// Roaming configuration folder (Linux: $XDG_CONFIG_HOME or ~/.config).
std::string UserConfigDir();
// Local cache folder (Linux: $XDG_CACHE_HOME or ~/.cache).
std::string UserCacheDir();

}  // namespace velmora::platform
