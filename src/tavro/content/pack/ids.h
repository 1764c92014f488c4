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
#include <string>
#include <string_view>

#include "common/time.h"
#include "tavro/content/id.h"

namespace tavro::content::pack {

inline constexpr std::string_view kDataPackPrefix = "p";
inline constexpr std::string_view kMetadataPackPrefix = "q";
inline constexpr std::array<std::string_view, 2> kPackPrefixes = {kDataPackPrefix,
                                                                  kMetadataPackPrefix};

// "q" for an identifier with a prefix, "p" otherwise.
std::string_view PackPrefixFor(const ID& id);

// A fresh session identifier for a session starting at `now`.
std::string NewSessionID(velmora::Time now);

// A fresh pack blob identifier of `session_id`.
std::string NewPackID(std::string_view pack_prefix, std::string_view session_id);

// The session of a blob identifier: the first "-"-separated part after the
// first one that starts with "s"; "" when there is none.
std::string_view SessionOfBlob(std::string_view blob_id);

}  // namespace tavro::content::pack
