// Test support: entry trees held in memory.
#pragma once

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tavro/restore/entry.h"

namespace tavro::restore::testing {

// Serves `data` while claiming `length` (a stream cut short when longer).
class StringStream : public FileStream {
 public:
  StringStream(std::string data, int64_t length) : data_(std::move(data)), length_(length) {}
  // The copy stops at the end of data_, and after that each read returns 0. A claimed Length
  // longer than the data therefore looks like a stream cut short. With "abc" and n = 8, k is 3 and
  // then 0.
  Result<size_t> Read(char* dst, size_t n) override {
    size_t k = std::min(n, data_.size() - pos_);
    std::memcpy(dst, data_.data() + pos_, k);
    pos_ += k;
    return k;
  }
  int64_t Length() const override { return length_; }

 private:
  std::string data_;
  int64_t length_;
  size_t pos_ = 0;
};

class MemoryFile : public File {
 public:
  MemoryFile(EntryInfo info, std::string data, int64_t length)
      : File(std::move(info)), data_(std::move(data)), length_(length) {}
  // Each call copies data_ into a new stream at position 0, so the same file can be opened and
  // read more than once.
  Result<std::unique_ptr<FileStream>> Open(const Context&) const override {
    return std::unique_ptr<FileStream>(std::make_unique<StringStream>(data_, length_));
  }

 private:
  std::string data_;
  int64_t length_;
};

class MemorySymlink : public Symlink {
 public:
  MemorySymlink(EntryInfo info, std::string target)
      : Symlink(std::move(info)), target_(std::move(target)) {}
  Result<std::string> Readlink(const Context&) const override { return target_; }

 private:
  std::string target_;
};

class MemoryDirectory : public Directory {
 public:
  MemoryDirectory(EntryInfo info, std::vector<std::shared_ptr<const Entry>> entries)
      : Directory(std::move(info)), entries_(std::move(entries)) {}
  Result<std::vector<std::shared_ptr<const Entry>>> Entries(const Context&) const override {
    // Returns a copy of the pointer list, so every call hands out the same child entries.
    return entries_;
  }

 private:
  std::vector<std::shared_ptr<const Entry>> entries_;
};

// Times are in nanoseconds, so kBaseTime keeps a sub-second part that tests can compare.
inline constexpr int64_t kSecond = 1'000'000'000;
// 2023-11-14T22:13:20Z, with a fraction a second can tell apart.
inline constexpr int64_t kBaseTime = 1'700'000'000 * kSecond + 123'456'789;

// Only these five fields are set; every other field keeps EntryInfo's default.
inline EntryInfo Info(std::string name, EntryType type, uint32_t mode, int64_t size,
                      int64_t mtime) {
  EntryInfo info;
  info.name = std::move(name);
  info.type = type;
  info.mode = mode;
  info.size = size;
  info.mtime = mtime;
  return info;
}

// `listed_size` < 0: the data's size.
inline std::shared_ptr<const Entry> FileOf(std::string name, std::string data, uint32_t mode = 0644,
                                           int64_t mtime = kBaseTime, int64_t listed_size = -1) {
  // The stream's length is always the data's own size, and `listed_size` changes only the listing.
  // FileOf("f", "abc", 0644, kBaseTime, 10) lists 10 bytes but serves 3.
  int64_t size = static_cast<int64_t>(data.size());
  return std::make_shared<MemoryFile>(
      Info(std::move(name), EntryType::kFile, mode, listed_size < 0 ? size : listed_size, mtime),
      std::move(data), size);
}

inline std::shared_ptr<const Entry> LinkOf(std::string name, std::string target,
                                           int64_t mtime = kBaseTime) {
  // A link is always listed with mode 0777 and size 0.
  return std::make_shared<MemorySymlink>(Info(std::move(name), EntryType::kSymlink, 0777, 0, mtime),
                                         std::move(target));
}

inline std::shared_ptr<const Entry> DirOf(std::string name,
                                          std::vector<std::shared_ptr<const Entry>> entries,
                                          uint32_t mode = 0755, int64_t mtime = kBaseTime) {
  // A directory is listed with size 0, and its children are kept in the order given.
  return std::make_shared<MemoryDirectory>(
      Info(std::move(name), EntryType::kDirectory, mode, 0, mtime), std::move(entries));
}

}  // namespace tavro::restore::testing
