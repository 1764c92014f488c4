// The in-memory state of one pack of a write manager (internal).
#pragma once

#include <string>
#include <unordered_map>

#include "common/gather.h"
#include "tavro/content/manager/write_manager.h"

namespace tavro::content::manager {

struct WriteManager::Pack {
  std::string id;
  std::string prefix;
  velmora::gather::WriteBuffer data;
  std::unordered_map<ID, Info> items;
  // The stored contents as they were when the pack left the pending list;
  // readers use this while the upload appends the local index to `data`.
  velmora::gather::Bytes frozen;
  bool left_pending = false;
  bool finished = false;
};

}  // namespace tavro::content::manager
