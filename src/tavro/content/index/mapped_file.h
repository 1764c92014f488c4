// A read-only file mapped into memory, to open an index over without
// reading it: pass data() and the MappedFile (as the owner) to Open.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "common/result.h"

namespace tavro::content::index {

class MappedFile {
 public:
  // Maps the whole of `path` read-only. An empty file maps to no bytes.
  // Where mapping is unavailable, reads the file into memory instead.
  static velmora::Result<std::shared_ptr<const MappedFile>> Open(const std::string& path);

  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  ~MappedFile();

  std::string_view data() const { return {static_cast<const char*>(addr_), size_}; }

 private:
  MappedFile() = default;
  const void* addr_ = nullptr;
  size_t size_ = 0;
  bool mapped_ = false;
  std::string copy_;  // the bytes where the file could not be mapped
};

}  // namespace tavro::content::index
