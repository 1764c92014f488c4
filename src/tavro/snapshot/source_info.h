// The source of a snapshot: a folder of one user on one host.
#pragma once

#include <compare>
#include <string>
#include <string_view>

#include "common/json_fwd.h"
#include "common/result.h"

namespace tavro::snapshot {

using velmora::Error;
using velmora::Result;

struct SourceInfo {
  std::string host;
  std::string user_name;
  std::string path;

  // "(global)" when all are empty, "user@host:path" with a path, else
  // "user@host" (so a host alone prints as "@host").
  std::string String() const;

  friend auto operator<=>(const SourceInfo&, const SourceInfo&) = default;
  friend bool operator==(const SourceInfo&, const SourceInfo&) = default;
};

// Reads the text form back: "(global)"; "user@host" or "user@host:path"
// (split at the first "@" and the first ":" after it, so paths may hold
// both); anything without "@" is a path of `default_user` on
// `default_host`. An empty text, host or "@" without a host fails with
// "invalid source".
Result<SourceInfo> ParseSourceInfo(std::string_view text, std::string_view default_host,
                                   std::string_view default_user);

// JSON keys in order: host, userName, path.
velmora::Json ToJson(const SourceInfo& s);
Result<SourceInfo> SourceInfoFromJson(const velmora::Json& j);

}  // namespace tavro::snapshot
