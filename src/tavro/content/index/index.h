// Opened indexes: immutable sorted tables of content information, searched
// by binary search over the index bytes without copying them, so an index
// can live in a memory-mapped file.
//
// An opened Index is immutable and safe for concurrent use. It keeps the
// owner of its bytes alive and releases it when destroyed.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/result.h"
#include "tavro/content/id.h"
#include "tavro/content/info.h"

namespace tavro::content::index {

using velmora::Error;
using velmora::Result;

inline constexpr int kVersion1 = 1;
inline constexpr int kVersion2 = 2;

// One entry as the index holds it. PackBlobID points into the index's
// bytes and is valid while the index lives.
struct InfoRef {
  std::string_view pack_blob_id;
  int64_t timestamp_seconds = 0;
  uint32_t original_length = 0;
  uint32_t packed_length = 0;
  uint32_t pack_offset = 0;
  uint32_t compression_header_id = 0;
  ID content_id;
  bool deleted = false;
  uint8_t format_version = 0;
  uint8_t encryption_key_id = 0;

  // Copies into `out`; no allocation when out->pack_blob_id has room.
  void CopyTo(Info* out) const;
  Info ToInfo() const;
};

// Identifiers whose text form t satisfies start <= t < end (bytewise).
// Prefix("m") is every identifier with prefix "m": ["m", "m{"), '{' being
// the character after 'z'.
struct IDRange {
  std::string start;
  std::string end;

  static IDRange All() { return {"", "\xff"}; }
  static IDRange Prefix(std::string_view prefix) {
    return {std::string(prefix), std::string(prefix) + "{"};
  }
  bool Contains(const ID& id) const;
};

// Walks entries in identifier order. Not safe for concurrent use; the
// index it came from must outlive it.
class Cursor {
 public:
  virtual ~Cursor() = default;
  // The next entry into *out; false at the end.
  virtual Result<bool> Next(InfoRef* out) = 0;
};

class Index {
 public:
  virtual ~Index() = default;

  // The number of entries (before merging duplicates, for a merged view).
  virtual uint64_t ApproximateCount() const = 0;

  // Looks `id` up. Returns false when absent. Never allocates on success.
  virtual Result<bool> Find(const ID& id, InfoRef* out) const = 0;

  // A cursor over the entries in `range`, in identifier order.
  virtual std::unique_ptr<Cursor> Scan(const IDRange& range) const = 0;

  // As Find, copying the entry into *out; allocates nothing once
  // out->pack_blob_id has room for the pack blob identifier.
  Result<bool> GetInfo(const ID& id, Info* out) const;

  // Calls `fn` for every entry in `range` in identifier order; the first
  // failure (of the index or of `fn`) stops the walk and is returned.
  Error Iterate(const IDRange& range, const std::function<Error(const InfoRef&)>& fn) const;
};

// Opens an index over `data`, which must stay unchanged and alive while
// `owner` is held; the index holds `owner` for its lifetime. The version is
// the first byte (1 or 2). Version 1 stores no original length: it is the
// packed length minus `per_content_overhead`.
//
// Every header field and section is checked against the data's length, so
// truncated or corrupted bytes give a kInvalidIndex error, never a read
// outside `data`.
Result<std::shared_ptr<const Index>> Open(std::string_view data, std::shared_ptr<const void> owner,
                                          uint32_t per_content_overhead);

// As Open, over bytes the index takes.
Result<std::shared_ptr<const Index>> OpenBytes(std::string data, uint32_t per_content_overhead);

}  // namespace tavro::content::index
