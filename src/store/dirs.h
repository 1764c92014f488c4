// The program's folders and the engine paths derived from them.
#pragma once

#include <string>

namespace velmora::store {

struct EnginePaths {
  std::string config_dir;  // per-service repository connection files
  std::string cache_dir;   // repository caches
};

struct Dirs {
  std::string data;   // settings, endpoint file, repository connections
  std::string cache;  // repository caches
  std::string logs;   // the agent's log

  EnginePaths Engine() const;
};

// Data = config folder/"Velmora Yedekleme"; Cache and Logs under the cache
// folder/"Velmora Yedekleme". A folder that cannot be found starts from "".
Dirs DefaultDirs();

}  // namespace velmora::store
