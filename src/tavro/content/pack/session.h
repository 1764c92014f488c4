// Session marker blobs: while a writer has packs that no index blob names
// yet, a marker tells maintenance that the session is alive.
//
//   name     "s" + hex digest of the plaintext + "-" + session identifier
//   content  {"id","startTime","checkpointTime","username","hostname"},
//            sealed with the blob encryption of index blobs
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "common/context.h"
#include "common/result.h"
#include "common/time.h"
#include "tavro/blob/storage.h"
#include "tavro/transforms/transforms.h"

namespace tavro::content::pack {

using velmora::Context;
using velmora::Error;
using velmora::Result;
using velmora::Time;

inline constexpr std::string_view kSessionMarkerPrefix = "s";

struct SessionInfo {
  std::string id;
  Time start_time;
  Time checkpoint_time;
  std::string user_name;
  std::string host_name;
  bool operator==(const SessionInfo&) const = default;
};

// The marker's JSON and back; parsing fails with "error parsing session".
std::string SessionToJson(const SessionInfo& info);
Result<SessionInfo> SessionFromJson(std::string_view json);

// Seals and writes a marker for `info`; returns its blob identifier.
// Errors: "unable to write session marker".
Result<std::string> WriteSessionMarker(const Context& ctx, blob::Storage& storage,
                                       const transforms::Transforms& transforms,
                                       const SessionInfo& info);

// Every session with a marker in `storage`, by session identifier. A blob
// that cannot be read, opened or parsed fails the listing ("found invalid
// session blob <id>", "error loading session: ...", "error decrypting
// session: ...", "error parsing session: ...").
Result<std::map<std::string, SessionInfo>> ListActiveSessions(
    const Context& ctx, blob::Storage& storage, const transforms::Transforms& transforms);

}  // namespace tavro::content::pack
