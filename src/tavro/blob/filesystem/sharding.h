// How a blob identifier maps to a relative file path in the sharded store.
//
// The identifier is first made file-name safe ("%" -> "%25", "/" -> "%2F");
// then, when longer than max_non_sharded_length, consecutive pieces are cut
// from its front as directory names, their lengths given by the shard list
// (a piece is only cut while it is shorter than what remains). The file name
// is the rest plus ".f".
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace tavro::blob::filesystem {

inline constexpr std::string_view kBlobSuffix = ".f";
inline constexpr std::string_view kShardsFileName = ".shards";
// What a write appends to the blob's file name for its temporary file:
// ".tmp." and 16 hexadecimal digits.
inline constexpr size_t kTemporarySuffixLength = 21;
// The longest file name the store creates (NAME_MAX of the usual Linux file
// systems), temporary names included.
inline constexpr size_t kMaxFileNameLength = 255;

// An identifier whose file name would be too long for the file system. Such
// a blob cannot exist: reads find nothing, deletions succeed, writes fail.
inline constexpr velmora::ErrorKind kBlobIDTooLong{"blob identifier too long for this store"};

struct ShardOverride {
  std::string prefix;
  std::vector<int> shards;
};

struct ShardParameters {
  std::vector<int> default_shards;
  int max_non_sharded_length = 20;
  std::vector<ShardOverride> overrides;  // the first matching prefix wins

  // The relative path ("ab/cdef...f") of `id`; fails with kInvalidBlobID
  // for identifiers that could name a path outside the root (empty, NUL,
  // backslash, absolute, "." or ".." parts), whose shard directory would end
  // in ".f" (it would be the file of a shorter identifier, "x.f/..." against
  // "x"), or whose file name would be too long (also kBlobIDTooLong).
  velmora::Result<std::string> RelativePath(std::string_view id) const;

  // JSON form of the ".shards" file.
  std::string ToJson() const;
  static velmora::Result<ShardParameters> FromJson(std::string_view text);
};

// Checks that `id` can be stored safely; the error wraps kInvalidBlobID.
velmora::Error ValidateBlobID(std::string_view id);

// File-name-safe form of an identifier and back.
std::string EscapeID(std::string_view id);
velmora::Result<std::string> UnescapeID(std::string_view name);

}  // namespace tavro::blob::filesystem
