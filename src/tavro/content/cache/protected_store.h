// A local item store for caches: items live as files of the sharded
// file-system store (one level of two-character shard folders), each
// followed by HMAC-SHA256(integrity key, item bytes). Reading a whole item
// verifies and strips the tag; an item that fails is treated as absent and
// deleted. Reading a byte range takes the bytes straight from the file,
// unverified, for callers that authenticate what they read themselves.
//
// Every item's size and last use are kept in memory (scanned from the disk
// at opening; last use is the file's modification time, refreshed on hits
// at most once per touch threshold). Writes make room first: the oldest
// items go until the total, counting writes in flight, is within the
// target size, sparing items used within the minimum sweep age unless the
// hard limit is exceeded.
//
// Thread-safe. Several stores may share a folder (other processes too);
// each sees the others' items once it reads them.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "common/context.h"
#include "common/gather.h"
#include "common/result.h"
#include "common/time.h"
#include "tavro/blob/filesystem/filesystem_storage.h"

namespace tavro::content::cache {

using velmora::Context;
using velmora::Error;
using velmora::Result;
using velmora::Time;

inline constexpr velmora::ErrorKind kInvalidDataTooShort{"invalid data - too short"};
inline constexpr velmora::ErrorKind kInvalidDataCorrupted{"invalid data - corrupted"};

// The bytes the protection adds to every item.
inline constexpr int64_t kProtectionOverhead = 32;

// How stale a file's modification time may get before a hit refreshes it.
inline constexpr std::chrono::minutes kTouchThreshold{10};

// The tag stored after `data`.
std::string ProtectionTag(std::string_view hmac_key, std::string_view data);

// The bytes of a stored item without its tag: kInvalidDataTooShort or
// kInvalidDataCorrupted when it does not verify.
Result<std::string_view> VerifyProtected(std::string_view hmac_key, std::string_view item);

// Success when [offset, offset+length) lies within `size` bytes; else
// blob::kInvalidRange as "invalid (offset=%v,length=%v) for blob %q of size %v".
Error CheckRange(std::string_view name, int64_t offset, int64_t length, int64_t size);

struct ProtectedStoreOptions {
  std::string directory;  // created (0700) when missing
  std::string hmac_key;
  int64_t target_size_bytes = 0;
  int64_t hard_limit_bytes = 0;  // 0: none
  std::chrono::seconds min_sweep_age{0};
  std::function<Time()> clock;  // empty: the wall clock
  std::chrono::seconds touch_threshold = kTouchThreshold;
};

class ProtectedStore {
 public:
  // Opens the folder and scans the items already in it
  // ("error during initial scan of %s").
  static Result<std::unique_ptr<ProtectedStore>> Open(const Context& ctx,
                                                      ProtectedStoreOptions options);

  // Delivers the verified bytes of `key` into `output` (reset first); false
  // when absent, unreadable or failing verification (then it is deleted).
  bool Get(std::string_view key, velmora::gather::WriteBuffer* output);

  // Delivers [offset, offset+length) of `key` unverified; false when absent.
  // A range outside the item fails as CheckRange does, naming the item
  // `name`, and reads nothing.
  Result<bool> GetRange(std::string_view key, std::string_view name, int64_t offset, int64_t length,
                        velmora::gather::WriteBuffer* output);

  // Whether a file for `key` exists (not verified).
  bool Contains(std::string_view key);

  // Makes room, then stores `data` under `key`, replacing any item there.
  // An item bigger than the hard limit is refused.
  Error Put(const Context& ctx, std::string_view key, const velmora::gather::Bytes& data);

  // Deletes `key`; a missing item is no error.
  void Remove(const Context& ctx, std::string_view key);

  // Removes items as a write would, without writing.
  Error Sweep(const Context& ctx);

  // Bytes on disk (tags included) and item count as this store knows them.
  int64_t TotalBytes() const;
  size_t ItemCount() const;

 private:
  struct Entry {
    int64_t size = 0;  // on disk, tag included
    Time last_use;
    Time file_time;  // the modification time last written to the file
  };
  using UseOrder = std::set<std::pair<Time, const std::string*>>;

  ProtectedStore(ProtectedStoreOptions options,
                 std::shared_ptr<blob::filesystem::FilesystemStorage> files,
                 blob::filesystem::ShardParameters shards);

  Time Now() const;
  Result<std::string> PathOf(std::string_view key) const;
  // Records a hit read through an open file of `size` bytes; refreshes the
  // file's modification time when it is older than the touch threshold.
  void Touch(std::string_view key, const std::string& path, int64_t size);
  // Enters or replaces `key` (mu_ held).
  void Record(std::string_view key, int64_t size, Time last_use, Time file_time);
  void Forget(std::string_view key);  // mu_ held
  // Deletes `key`'s file and forgets it (mu_ held); false when deleting failed.
  bool Delete(const Context& ctx, std::string_view key);
  void SweepLocked(const Context& ctx);

  const ProtectedStoreOptions options_;
  const std::shared_ptr<blob::filesystem::FilesystemStorage> files_;
  const blob::filesystem::ShardParameters shards_;

  mutable std::mutex mu_;
  std::unordered_map<std::string, Entry> entries_;
  UseOrder by_use_;  // oldest use first; points at the keys of entries_
  int64_t total_ = 0;
  int64_t pending_ = 0;  // bytes of writes in flight
};

}  // namespace tavro::content::cache
