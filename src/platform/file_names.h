// What the local file systems accept as file names, for writing names that
// were made on another system (a Linux tree restored on Windows, or the
// other way round).
//
// One answer for the whole machine: volumes are not probed one by one.
// Linux: names are bytes and letter case counts, so neither rule below
// holds. A Windows port returns both.
#pragma once

namespace velmora::platform {

struct FileNameRules {
  // Windows names: a device name (CON, AUX, COM1, ... with any extension),
  // a trailing dot or space, "\" and ":" do not name one plain file.
  bool windows_names = false;
  // Names that differ only in letter case name the same file.
  bool case_insensitive = false;
};

// The rules of the local file systems.
FileNameRules LocalFileNameRules();

}  // namespace velmora::platform
