// Version 2 layout, all integers big-endian:
//
//   header (17 bytes)
//     0  1  version = 2
//     1  1  key length K
//     2  2  entry value size V (16..19)
//     4  4  entry count N
//     8  4  pack count P
//    12  1  format count F
//    13  4  base timestamp (written as 0)
//   N entries of K + V bytes: key (prefix byte, digest), then value
//   P pack records of 5 bytes: identifier length (1), offset from the start
//     of the index (4)
//   F format records of 6 bytes: compression header ID (4), format version
//     (1), encryption key ID (1)
//   extra data: the pack blob identifiers, concatenated
//
//   entry value (bytes beyond V are left out and read as zero)
//     0  4  timestamp seconds - base timestamp
//     4  4  pack offset; top bit = deleted
//     8  3  original length, low 24 bits
//    11  3  packed length, low 24 bits
//    14  2  pack index, low 16 bits
//    16  1  format index                            (V >= 17)
//    17  1  pack index, bits 16..23                 (V >= 18)
//    18  1  length bits 24..27: original << 4 | packed  (V = 19)
#include <map>
#include <unordered_map>

#include "common/strings.h"
#include "tavro/content/index/errors.h"
#include "tavro/content/index/layout.h"

namespace tavro::content::index::internal {

using velmora::StrCat;

namespace {

constexpr size_t kHeaderSize = 17;
constexpr size_t kMinValueSize = 16;
constexpr size_t kMaxValueSize = 19;
constexpr size_t kMaxStride = 256;
constexpr size_t kPackRecordSize = 5;
constexpr size_t kFormatRecordSize = 6;

constexpr size_t kMaxFormats = 255;
constexpr size_t kMaxPacks = 1 << 24;
constexpr uint32_t kMaxContentLength = 0xFFFFFFF;
constexpr uint32_t kMaxPackOffset = 0x3FFFFFFF;
constexpr uint32_t kLow24 = 0xFFFFFF;

struct Format {
  uint32_t compression = 0;
  uint8_t version = 0;
  uint8_t key_id = 0;
};

Error Invalid(std::string text) { return Error::New(kInvalidIndex, std::move(text)); }
Error Unencodable(std::string text) { return Error::New(kCannotEncode, std::move(text)); }

// Entries are decoded lazily from the shared buffer. Pack and format indexes are resolved against
// tables that OpenV2 has already parsed and checked, so the only per-entry checks are the two
// index range tests.
class IndexV2 final : public Table {
 public:
  IndexV2(std::string_view data, std::shared_ptr<const void> owner, uint64_t count,
          size_t key_length, size_t value_size, uint32_t base_time,
          std::vector<std::string_view> packs, std::vector<Format> formats)
      : Table(data, std::move(owner), kHeaderSize, count, key_length, value_size),
        value_size_(value_size),
        base_time_(base_time),
        packs_(std::move(packs)),
        formats_(std::move(formats)) {}

  Error Decode(uint64_t i, const ID& id, InfoRef* out) const override {
    // The zero-filled buffer holds the largest value size, so bytes beyond V read as zero. With V
    // = 16, u[16], u[17] and u[18] are all 0: format index 0, pack index high bits 0, and no
    // length bits above 24.
    char v[kMaxValueSize] = {};
    std::memcpy(v, Value(i), value_size_);
    auto u = reinterpret_cast<const uint8_t*>(v);
    out->content_id = id;
    out->timestamp_seconds = int64_t(base_time_) + Load32(v);
    uint32_t offset = Load32(v + 4);
    out->deleted = (offset & kDeletedBit) != 0;
    out->pack_offset = offset & ~kDeletedBit;
    // The high nibble of byte 18 supplies bits 24..27 of the original length, and the low nibble
    // those of the packed length. For example, byte 18 = 0x21 adds 2 << 24 to the original length
    // and 1 << 24 to the packed length.
    out->original_length = Load24(v + 8) | uint32_t(u[18] >> 4) << 24;
    out->packed_length = Load24(v + 11) | uint32_t(u[18] & 15) << 24;
    // A damaged table index must not read as some other pack: maintenance
    // would then see the real pack as unreferenced and delete it.
    uint32_t pack = Load16(v + 14) | uint32_t(u[17]) << 16;
    if (pack >= packs_.size()) return Invalid(StrCat("invalid pack index ", pack, " of entry ", i));
    // With V = 16 this reads as 0, so such an index decodes only if it has at least one format
    // record.
    uint8_t format = u[16];
    if (format >= formats_.size()) {
      return Invalid(StrCat("invalid format index ", int(format), " of entry ", i));
    }
    // The identifier is a view into the index bytes, so it stays usable only while the owner
    // passed to OpenV2 keeps that buffer alive.
    out->pack_blob_id = packs_[pack];
    out->compression_header_id = formats_[format].compression;
    out->format_version = formats_[format].version;
    out->encryption_key_id = formats_[format].key_id;
    return Error();
  }

 private:
  size_t value_size_;
  uint32_t base_time_;
  std::vector<std::string_view> packs_;
  std::vector<Format> formats_;
};

}  // namespace

// The header, pack records and format records are validated and parsed here, once. Entry contents
// are checked only when Decode reads them.
Result<std::shared_ptr<const Index>> OpenV2(std::string_view data,
                                            std::shared_ptr<const void> owner) {
  if (data.size() < kHeaderSize) return Invalid("invalid header");
  size_t key_length = uint8_t(data[1]);
  size_t value_size = Load16(data.data() + 2);
  uint64_t count = Load32(data.data() + 4);
  uint64_t pack_count = Load32(data.data() + 8);
  uint64_t format_count = uint8_t(data[12]);
  uint32_t base_time = Load32(data.data() + 13);
  // Only entry value sizes of 16 through 19 are accepted; anything else rejects the whole index.
  if (key_length < 2 || value_size < kMinValueSize || value_size > kMaxValueSize) {
    return Invalid("invalid header");
  }
  if (key_length + value_size > kMaxStride) return Invalid("invalid header - entry stride too big");

  // Counts are at most 32 bits and the stride at most 256, so none of these
  // sums can overflow 64 bits.
  uint64_t packs_at = kHeaderSize + count * (key_length + value_size);
  uint64_t formats_at = packs_at + pack_count * kPackRecordSize;
  uint64_t formats_end = formats_at + format_count * kFormatRecordSize;
  // Entries and pack records lie before the format records, so this single bound covers all three
  // sections. The identifiers each pack record points at are checked one by one below.
  if (formats_end > data.size()) return Invalid("unable to read formats section");

  std::vector<std::string_view> packs;
  packs.reserve(pack_count);
  for (uint64_t i = 0; i < pack_count; ++i) {
    const char* rec = data.data() + packs_at + i * kPackRecordSize;
    uint64_t len = uint8_t(rec[0]);
    uint64_t at = Load32(rec + 1);
    // Here at is at most 2^32 - 1 and len at most 255, so the sum below cannot overflow. The first
    // test alone keeps substr from being called with a start past the end.
    if (at > data.size()) return Invalid("unable to read pack blob IDs section - 1");
    if (at + len > data.size()) return Invalid("unable to read pack blob IDs section - 2");
    packs.push_back(data.substr(at, len));
  }
  std::vector<Format> formats(format_count);
  for (uint64_t i = 0; i < format_count; ++i) {
    const char* rec = data.data() + formats_at + i * kFormatRecordSize;
    formats[i] = {Load32(rec), uint8_t(rec[4]), uint8_t(rec[5])};
  }
  return std::shared_ptr<const Index>(
      std::make_shared<IndexV2>(data, std::move(owner), count, key_length, value_size, base_time,
                                std::move(packs), std::move(formats)));
}

// The first pass assigns pack and format indexes, validates each entry and settles the value size.
// The second pass emits the header, entries, pack records, format records and identifiers in file
// order, into a writer sized to the exact total.
Error WriteV2(const std::vector<const Info*>& sorted, velmora::gather::WriteBuffer* out) {
  ASSIGN_OR_RETURN(size_t key_length, CommonKeyLength(sorted));
  if (sorted.size() > UINT32_MAX) return Unencodable(StrCat("too many entries: ", sorted.size()));

  // Pack and format indexes in order of first appearance among the sorted
  // entries.
  std::unordered_map<std::string_view, uint32_t> pack_index;
  std::vector<std::string_view> packs;
  // An ordered map keyed by the three fields merges entries whose compression header ID, format
  // version and encryption key ID are all equal into one format record.
  std::map<std::tuple<uint32_t, uint8_t, uint8_t>, uint32_t> format_index;
  std::vector<Format> formats;
  std::vector<uint32_t> entry_pack(sorted.size()), entry_format(sorted.size());
  bool long_lengths = false;
  uint64_t extra_size = 0;
  for (size_t i = 0; i < sorted.size(); ++i) {
    const Info& e = *sorted[i];
    // Only the first occurrence of an identifier is length-checked and counted in extra_size;
    // later duplicates reuse its index.
    auto [p, new_pack] = pack_index.try_emplace(e.pack_blob_id, uint32_t(packs.size()));
    if (new_pack) {
      if (e.pack_blob_id.size() > 255) {
        return Unencodable(StrCat("pack blob ID too long: ", velmora::Quote(e.pack_blob_id)));
      }
      packs.push_back(e.pack_blob_id);
      extra_size += e.pack_blob_id.size();
    }
    entry_pack[i] = p->second;
    auto [f, new_format] = format_index.try_emplace(
        {e.compression_header_id, e.format_version, e.encryption_key_id}, uint32_t(formats.size()));
    if (new_format)
      formats.push_back({e.compression_header_id, e.format_version, e.encryption_key_id});
    entry_format[i] = f->second;

    if (e.packed_length > kMaxContentLength || e.original_length > kMaxContentLength) {
      return Unencodable(StrCat("maximum content length is too high: (packed ", e.packed_length,
                                ", original ", e.original_length, ", max ",
                                uint64_t(kMaxContentLength) + 1, ")"));
    }
    if (e.pack_offset > kMaxPackOffset) {
      return Unencodable(StrCat("pack offset ", e.pack_offset, " is too high"));
    }
    // The base timestamp is written as 0, so the stored 32-bit field must hold the absolute
    // seconds.
    if (e.timestamp_seconds < 0 || e.timestamp_seconds > int64_t(UINT32_MAX)) {
      return Unencodable(StrCat("timestamp ", e.timestamp_seconds, " is out of range"));
    }
    // This records whether any length needs bits 24..27, which only the 19-byte value can hold.
    long_lengths |= e.packed_length > kLow24 || e.original_length > kLow24;
  }
  // Table sizes are checked after the loop. For 255 formats the highest index is 254, which still
  // fits the one-byte format field.
  if (formats.size() > kMaxFormats) {
    return Unencodable(StrCat("unsupported - too many unique formats ", formats.size(), " (max ",
                              kMaxFormats, ")"));
  }
  if (packs.size() > kMaxPacks) {
    return Unencodable(
        StrCat("unsupported - too many unique pack IDs ", packs.size(), " (max ", kMaxPacks, ")"));
  }

  // Each larger size keeps every byte of the smaller ones, so the last condition that holds wins.
  // Example: 2 formats, 70000 packs and no long lengths give 18; adding one long length gives 19.
  size_t value_size = 16;
  if (formats.size() > 1) value_size = 17;
  if (packs.size() > 65536) value_size = 18;
  if (long_lengths) value_size = 19;

  uint64_t extra_at = kHeaderSize + sorted.size() * (key_length + value_size) +
                      packs.size() * kPackRecordSize + formats.size() * kFormatRecordSize;
  // Pack records store identifier offsets in 32 bits, so the end of the extra data must fit in 32
  // bits.
  if (extra_at + extra_size > UINT32_MAX) {
    return Unencodable(StrCat("index too large: ", extra_at + extra_size, " bytes"));
  }

  BlockWriter w(out, int64_t(extra_at + extra_size));
  char* h = w.Append(kHeaderSize);
  h[0] = char(kVersion2);
  h[1] = char(key_length);
  Put16(h + 2, uint32_t(value_size));
  Put32(h + 4, uint32_t(sorted.size()));
  Put32(h + 8, uint32_t(packs.size()));
  h[12] = char(formats.size());
  Put32(h + 13, 0);

  for (size_t i = 0; i < sorted.size(); ++i) {
    const Info& e = *sorted[i];
    char* p = w.Append(key_length + value_size);
    MakeKey(e.content_id, p);
    // The buffer is left uninitialised, but bytes 0..18 are all written below before any are read.
    char v[kMaxValueSize];
    Put32(v, uint32_t(e.timestamp_seconds));
    Put32(v + 4, e.pack_offset | (e.deleted ? kDeletedBit : 0));
    Put24(v + 8, e.original_length & kLow24);
    Put24(v + 11, e.packed_length & kLow24);
    Put16(v + 14, entry_pack[i] & 0xFFFF);
    v[16] = char(entry_format[i]);
    v[17] = char(entry_pack[i] >> 16);
    // Example: original length 0x1234567 and packed length 0x0ABCDEF give (0x01 << 4) | 0x00 =
    // 0x10.
    v[18] = char((e.original_length >> 24) << 4 | (e.packed_length >> 24));
    // Bytes past the chosen value size are dropped from the output, so each must be zero.
    // Otherwise a reader would decode a different format, pack or length. The size chosen above
    // should always make this hold.
    for (size_t b = value_size; b < kMaxValueSize; ++b) {
      if (v[b] != 0) {
        return Error::New(StrCat("encoding bug ", velmora::HexEncode(std::string_view(v, sizeof v)),
                                 " (entrySize=", value_size, ")"));
      }
    }
    std::memcpy(p + key_length, v, value_size);
  }

  // Offsets are assigned here in the same order the identifiers are appended at the end, so the
  // nth record points at the nth identifier.
  uint64_t at = extra_at;
  for (std::string_view pack : packs) {
    char* r = w.Append(kPackRecordSize);
    r[0] = char(pack.size());
    Put32(r + 1, uint32_t(at));
    at += pack.size();
  }
  for (const Format& f : formats) {
    char* r = w.Append(kFormatRecordSize);
    Put32(r, f.compression);
    r[4] = char(f.version);
    r[5] = char(f.key_id);
  }
  for (std::string_view pack : packs) {
    std::memcpy(w.Append(pack.size()), pack.data(), pack.size());
  }
  return Error();
}

}  // namespace tavro::content::index::internal
