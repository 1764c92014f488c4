// Directory entries, directory summaries and directory listings as stored:
// the listing is {"stream":"tavro:directory","entries":[...],"summary":{...}}.
//
// Entries come from the repository, which is outside input: decoding never
// trusts a field's type or range and fails with an error instead.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/file_time.h"
#include "common/json_fwd.h"
#include "common/result.h"
#include "tavro/object/id.h"

namespace tavro::snapshot {

using velmora::Error;
using velmora::Result;

// Seconds and nanoseconds since 1970-01-01T00:00:00Z, over every RFC 3339
// time other writers may store; in JSON an RFC 3339 text in UTC. Built
// from nanoseconds since 1970 where that is the source.
using UTCTimestamp = velmora::FileTime;
std::string TimestampText(UTCTimestamp t);
Result<UTCTimestamp> ParseTimestamp(std::string_view text);

inline constexpr std::string_view kDirectoryStreamType = "tavro:directory";

inline constexpr std::string_view kTypeDirectory = "d";
inline constexpr std::string_view kTypeFile = "f";
inline constexpr std::string_view kTypeSymlink = "s";

// Stored mode bits: the permissions and three flags at fixed positions.
inline constexpr uint32_t kModeSetuid = 0x800000;
inline constexpr uint32_t kModeSetgid = 0x400000;
inline constexpr uint32_t kModeSticky = 0x100000;
inline constexpr uint32_t kModeStoredMask = 0xD001FF;

// A failure recorded in a directory summary.
struct EntryWithError {
  std::string path;
  std::string error;
  bool operator==(const EntryWithError&) const = default;
};

inline constexpr size_t kMaxFailedEntries = 10;

struct DirectorySummary {
  int64_t total_file_size = 0;                 // size
  int64_t total_file_count = 0;                // files
  int64_t total_symlink_count = 0;             // symlinks
  int64_t total_dir_count = 0;                 // dirs, this directory included
  UTCTimestamp max_mod_time = 0;               // maxTime
  std::string incomplete_reason;               // incomplete
  int64_t num_failed = 0;                      // numFailed
  int64_t num_ignored_errors = 0;              // numIgnoredErrors
  std::vector<EntryWithError> failed_entries;  // errors, at most 10
  bool operator==(const DirectorySummary&) const = default;
};

struct DirEntry {
  std::string name;
  std::string type;   // kTypeDirectory, kTypeFile, kTypeSymlink; others kept as read
  uint32_t mode = 0;  // kModeStoredMask bits
  int64_t size = 0;   // a directory's: its subtree's
  UTCTimestamp mtime = 0;
  uint32_t uid = 0;
  uint32_t gid = 0;
  object::ID object_id;
  std::optional<DirectorySummary> summary;  // directories only
  // Set when reading a listing: why this entry cannot be used (an object ID
  // that does not parse, an empty or repeated name); "" when it is sound.
  // Never written.
  std::string malformed;
  bool operator==(const DirEntry&) const = default;

  bool IsDirectory() const { return type == kTypeDirectory; }
};

struct DirManifest {
  std::string stream_type{kDirectoryStreamType};
  std::vector<DirEntry> entries;  // directories first, then the rest, each by name
  std::optional<DirectorySummary> summary;
};

// Directories first, then by name in byte order.
bool EntryLess(const DirEntry& a, const DirEntry& b);
void SortEntries(std::vector<DirEntry>& entries);

// "0" and the octal digits; "" for 0.
std::string ModeText(uint32_t mode);
// Integer text with a base prefix ("0x" hexadecimal, "0" octal, else
// decimal) that fits in 32 bits; "unable to parse permission string".
Result<uint32_t> ParseMode(std::string_view text);

// Compact JSON, appended to `out`; the key orders are fixed.
void AppendJson(std::string& out, const DirEntry& e);
void AppendJson(std::string& out, const DirectorySummary& s);
// The listing's document, with its final line feed.
std::string EncodeDirManifest(const DirManifest& m);

velmora::Json ToJson(const DirEntry& e);
Result<DirEntry> DirEntryFromJson(const velmora::Json& j);
Result<DirectorySummary> SummaryFromJson(const velmora::Json& j);

// Decodes a listing. Fails on a stream type other than "tavro:directory"
// ("invalid directory stream type") and on text that is not such a listing.
// One entry with an object ID that does not parse, an empty name or the
// name of an earlier entry is kept with `malformed` set, so that it does not
// hide the rest of its folder.
Result<DirManifest> DecodeDirManifest(std::string_view text);

}  // namespace tavro::snapshot
