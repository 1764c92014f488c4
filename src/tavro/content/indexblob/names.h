// Names of the index blobs and epoch markers, and the complete-set rule.
//
// With epochs (N, M decimal, no padding):
//   xn<N>_<digest>-<session>-c<K>   one of K shards an index flush wrote in epoch N
//   xs<N>_<digest>-s<hex>-c<K>      one of K shards of the compaction of epoch N
//   xr<N>_<M>_<digest>-s<hex>-c<K>  one of K shards of the compaction of epochs N..M
//   xe<N>                           epoch N has started ("epoch-marker")
//   xw<T>                           deletion watermark at Unix second T
// Without epochs:
//   n<digest>[-<session>-c<K>]      index blobs
//   m..., l...                      compaction and clean-up logs
// plus one legacy marker blob under "n" that makes such storage unreadable to
// clients that predate epochs.
//
// Sets: a name whose "-"-separated second part starts with "s" and third with
// "c<K>" is one of the K blobs of the set named by that second part; every
// other name is a set of one. Readers use only complete sets, so a
// half-written flush or compaction is never seen.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/time.h"
#include "tavro/blob/storage.h"

namespace tavro::content::indexblob {

inline constexpr std::string_view kUncompactedPrefix = "xn";
inline constexpr std::string_view kSingleEpochPrefix = "xs";
inline constexpr std::string_view kRangeCheckpointPrefix = "xr";
inline constexpr std::string_view kEpochMarkerPrefix = "xe";
inline constexpr std::string_view kDeletionWatermarkPrefix = "xw";

inline constexpr std::string_view kEpochMarkerContent = "epoch-marker";
inline constexpr std::string_view kDeletionWatermarkContent = "deletion-watermark";

inline constexpr std::string_view kLegacyIndexPrefix = "n";
inline constexpr std::string_view kLegacyCompactionLogPrefix = "m";
inline constexpr std::string_view kLegacyCleanupLogPrefix = "l";
inline constexpr std::string_view kLegacyMarkerBlobID =
    "n00000000000000000000000000000000-repository_unreadable_by_this_tavro_version_upgrade_"
    "required";

// At most this many entries go into one index blob.
inline constexpr uint64_t kMaxEntriesPerShard = 16'000'000;

// "xn5_", "xs5_": the prefix of a family's blobs of one epoch.
std::string EpochBlobPrefix(std::string_view family, int64_t epoch);
// "xr0_7_".
std::string RangeCheckpointPrefix(int64_t min_epoch, int64_t max_epoch);
// "xe5".
std::string EpochMarkerID(int64_t epoch);
// "xw" and the Unix seconds of `t`.
std::string DeletionWatermarkID(velmora::Time t);

// "<session>-c<count>": the suffix of a flush's shards.
std::string FlushSuffix(std::string_view session_id, size_t count);
// "s<hex of random_bytes>-c<count>": the suffix of a compaction's shards.
std::string CompactionSuffix(std::string_view random_bytes, size_t count);

// The epoch of a blob of `family` ("xn", "xs" or "xe"): the decimal number
// after the family, up to "_" or the end.
std::optional<int64_t> ParseEpoch(std::string_view blob_id, std::string_view family);
// The epochs N..M of an "xr" blob.
std::optional<std::pair<int64_t, int64_t>> ParseRange(std::string_view blob_id);
// The time of an "xw" blob.
std::optional<velmora::Time> ParseDeletionWatermark(std::string_view blob_id);

// The complete sets among `blobs`, in order of the first member listed;
// each set's members in listing order.
std::vector<std::vector<blob::Metadata>> CompleteSets(const std::vector<blob::Metadata>& blobs);
// All members of the complete sets.
std::vector<blob::Metadata> CompleteSetBlobs(const std::vector<blob::Metadata>& blobs);
// The first complete set, or none.
std::optional<std::vector<blob::Metadata>> FirstCompleteSet(
    const std::vector<blob::Metadata>& blobs);

}  // namespace tavro::content::indexblob
