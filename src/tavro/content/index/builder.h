// Index builder: collects content entries, one per identifier, and writes
// them as an index of either version.
//
// Not safe for concurrent use.
#pragma once

#include <cstdint>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/gather.h"
#include "common/result.h"
#include "tavro/content/info.h"

namespace tavro::content::index {

using velmora::Error;
using velmora::Result;

// Two builds of one pack's local index differ in this many trailing random
// bytes; readers ignore what follows the extra data.
inline constexpr size_t kRandomSuffixSize = 32;

class Builder {
 public:
  // Adds `info`. An identifier already present keeps whichever entry wins
  // the tie-break (later write, then live over deleted, then greater pack).
  void Add(const Info& info);

  // An independent copy.
  Builder Clone() const { return *this; }

  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }

  // The entries in identifier order; valid until the builder changes.
  std::vector<const Info*> Sorted() const;

  // Appends the index in the layout of `version` (1 or 2) to `out`,
  // followed by kRandomSuffixSize random bytes.
  Error Build(velmora::gather::WriteBuffer* out, int version) const;

  // Splits the entries into ceil(size / shard_size) complete indexes by the
  // 32-bit FNV-1a hash of the identifier's text form; with fewer than two
  // shards the whole builder is one index (none when empty). Shards that
  // receive no entry are dropped. `stable` leaves out the random suffix.
  // A shard_size of 0 is kInvalidShardSize.
  Result<std::vector<velmora::gather::Bytes>> BuildShards(int version, bool stable,
                                                          uint64_t shard_size) const;

 private:
  std::unordered_map<ID, Info> entries_;
};

// As Builder::BuildShards, of entries held elsewhere (distinct identifiers,
// any order), so a caller that owns them needs no copy.
Result<std::vector<velmora::gather::Bytes>> BuildShards(std::vector<const Info*> entries,
                                                        int version, bool stable,
                                                        uint64_t shard_size);

// The 32-bit FNV-1a hash that picks an entry's shard (of its identifier's
// text form).
uint32_t Fnv1a32(std::string_view s);

// Writes `sorted` (ascending, distinct identifiers) in the layout of
// `version`, with no random suffix.
Error WriteIndex(const std::vector<const Info*>& sorted, int version,
                 velmora::gather::WriteBuffer* out);

}  // namespace tavro::content::index
