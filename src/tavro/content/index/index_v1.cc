// Version 1 layout, all integers big-endian. Still read; written only for
// repositories whose index version is 1.
//
//   header (8 bytes)
//     0  1  version = 1
//     1  1  key length K (at least 2)
//     2  2  entry value size = 20
//     4  4  entry count N
//   N entries of K + 20 bytes: key (prefix byte, digest), then
//     0  8  timestamp seconds << 16 | format version << 8 | pack ID length
//     8  4  offset of the pack blob identifier from the start of the index
//    12  4  pack offset; top bit = deleted
//    16  4  packed length
//   extra data: the pack blob identifiers
//
// There is no original length (it is the packed length less the
// encryption overhead) and no compression.
#include <unordered_map>

#include "common/strings.h"
#include "tavro/content/index/errors.h"
#include "tavro/content/index/layout.h"

namespace tavro::content::index::internal {

using velmora::StrCat;

namespace {

constexpr size_t kHeaderSize = 8;
constexpr size_t kValueSize = 20;
constexpr int64_t kMaxTimestamp = (int64_t(1) << 48) - 1;
constexpr uint32_t kMaxPackOffset = 0x7FFFFFFF;

Error Invalid(std::string text) { return Error::New(kInvalidIndex, std::move(text)); }
Error Unencodable(std::string text) { return Error::New(kCannotEncode, std::move(text)); }

class IndexV1 final : public Table {
 public:
  IndexV1(std::string_view data, std::shared_ptr<const void> owner, uint64_t count,
          size_t key_length, uint32_t overhead)
      : Table(data, std::move(owner), kHeaderSize, count, key_length, kValueSize),
        overhead_(overhead) {}

  Error Decode(uint64_t i, const ID& id, InfoRef* out) const override {
    const char* v = Value(i);
    uint64_t word = Load64(v);
    uint64_t pack_at = Load32(v + 8);
    uint64_t pack_len = word & 0xFF;
    // Each entry points at its own identifier, so this is checked per entry.
    if (pack_at + pack_len > data_.size()) {
      return Invalid(StrCat("invalid pack blob ID offset ", pack_at, " of entry ", i));
    }
    out->content_id = id;
    out->timestamp_seconds = int64_t(word >> 16);
    out->format_version = uint8_t(word >> 8);
    out->pack_blob_id = data_.substr(pack_at, pack_len);
    uint32_t offset = Load32(v + 12);
    out->deleted = (offset & kDeletedBit) != 0;
    out->pack_offset = offset & ~kDeletedBit;
    out->packed_length = Load32(v + 16);
    out->original_length = out->packed_length > overhead_ ? out->packed_length - overhead_ : 0;
    out->compression_header_id = 0;
    out->encryption_key_id = 0;
    return Error();
  }

 private:
  uint32_t overhead_;
};

}  // namespace

Result<std::shared_ptr<const Index>> OpenV1(std::string_view data,
                                            std::shared_ptr<const void> owner,
                                            uint32_t per_content_overhead) {
  if (data.size() < kHeaderSize) return Invalid("invalid header");
  size_t key_length = uint8_t(data[1]);
  size_t value_size = Load16(data.data() + 2);
  uint64_t count = Load32(data.data() + 4);
  if (key_length < 2) return Invalid("invalid header");
  if (value_size != kValueSize) return Invalid(StrCat("invalid entry length: ", value_size));
  if (kHeaderSize + count * (key_length + kValueSize) > data.size()) {
    return Invalid("unable to read entries section");
  }
  return std::shared_ptr<const Index>(
      std::make_shared<IndexV1>(data, std::move(owner), count, key_length, per_content_overhead));
}

Error WriteV1(const std::vector<const Info*>& sorted, velmora::gather::WriteBuffer* out) {
  ASSIGN_OR_RETURN(size_t key_length, CommonKeyLength(sorted));
  if (sorted.size() > UINT32_MAX) return Unencodable(StrCat("too many entries: ", sorted.size()));

  // Each distinct pack blob identifier is stored once, in order of first
  // appearance; entries point at it.
  uint64_t extra_at = kHeaderSize + sorted.size() * (key_length + kValueSize);
  std::unordered_map<std::string_view, uint64_t> pack_at;
  std::vector<std::string_view> packs;
  uint64_t end = extra_at;
  for (const Info* e : sorted) {
    if (e->pack_blob_id.empty()) {
      return Unencodable(StrCat("empty pack content ID for ", e->content_id.String()));
    }
    if (e->pack_blob_id.size() > 255) {
      return Unencodable(StrCat("pack blob ID too long: ", velmora::Quote(e->pack_blob_id)));
    }
    if (e->timestamp_seconds < 0 || e->timestamp_seconds > kMaxTimestamp) {
      return Unencodable(StrCat("timestamp ", e->timestamp_seconds, " is out of range"));
    }
    if (e->pack_offset > kMaxPackOffset) {
      return Unencodable(StrCat("pack offset ", e->pack_offset, " is too high"));
    }
    if (e->compression_header_id != 0) {
      return Unencodable(
          StrCat("index version 1 cannot record compression of ", e->content_id.String()));
    }
    if (pack_at.try_emplace(e->pack_blob_id, end).second) {
      packs.push_back(e->pack_blob_id);
      end += e->pack_blob_id.size();
    }
  }
  if (end > UINT32_MAX) return Unencodable(StrCat("index too large: ", end, " bytes"));

  BlockWriter w(out, int64_t(end));
  char* h = w.Append(kHeaderSize);
  h[0] = char(kVersion1);
  h[1] = char(key_length);
  Put16(h + 2, kValueSize);
  Put32(h + 4, uint32_t(sorted.size()));
  for (const Info* e : sorted) {
    char* p = w.Append(key_length + kValueSize);
    char* v = p + MakeKey(e->content_id, p);
    Put64(v, uint64_t(e->timestamp_seconds) << 16 | uint64_t(e->format_version) << 8 |
                 e->pack_blob_id.size());
    Put32(v + 8, uint32_t(pack_at[e->pack_blob_id]));
    Put32(v + 12, e->pack_offset | (e->deleted ? kDeletedBit : 0));
    Put32(v + 16, e->packed_length);
  }
  for (std::string_view pack : packs) {
    std::memcpy(w.Append(pack.size()), pack.data(), pack.size());
  }
  return Error();
}

}  // namespace tavro::content::index::internal
