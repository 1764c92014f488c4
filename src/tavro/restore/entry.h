// What restore reads: a tree of directories, files and symbolic links with
// the metadata a snapshot keeps for each. The snapshot tree is bound to it
// by a thin adapter (snapshot_entry.h); tests build trees in memory.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/context.h"
#include "common/result.h"
#include "tavro/snapshot/dir_entry.h"

namespace tavro::restore {

using velmora::Context;
using velmora::Error;
using velmora::Result;

enum class EntryType { kDirectory, kFile, kSymlink, kUnknown };

struct EntryInfo {
  std::string name;
  EntryType type = EntryType::kUnknown;
  std::string type_text;  // as the listing spells it, for messages
  uint32_t mode = 0;      // as stored: within snapshot::kModeStoredMask
  // As listed. Written by whoever holds the key, so it decides nothing
  // beyond statistics and the incremental check: files are sized from
  // their data.
  int64_t size = 0;
  velmora::FileTime mtime;
  uint32_t uid = 0;
  uint32_t gid = 0;
  // kUnknown: why the entry cannot be restored, when the tree knows (a
  // malformed entry, a folder that repeats one above it).
  Error error;
};

// An entry of a kind restore cannot write is a plain Entry.
class Entry {
 public:
  explicit Entry(EntryInfo info) : info_(std::move(info)) {}
  virtual ~Entry() = default;
  Entry(const Entry&) = delete;
  Entry& operator=(const Entry&) = delete;

  const EntryInfo& info() const { return info_; }

 private:
  EntryInfo info_;
};

// A file's data, read front to back by one task.
class FileStream {
 public:
  virtual ~FileStream() = default;
  // Copies up to `n` bytes; 0 only at the end (n > 0).
  virtual Result<size_t> Read(char* dst, size_t n) = 0;
  // The data's real length.
  virtual int64_t Length() const = 0;
};

class File : public Entry {
 public:
  using Entry::Entry;
  virtual Result<std::unique_ptr<FileStream>> Open(const Context& ctx) const = 0;
};

class Symlink : public Entry {
 public:
  using Entry::Entry;
  virtual Result<std::string> Readlink(const Context& ctx) const = 0;
};

class Directory : public Entry {
 public:
  using Entry::Entry;
  // Every entry, in no fixed order. Names are as stored, unchecked.
  virtual Result<std::vector<std::shared_ptr<const Entry>>> Entries(const Context& ctx) const = 0;
};

}  // namespace tavro::restore
