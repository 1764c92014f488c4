// A storage wrapper that lets a client see its own recent index writes and
// deletions even when the store lists them late, and optionally caches the
// listings of the index prefixes.
//
// For blobs whose identifier starts with one of kOwnWritesPrefixes, a
// successful write leaves a marker "add" + identifier in the own-writes
// folder and a deletion a marker "del" + identifier (each removes the other
// kind). A listing that can contain such blobs hides those deleted here and
// adds those written here that the store did not list, after asking the
// store for their metadata (gone ones are skipped). Where both markers of a
// blob exist (another process shares the folder), the newer one counts.
//
// A marker's time is its file's modification time, set from the injected
// clock. Markers further than kOwnWritesMarkerAge from now (either way, so
// a clock turned back does not keep them for ever) are deleted by a sweep
// that runs at most once per kOwnWritesSweepInterval; until then they count.
//
// With a positive maximum list cache duration, listings of exactly one of
// the prefixes come from a ListCache under the markers; a write or deletion
// under a prefix drops its cached listing. With 0 nothing is cached.
//
// Every other prefix and operation passes straight to the inner storage.
#pragma once

#include <array>
#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "common/context.h"
#include "common/result.h"
#include "common/time.h"
#include "tavro/blob/clock.h"
#include "tavro/blob/storage.h"

namespace tavro::content::cache {

inline constexpr std::array<std::string_view, 7> kOwnWritesPrefixes = {"n",  "m",  "l", "xn",
                                                                       "xe", "xs", "xr"};
inline constexpr std::chrono::minutes kOwnWritesMarkerAge{15};
inline constexpr std::chrono::minutes kOwnWritesSweepInterval{5};

inline constexpr std::string_view kAddMarkerPrefix = "add";
inline constexpr std::string_view kDeleteMarkerPrefix = "del";

struct OwnWritesOptions {
  std::string own_writes_directory;  // created (0700) when missing
  std::string list_cache_directory;  // used only with a positive duration
  std::chrono::seconds max_list_cache_duration{0};
  std::string hmac_key;                  // the cache integrity key
  std::function<velmora::Time()> clock;  // empty: the wall clock
  blob::DebugLog log;
};

// Wraps `inner`; fails "unable to initialize own writes cache" or
// "unable to initialize list cache" when a folder cannot be set up.
velmora::Result<blob::StoragePtr> NewOwnWritesStorage(const velmora::Context& ctx,
                                                      blob::StoragePtr inner,
                                                      OwnWritesOptions options);

}  // namespace tavro::content::cache
