// Test support: the output options of a restore to the local file system.
#pragma once

#include <string>

#include "tavro/restore/filesystem_output.h"

namespace tavro::restore::testing {

// What the restore command asks for, with the overwrite choice.
inline FilesystemOutputOptions SystemOutput(const std::string& target, bool overwrite) {
  FilesystemOutputOptions o;
  o.target_path = target;
  o.overwrite_directories = true;
  o.overwrite_files = overwrite;
  o.overwrite_symlinks = overwrite;
  o.ignore_permission_errors = true;
  o.write_files_atomically = true;
  o.skip_owners = true;
  return o;
}

}  // namespace tavro::restore::testing
