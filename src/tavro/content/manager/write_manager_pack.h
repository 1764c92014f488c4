// The in-memory state of one pack of a write manager (internal).
#pragma once

#include <memory>
#include <string>
#include <unordered_map>

#include "common/gather.h"
#include "tavro/blob/storage.h"
#include "tavro/content/manager/write_manager.h"

namespace tavro::content::manager {

struct WriteManager::Pack {
  std::string id;
  std::string prefix;
  // Where the pack's bytes go as they come when the store keeps spools:
  // `data` then holds only the bytes after the first `spooled`.
  std::unique_ptr<blob::Spool> spool;
  int64_t spooled = 0;
  velmora::gather::WriteBuffer data;
  std::unordered_map<ID, Info> items;
  // The bytes in memory (from `frozen_offset` on) when the pack left the
  // pending list; readers use this while the upload appends the local
  // index to `data`.
  velmora::gather::Bytes frozen;
  int64_t frozen_offset = 0;
  bool left_pending = false;
  bool finished = false;

  int64_t Length() const { return spooled + static_cast<int64_t>(data.Length()); }
  // Appends the bytes in `data` to the spool; on failure they stay in
  // `data`.
  Error MoveToSpool() {
    if (data.Length() == 0) return Error();
    RETURN_IF_ERROR(spool->Append(data.View()));
    spooled += static_cast<int64_t>(data.Length());
    data = velmora::gather::WriteBuffer();
    return Error();
  }
};

}  // namespace tavro::content::manager
