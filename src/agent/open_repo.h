// What the agent needs of an open repository. The repository adapter
// provides the implementation.
#pragma once

#include <string>
#include <vector>

#include "agent/progress.h"
#include "common/context.h"
#include "common/error.h"
#include "store/config.h"

namespace velmora::agent {

class OpenRepo {
 public:
  virtual ~OpenRepo() = default;
  // Bytes per second for uploads; 0 means no limit.
  virtual Error SetUploadLimit(double bytes_per_second) = 0;
  virtual Error Close() = 0;
  // Brings the repository's policy up to date; nothing to do by default.
  virtual Error EnsurePolicy(const Context&) { return Error(); }
  // Backs up `folders`, one result each in `results` (also on failure).
  virtual Error Backup(const Context&, const std::vector<std::string>&, Progress&,
                       std::vector<store::FolderResult>*) {
    return Error::New("bu depo yedeklenemiyor");
  }
  // Maintenance after a successful backup; nothing to do by default.
  virtual Error Maintenance(const Context&) { return Error(); }
  // Re-encrypts the repository's keys under `new_password`; the open
  // repository stays usable. Repositories that cannot do it say so.
  virtual Error ChangePassword(const Context&, const std::string& /*new_password*/) {
    return Error::New("depo parola değiştirmeyi desteklemiyor");
  }
};

}  // namespace velmora::agent
