// What the agent needs of an open repository. The repository adapter
// provides the implementation.
#pragma once

#include "common/error.h"

namespace velmora::agent {

class OpenRepo {
 public:
  virtual ~OpenRepo() = default;
  // Bytes per second for uploads; 0 means no limit.
  virtual Error SetUploadLimit(double bytes_per_second) = 0;
  virtual Error Close() = 0;
};

}  // namespace velmora::agent
