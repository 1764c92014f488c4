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

// The marker's JSON and back. Times are RFC 3339 in UTC with as many
// fractional digits as needed (nanoseconds kept). Absent fields are left
// empty; a text that is not a JSON object, a field of the wrong type or a
// time that does not parse fails with kInvalidSession ("error parsing
// session: <why>").
std::string SessionToJson(const SessionInfo& info);
Result<SessionInfo> SessionFromJson(std::string_view json);

// Seals and writes a marker for `info` (its checkpoint_time is the caller's
// to set) with default put options; returns its blob identifier,
// "s<hex digest of the JSON>-<info.id>". Errors: "unable to write session
// marker <blob id>: ..." ("unable to write session marker: ..." when the
// sealing fails).
Result<std::string> WriteSessionMarker(const Context& ctx, blob::Storage& storage,
                                       const transforms::Transforms& transforms,
                                       const SessionInfo& info);

// Every session with a marker in `storage`, by session identifier (taken
// from the marker's name, SessionOfBlob). A session with several markers
// (rewritten with newer checkpoint times) gives the one with the latest
// checkpoint_time. A marker deleted between the listing and its read is
// skipped. A blob that cannot be read, opened or parsed fails the listing
// ("unable to list session blobs: ...", "found invalid session blob <id>"
// (kInvalidSessionBlob), "error loading session: <session>: ...", "error
// decrypting session: <session>: ...", "error parsing session: <session>:
// ..." (kInvalidSession)).
Result<std::map<std::string, SessionInfo>> ListActiveSessions(
    const Context& ctx, blob::Storage& storage, const transforms::Transforms& transforms);

}  // namespace tavro::content::pack
