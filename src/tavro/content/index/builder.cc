/*
 * Collects content entries keyed by identifier, keeping one winning entry per identifier, and
 * writes them as version 1 or 2 indexes. Sorted and BuildShards hand out pointers into the
 * builder's map, so those pointers stay valid only until the next Add. Every write goes through
 * WriteWithSuffix, which emits the layout through WriteIndex and then, unless stable, appends
 * kRandomSuffixSize random bytes. BuildShards splits entries by Fnv1a32 of the identifier's text
 * modulo the shard count, sorts each part with SortByID and writes each part as a complete index.
 */
#include "tavro/content/index/builder.h"

#include <algorithm>

#include "common/random.h"
#include "common/strings.h"
#include "tavro/content/index/errors.h"
#include "tavro/content/index/index.h"
#include "tavro/content/index/layout.h"

namespace tavro::content::index {

using velmora::StrCat;
using velmora::gather::Bytes;
using velmora::gather::WriteBuffer;

// 32-bit FNV-1a: start from the offset basis, then for each byte XOR it in and multiply by the FNV
// prime, wrapping mod 2^32. An empty string returns the basis unchanged.
uint32_t Fnv1a32(std::string_view s) {
  uint32_t h = 2166136261u;
  for (char c : s) {
    h ^= static_cast<uint8_t>(c);
    h *= 16777619u;
  }
  return h;
}

namespace {

Error WriteWithSuffix(const std::vector<const Info*>& sorted, int version, bool stable,
                      WriteBuffer* out) {
  RETURN_IF_ERROR(WriteIndex(sorted, version, out));
  // Stable output stops here, so identical entries give identical bytes.
  if (stable) return Error();
  auto suffix = velmora::RandomBytes(kRandomSuffixSize);
  if (suffix.failed()) {
    return suffix.error().Wrap(
        "error writing extra random suffix to ensure indexes are always globally unique");
  }
  out->Write(*suffix);
  return Error();
}

// Sorts on the keys' heads held next to the pointers, so that comparisons
// rarely reach the entries themselves.
void SortByID(std::vector<const Info*>& entries) {
  struct Item {
    uint64_t head;
    const Info* info;
  };
  std::vector<Item> items;
  items.reserve(entries.size());
  // Each head is computed once per entry rather than in every comparison.
  for (const Info* e : entries) items.push_back({internal::KeyHead(e->content_id), e});
  std::sort(items.begin(), items.end(), [](const Item& a, const Item& b) {
    // Equal heads fall back to the full identifier, so the order is total for distinct
    // identifiers.
    if (a.head != b.head) return a.head < b.head;
    return a.info->content_id < b.info->content_id;
  });
  for (size_t i = 0; i < items.size(); ++i) entries[i] = items[i].info;
}

}  // namespace

void Builder::Add(const Info& info) {
  auto [it, added] = entries_.try_emplace(info.content_id, info);
  // A duplicate that does not win, including an equal one, leaves the stored entry untouched.
  if (!added && InfoGreaterThan(info, it->second)) it->second = info;
}

std::vector<const Info*> Builder::Sorted() const {
  std::vector<const Info*> sorted;
  sorted.reserve(entries_.size());
  // These are pointers into the map's values; a later Add that rehashes invalidates them.
  for (const auto& [id, info] : entries_) sorted.push_back(&info);
  SortByID(sorted);
  return sorted;
}

Error WriteIndex(const std::vector<const Info*>& sorted, int version, WriteBuffer* out) {
  switch (version) {
    case kVersion1:
      return internal::WriteV1(sorted, out);
    case kVersion2:
      return internal::WriteV2(sorted, out);
    default:
      return Error::New(kCannotEncode, StrCat("unsupported index version ", version));
  }
}

Error Builder::Build(WriteBuffer* out, int version) const {
  return WriteWithSuffix(Sorted(), version, false, out);
}

Result<std::vector<Bytes>> Builder::BuildShards(int version, bool stable,
                                                uint64_t shard_size) const {
  std::vector<const Info*> entries;
  entries.reserve(entries_.size());
  // The pointers go out unsorted; the free BuildShards sorts each shard after splitting.
  for (const auto& [id, info] : entries_) entries.push_back(&info);
  return index::BuildShards(std::move(entries), version, stable, shard_size);
}

Result<std::vector<Bytes>> BuildShards(std::vector<const Info*> entries, int version, bool stable,
                                       uint64_t shard_size) {
  // This is checked before the empty case, so an empty builder with size 0 still fails.
  if (shard_size == 0) return Error::New(kInvalidShardSize);
  std::vector<Bytes> result;
  if (entries.empty()) return result;
  // Ceiling division: 100 entries with shard_size 99 give 2 shards, and with shard_size 100 give
  // 1.
  uint64_t shard_count = (entries.size() + shard_size - 1) / shard_size;
  if (shard_count < 2) {
    SortByID(entries);
    WriteBuffer buf;
    // Unlike the sharded path below, this single-index path returns write errors unwrapped.
    RETURN_IF_ERROR(WriteWithSuffix(entries, version, stable, &buf));
    result.push_back(buf.Share());
    return result;
  }
  std::vector<std::vector<const Info*>> shards(shard_count);
  for (const Info* info : entries) {
    // The shard depends only on the identifier's text and shard_count, so the same identifier and
    // count always land in the same shard.
    shards[Fnv1a32(info->content_id.String()) % shard_count].push_back(info);
  }
  for (auto& shard : shards) {
    // Buckets that no identifier hashed into produce no output, so the result can hold fewer than
    // shard_count indexes.
    if (shard.empty()) continue;
    SortByID(shard);
    WriteBuffer buf;
    RETURN_IF_ERROR_WRAP(WriteWithSuffix(shard, version, stable, &buf),
                         "error building index shard");
    result.push_back(buf.Share());
  }
  return result;
}

}  // namespace tavro::content::index
