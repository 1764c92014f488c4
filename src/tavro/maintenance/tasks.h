// The clean-up tasks of the maintenance cycles: rewriting the contents of
// short packs and of packs mostly holding deleted contents, dropping
// deleted entries from the index, deleting blobs no index entry names,
// deleting old diagnostic logs and extending object locks.
// The decisions are plain functions of their inputs, so their rules are
// tested without a storage.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "common/context.h"
#include "common/result.h"
#include "common/time.h"
#include "tavro/blob/storage.h"
#include "tavro/content/id.h"
#include "tavro/content/pack/session.h"
#include "tavro/maintenance/params/params.h"
#include "tavro/maintenance/safety.h"
#include "tavro/maintenance/stats.h"

namespace tavro::repo {
class Writer;
}

namespace tavro::maintenance {

using velmora::Context;
using velmora::Error;
using velmora::Result;
using velmora::Time;

struct RewriteContentsOptions {
  int parallel = 0;  // 0: twice the processor count
  std::vector<content::ID> content_ids;
  std::string pack_prefix;
  bool short_packs = false;
  bool dry_run = false;
};

// A pack whose live contents (entries not deleted) fill less than this
// share (in percent) of the maximum pack size is short. Counting only live
// bytes makes a full pack that mostly holds deleted contents short too: its
// live contents move to fuller packs, and it goes once the deleted entries
// are dropped. Otherwise the data of deleted snapshots would stay for as
// long as one live content shares its pack.
inline constexpr int64_t kShortPackPercent = 60;

// A pack as the short-pack rule sees it: the bytes of its live contents and
// of its deleted ones.
struct PackFill {
  std::string id;
  int64_t live_bytes = 0;
  int64_t deleted_bytes = 0;
};

// Which packs' contents a short-pack rewrite takes: packs are counted per
// first character of their identifier, and a lone short pack of a
// character is left alone when it holds nothing deleted (its copy would be
// just as short). A pack without live contents has nothing to copy and is
// not counted. `packs` in iteration order; returns the identifiers chosen,
// in the order sent.
std::vector<std::string> ShortPacksToRewrite(const std::vector<PackFill>& packs,
                                             int64_t max_pack_size);

Result<RewriteContentsStats> RewriteContents(const Context& ctx, repo::Writer& writer,
                                             const RewriteContentsOptions& options,
                                             const SafetyParameters& safety);

struct DeleteUnreferencedPacksOptions {
  int parallel = 0;    // 0: 16
  std::string prefix;  // "": "p", "q" and "s"
  bool dry_run = false;
  Time not_after_time;  // zero: now
};

enum class PackVerdict { kDelete, kAfterCutoff, kBelowMinAge, kActiveSession };

// The rule for one unreferenced blob at `cutoff` (the not-after time plus
// one second). A session's packs are kept while its last checkpoint is
// recent, since a live writer rewrites its marker every hour.
PackVerdict DecidePack(const blob::Metadata& blob,
                       const std::map<std::string, content::pack::SessionInfo>& sessions,
                       Time cutoff, const SafetyParameters& safety);

Result<DeleteUnreferencedPacksStats> DeleteUnreferencedPacks(
    const Context& ctx, repo::Writer& writer, const DeleteUnreferencedPacksOptions& options,
    const SafetyParameters& safety);

// Forgets deleted index entries older than `drop_before`.
Result<CompactIndexesStats> DropDeletedContents(const Context& ctx, repo::Writer& writer,
                                                Time drop_before, const SafetyParameters& safety);

inline constexpr std::string_view kLogBlobPrefix = "_";

// How many of `newest_first` (sorted by time, newest first) to keep; the
// rest are deleted.
size_t LogsToKeep(const std::vector<blob::Metadata>& newest_first,
                  const LogRetentionOptions& options, Time now);

Result<CleanupLogsStats> CleanupLogs(const Context& ctx, repo::Writer& writer,
                                     const LogRetentionOptions& options);

// Checks that every index entry, deleted ones included, names a pack that
// exists; no content data is read.
Error VerifyIndexPacks(const Context& ctx, repo::Writer& writer);

// Nothing without a retention mode and period; a store that refuses
// retention fails each blob ("Failed to extend %v blobs").
Result<std::optional<ExtendBlobRetentionStats>> ExtendBlobRetention(const Context& ctx,
                                                                    repo::Writer& writer);

}  // namespace tavro::maintenance
