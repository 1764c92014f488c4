// Names of pack blobs and writer sessions.
//
//   session   "s" + 16 random lower-case hex digits + the number of whole
//             30-day periods since 2000-01-01 00:00 UTC in lower-case hex
//   pack      <pack prefix> + 32 random lower-case hex digits + "-" + session
//
// Contents with an identifier prefix go to "q" packs (metadata), the rest
// to "p" packs (file data).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/time.h"
#include "tavro/content/id.h"

namespace tavro::content::pack {

inline constexpr std::string_view kDataPackPrefix = "p";
inline constexpr std::string_view kMetadataPackPrefix = "q";
inline constexpr std::array<std::string_view, 2> kPackPrefixes = {kDataPackPrefix,
                                                                  kMetadataPackPrefix};
// Session marker blobs.
inline constexpr std::string_view kSessionPrefix = "s";

// "q" for an identifier with a prefix, "p" otherwise.
std::string_view PackPrefixFor(const ID& id);

// The number of whole 30-day periods from 2000-01-01 00:00 UTC to `now`;
// 0 for an earlier or zero time.
uint64_t SessionPeriod(velmora::Time now);

// A fresh session identifier for a session starting at `now`: "s", 8
// random bytes in 16 lower-case hex digits, then SessionPeriod(now) in
// lower-case hex without padding.
std::string NewSessionID(velmora::Time now);

// A fresh pack blob identifier of `session_id`.
std::string NewPackID(std::string_view pack_prefix, std::string_view session_id);

// The session of a blob identifier: among the "-"-separated parts after the
// first part, the first one that starts with "s"; "" when there is none.
// The first part is the blob's own name, which for a session marker itself
// starts with "s", so it is never taken:
//   "p<32 hex>-s<session>"          -> "s<session>"
//   "s<digest>-s<session>"          -> "s<session>"  (session marker)
//   "xn0_<digest>-s<session>-c1"    -> "s<session>"  (index blob)
//   "s<digest>", "p<hex>-x-y"       -> ""
std::string_view SessionOfBlob(std::string_view blob_id);

}  // namespace tavro::content::pack
