// Where a restore writes. Paths are relative to the restored entry, with
// "/" between names; the restored entry itself is the empty path.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "tavro/restore/entry.h"
#include "tavro/restore/names.h"

namespace tavro::restore {

class Output {
 public:
  virtual ~Output() = default;

  // Whether several tasks may call the operations at once.
  virtual bool Parallelizable() const = 0;

  // The naming rules of where the output writes. Restore writes no entry
  // whose name they refuse, and on a case-insensitive target none of the
  // entries of a directory whose names differ only in letter case.
  virtual NameRules TargetNameRules() const = 0;

  // Before the directory's contents.
  virtual Error BeginDirectory(const Context& ctx, const std::string& path,
                               const Directory& dir) = 0;
  // After the directory's contents (times set here stay).
  virtual Error FinishDirectory(const Context& ctx, const std::string& path,
                                const Directory& dir) = 0;
  // Writes the file; `progress` receives each block's byte count as it is
  // written.
  virtual Error WriteFile(const Context& ctx, const std::string& path, const File& file,
                          const std::function<void(int64_t)>& progress) = 0;
  // Whether the file is already there with the same size and time, for
  // incremental restores.
  virtual bool FileExists(const std::string& path, const File& file) = 0;
  virtual Error CreateSymlink(const Context& ctx, const std::string& path, const Symlink& link) = 0;
  // Whether a link is already there.
  virtual bool SymlinkExists(const std::string& path, const Symlink& link) = 0;
  virtual Error Close(const Context& ctx) = 0;
};

}  // namespace tavro::restore
