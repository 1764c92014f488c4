// The records of the restore screen: snapshots and the entries of their
// folders.
#pragma once

#include <cstdint>
#include <string>

#include "common/time.h"

namespace velmora::adapter {

// One snapshot as listed.
struct Snap {
  std::string id;
  std::string host;
  std::string user;
  std::string path;  // the folder that was backed up, as its device spells it
  Time time;         // start of the backup
  // Totals of the whole tree: from the root folder's summary when it has
  // one, else from the snapshot's statistics.
  int64_t files = 0;
  int64_t dirs = 0;
  int64_t bytes = 0;
  int errors = 0;
  bool partial = false;      // the backup did not finish (checkpoint, cancelled)
  bool this_device = false;  // made by this device: same host and user, exactly
};

// One entry of a snapshot folder.
struct Item {
  std::string name;
  bool dir = false;
  int64_t size = 0;  // a folder's is its subtree's
  Time mod_time;     // a folder's is its subtree's latest
};

}  // namespace velmora::adapter
