// The file system as the ignore rules and the uploader see it: entries with
// their type, size, device and modification time, read without following
// symbolic links. Paths are in the OS's own form and joined by the file
// system, so a port to another OS swaps only the implementation.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/file_time.h"
#include "common/result.h"

namespace tavro::ignore {

using velmora::Error;
using velmora::Result;

enum class EntryType : uint8_t { kFile, kDirectory, kSymlink, kOther };

struct Entry {
  std::string name;  // the last path component
  EntryType type = EntryType::kOther;
  uint32_t mode = 0;  // permission bits
  int64_t size = 0;
  velmora::FileTime mtime;  // whole range: a file may be dated 2400
  uint64_t device = 0;
  uint64_t file_id = 0;  // identity on its device (inode); 0 where unknown
  uint32_t uid = 0;      // owner; 0 where the system has none
  uint32_t gid = 0;

  bool is_dir() const { return type == EntryType::kDirectory; }
};

class File {
 public:
  virtual ~File() = default;
  // Up to `n` bytes into `buf`; 0 at the end of the file.
  virtual Result<size_t> Read(char* buf, size_t n) = 0;
  // Moves to `offset` from the start ("seek error").
  virtual Error Seek(int64_t offset) = 0;
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;

  // The entry of `path` itself (a link is reported as a link); a missing
  // path fails with kEntryNotFound.
  virtual Result<Entry> Stat(const std::string& path) const = 0;

  // Calls `fn` for every entry of the directory `path` in the file system's
  // order, "." and ".." left out; an entry that vanishes while listed is
  // skipped. The first error of `fn` stops the listing and is returned.
  virtual Error List(const std::string& path,
                     const std::function<Error(const Entry&)>& fn) const = 0;

  // Opens a regular file for reading; a symbolic link is refused.
  virtual Result<std::unique_ptr<File>> Open(const std::string& path) const = 0;

  // The target text of the symbolic link `path`.
  virtual Result<std::string> ReadLink(const std::string& path) const = 0;

  // The path of `name` inside the directory `dir`.
  virtual std::string Join(std::string_view dir, std::string_view name) const = 0;

  // The path that a link at `link_path` whose target text is `target` leads
  // to (a relative target is taken from the link's directory).
  virtual std::string LinkDestination(std::string_view link_path,
                                      std::string_view target) const = 0;
};

// The real file system of this OS.
const FileSystem& LocalFileSystem();

}  // namespace tavro::ignore
