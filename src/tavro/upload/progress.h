// What an upload reports while it runs. Every call may come from any task;
// the defaults do nothing.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"

namespace tavro::upload {

class Progress {
 public:
  virtual ~Progress() = default;
  // Whether the size of the source is estimated beside the upload.
  virtual bool Enabled() const { return false; }
  virtual void UploadStarted() {}
  virtual void UploadFinished() {}
  virtual void EstimatedDataSize(int64_t files, int64_t bytes) {}
  virtual void StartedDirectory(std::string_view path) {}
  virtual void FinishedDirectory(std::string_view path) {}
  virtual void HashingFile(std::string_view path) {}
  virtual void FinishedHashingFile(std::string_view path, int64_t size) {}
  virtual void HashedBytes(int64_t n) {}
  virtual void CachedFile(std::string_view path, int64_t size) {}
  virtual void FinishedFile(std::string_view path, const velmora::Error& err) {}
  virtual void ExcludedFile(std::string_view path, int64_t size) {}
  virtual void ExcludedDir(std::string_view path) {}
  virtual void Error(std::string_view path, const velmora::Error& err, bool is_ignored) {}
};

}  // namespace tavro::upload
