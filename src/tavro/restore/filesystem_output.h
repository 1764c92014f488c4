// Restoring into a folder of the local file system.
//
// Names below the target come from the snapshot, so every name of a path is
// checked (names.h) and the path is walked from the target one folder at a
// time without following symbolic links: nothing is ever written outside
// the target or through a link, whatever the listing says. The target
// folder itself is the user's choice and may be reached through links.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/file_names.h"
#include "tavro/restore/output.h"

namespace tavro::restore {

struct FilesystemOutputOptions {
  std::string target_path;             // receives the entry
  bool overwrite_directories = false;  // accept an existing non-empty directory
  bool overwrite_files = false;        // replace an existing file
  bool overwrite_symlinks = false;     // replace an existing link
  // Permission-denied errors when setting owner, mode or times are ignored.
  bool ignore_permission_errors = false;
  // Each file goes to a temporary file beside it that is renamed over it.
  bool write_files_atomically = false;
  bool skip_owners = false;
  bool skip_permissions = false;
  bool skip_times = false;
  // Whole file-system blocks of zeros become holes, so that a sparse file
  // (a disk image, a database) takes on the target the room it took on the
  // source, not its full length.
  bool write_sparse_files = true;
  bool flush_files = false;  // to disk before closing
  // Names the target cannot hold are refused (names.h). Set explicitly
  // for a target whose file system is not the local kind, e.g. a Windows
  // volume mounted on Linux.
  NameRules name_rules = velmora::platform::LocalFileNameRules();
  // Receives what was restored not quite as stored, with the full path:
  // kTimeClamped. May be empty; may be called from several tasks at once.
  std::function<void(const std::string& path, const velmora::Error& warning)> on_warning;
};

// A modification time the target's file system cannot hold (year 2400 on a
// file system that ends in 2038, a far-past time): the nearest time it
// holds is set instead.
inline constexpr velmora::ErrorKind kTimeClamped{"time out of the file system's range"};

// The error of a write that found the target full (ENOSPC, or the user's
// quota: EDQUOT); its text is the system's.
inline constexpr velmora::ErrorKind kNoSpace{"no space left on the target"};

class FilesystemOutput : public Output {
 public:
  // `log` (may be empty) receives debug lines.
  explicit FilesystemOutput(FilesystemOutputOptions options,
                            std::function<void(std::string_view)> log = {});

  const FilesystemOutputOptions& options() const { return options_; }

  bool Parallelizable() const override { return true; }
  NameRules TargetNameRules() const override { return options_.name_rules; }
  Error BeginDirectory(const Context& ctx, const std::string& path, const Directory& dir) override;
  Error FinishDirectory(const Context& ctx, const std::string& path, const Directory& dir) override;
  Error WriteFile(const Context& ctx, const std::string& path, const File& file,
                  const std::function<void(int64_t)>& progress) override;
  bool FileExists(const std::string& path, const File& file) override;
  Error CreateSymlink(const Context& ctx, const std::string& path, const Symlink& link) override;
  bool SymlinkExists(const std::string& path, const Symlink& link) override;
  Error Close(const Context& ctx) override;

  struct Place;

 private:
  Error CreateDirectory(const std::string& path);
  Error WriteFileData(const Context& ctx, const Place& place, const File& file,
                      const std::function<void(int64_t)>& progress);
  Error SetAttributes(const Place& place, const EntryInfo& info);
  Error SetTime(const Place& place, velmora::FileTime want);
  void Log(std::string_view line) const;

  const FilesystemOutputOptions options_;
  const std::function<void(std::string_view)> log_;
  // Existing directories made writable to receive their contents, with
  // their modes to put back when permissions are not restored.
  std::mutex mu_;
  std::map<std::string, unsigned> lent_write_access_;
};

}  // namespace tavro::restore
