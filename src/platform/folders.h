// The user's per-user folders. Errors finding them give "" (callers then
// build paths from an empty folder name).
#pragma once

#include <string>

namespace velmora::platform {

// Roaming configuration folder (Linux: $XDG_CONFIG_HOME or ~/.config).
// Relative XDG values are ignored; without $HOME the user database gives the
// home folder.
std::string UserConfigDir();
// Local cache folder (Linux: $XDG_CACHE_HOME or ~/.cache), same rules.
std::string UserCacheDir();

}  // namespace velmora::platform
