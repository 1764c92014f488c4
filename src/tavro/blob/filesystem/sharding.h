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

struct ShardOverride {
  std::string prefix;
  std::vector<int> shards;
};

struct ShardParameters {
  std::vector<int> default_shards;
  int max_non_sharded_length = 20;
  std::vector<ShardOverride> overrides;  // the first matching prefix wins

  // The relative path ("ab/cdef...f") of `id`; fails for identifiers that
  // could name a path outside the root (empty, NUL, backslash, absolute,
  // "." or ".." parts).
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
