/*
 * Writes and reads the framing around a pack blob's contents. StartPack and FinishPack add a
 * random preamble, random padding, an encrypted local index and a checksummed postamble.
 * RecoverLocalIndex reads that index back from storage. Find decodes the postamble backwards from
 * the blob's last byte. LocalIndexIn then checks the offset and length the postamble names against
 * the bytes in hand, decrypts and opens the index, and copies out each entry it iterates.
 * RecoverLocalIndex first tries a fixed-size tail read and falls back to the whole blob, logging
 * why the tail failed. EncodePostamble and Find must agree on field order, varint form and the
 * big-endian CRC.
 */
#include "tavro/content/pack/layout.h"

#include <zlib.h>

#include <algorithm>
#include <optional>

#include "common/strings.h"
#include "common/varint.h"
#include "tavro/content/index/index.h"
#include "tavro/content/iv.h"
#include "tavro/content/pack/errors.h"
#include "tavro/content/pack/random.h"

namespace tavro::content::pack {

namespace {

using velmora::StrCat;
using velmora::gather::Bytes;
using velmora::gather::WriteBuffer;

// The length byte is a single unsigned byte, so at most 255 bytes can precede it.
constexpr size_t kMaxPostambleBody = 255;  // bytes before the length byte
constexpr size_t kCRCLength = 4;
// The most a postamble takes at the end of a blob, its length byte included.
constexpr int64_t kMaxPostambleTail = kMaxPostambleBody + 1;

// zlib CRC-32 seeded with 0, the same checksum EncodePostamble appends.
uint32_t CRC32(std::string_view data) {
  return static_cast<uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
}

// Parses the postamble at the end of `tail`, or says why there is none.
std::optional<Postamble> Find(std::string_view tail, std::string* why) {
  if (tail.empty()) {
    *why = "no data";
    return std::nullopt;
  }
  // The last byte counts the postamble bytes before it: varint fields plus the 4-byte CRC.
  const size_t n = static_cast<uint8_t>(tail.back());
  // The body needs at least one payload byte, for the version, in front of the CRC.
  if (n <= kCRCLength) {
    *why = StrCat("invalid postamble length ", n);
    return std::nullopt;
  }
  // Body plus length byte takes n + 1 bytes, so n must be below the size. A 21-byte tail allows n
  // up to 20, and the body then starts at byte 0.
  if (n >= tail.size()) {
    *why = StrCat("postamble length ", n, " exceeds the ", tail.size(), " bytes available");
    return std::nullopt;
  }
  std::string_view body = tail.substr(tail.size() - 1 - n, n);
  std::string_view payload = body.substr(0, n - kCRCLength);
  std::string_view crc = body.substr(n - kCRCLength);
  // The CRC is stored most significant byte first, as EncodePostamble writes it.
  const uint32_t want =
      uint32_t{static_cast<uint8_t>(crc[0])} << 24 | uint32_t{static_cast<uint8_t>(crc[1])} << 16 |
      uint32_t{static_cast<uint8_t>(crc[2])} << 8 | uint32_t{static_cast<uint8_t>(crc[3])};
  if (CRC32(payload) != want) {
    *why = "postamble checksum mismatch";
    return std::nullopt;
  }
  uint64_t version = 0;
  if (!velmora::ConsumeVarint(&payload, &version)) {
    *why = "invalid postamble version";
    return std::nullopt;
  }
  if (version != kPostambleVersion) {
    *why = StrCat("unsupported postamble version ", version);
    return std::nullopt;
  }
  uint64_t iv_length = 0;
  // The IV must fit in what is left of the payload; anything after the length varint is ignored.
  if (!velmora::ConsumeVarint(&payload, &iv_length) || iv_length > payload.size()) {
    *why = "invalid local index IV length";
    return std::nullopt;
  }
  Postamble p;
  p.local_index_iv = std::string(payload.substr(0, iv_length));
  payload.remove_prefix(iv_length);
  if (!velmora::ConsumeVarint(&payload, &p.local_index_offset)) {
    *why = "invalid local index offset";
    return std::nullopt;
  }
  if (!velmora::ConsumeVarint(&payload, &p.local_index_length)) {
    *why = "invalid local index length";
    return std::nullopt;
  }
  return p;
}

// The local index of a pack blob whose bytes from `data_offset` on are
// `data`. `optimized` when `data` is only the blob's tail.
Result<std::vector<Info>> LocalIndexIn(const Bytes& data, int64_t data_offset,
                                       const std::string& blob_id,
                                       const transforms::Transforms& transforms, bool optimized) {
  // Only the last kMaxPostambleTail bytes, or all of `data` when it is shorter, can hold a
  // postamble.
  const int64_t tail_from = std::max<int64_t>(0, data.Length() - kMaxPostambleTail);
  std::string why;
  std::optional<Postamble> p = Find(data.Slice(tail_from, kMaxPostambleTail).ToString(), &why);
  if (!p) {
    return Error::New(kInvalidPostamble,
                      StrCat("unable to find valid postamble in file ", blob_id, ": ", why));
  }
  // Postamble offsets are absolute within the blob; subtracting `first` turns them into positions
  // in `data`.
  const auto first = static_cast<uint64_t>(data_offset);
  const auto available = static_cast<uint64_t>(data.Length());
  // A distinct message for the tail attempt: for a 20000-byte blob the tail starts at 11808, so an
  // index at 4096 lies outside it and the caller falls back to the whole blob.
  if (optimized && p->local_index_offset < first) {
    return Error::New(StrCat("not enough data read during optimized attempt ", blob_id));
  }
  // Written as differences so no sum can wrap. An offset of 2^64-2 with length 4 is rejected by
  // the second test rather than overflowing offset + length.
  if (p->local_index_offset < first || p->local_index_offset - first > available ||
      p->local_index_length > available - (p->local_index_offset - first)) {
    return Error::New(kInvalidLocalIndex, StrCat("unable to find valid local index in file ",
                                                 blob_id, " - invalid offset/length"));
  }
  std::string encrypted = data.Slice(static_cast<int64_t>(p->local_index_offset - first),
                                     static_cast<int64_t>(p->local_index_length))
                              .ToString();
  std::string plaintext;
  RETURN_IF_ERROR_WRAP(transforms.Encryptor().Decrypt(encrypted, p->local_index_iv, &plaintext),
                       "unable to decrypt local index in file " + blob_id);
  // The encryption overhead is passed so an index layout that stores only packed lengths can
  // derive the original lengths.
  auto opened = index::OpenBytes(std::move(plaintext),
                                 static_cast<uint32_t>(transforms.Encryptor().Overhead()));
  if (opened.failed()) {
    return opened.error().Wrap(kInvalidLocalIndex, "unable to open local index in file " + blob_id);
  }
  std::vector<Info> entries;
  entries.reserve((*opened)->ApproximateCount());
  // The callback returns an empty Error to keep iterating; entries arrive in the index's
  // identifier order.
  Error err = (*opened)->Iterate(index::IDRange::All(), [&](const index::InfoRef& ref) {
    entries.push_back(ref.ToInfo());
    return Error();
  });
  if (err.failed()) {
    return err.Wrap(kInvalidLocalIndex, "unable to read local index in file " + blob_id);
  }
  return entries;
}

}  // namespace

void StartPack(WriteBuffer* buffer, std::string_view checksummed_format_bytes) {
  buffer->Write(checksummed_format_bytes);
  buffer->Write(internal::Random(kPreambleLength));
}

Error FinishPack(WriteBuffer* buffer, const index::Builder& entries, int index_version,
                 const transforms::Transforms& transforms, int64_t buffer_offset) {
  // Includes bytes already flushed before `buffer`, so the local index offset is absolute in the
  // blob.
  const uint64_t pack_length = static_cast<uint64_t>(buffer_offset + buffer->Length());
  // Never zero: a length of 8192 gets a full 4096, and 8193 gets 4095.
  const size_t padding = kPaddingUnit - static_cast<size_t>(pack_length % kPaddingUnit);

  WriteBuffer index_bytes;
  // Every step that can fail runs before anything is written to `buffer`, so a failure leaves it
  // untouched.
  RETURN_IF_ERROR_WRAP(entries.Build(&index_bytes, index_version), "unable to build local index");
  const Bytes plaintext = index_bytes.View();
  // The IV comes from the hash of the plaintext index, like a content's IV.
  ASSIGN_OR_RETURN_WRAP(hashing::Digest digest, transforms.HashFunc().Sum(plaintext.Chunks()),
                        "unable to encrypt local index");
  const std::string_view iv = ContentIV(digest);
  std::string encrypted;
  RETURN_IF_ERROR_WRAP(transforms.Encryptor().Encrypt(plaintext.Chunks(), iv, &encrypted),
                       "unable to encrypt local index");

  Postamble p;
  p.local_index_iv = std::string(iv);
  // The index starts right after the padding, on a 4096 boundary.
  p.local_index_offset = pack_length + padding;
  p.local_index_length = encrypted.size();
  ASSIGN_OR_RETURN(std::string postamble, EncodePostamble(p));

  buffer->Reserve(padding + encrypted.size() + postamble.size());
  buffer->Write(internal::Random(padding));
  buffer->Write(encrypted);
  buffer->Write(postamble);
  return Error();
}

Result<Postamble> ParsePostamble(std::string_view tail) {
  std::string why;
  std::optional<Postamble> p = Find(tail, &why);
  if (!p) return Error::New(kInvalidPostamble, "unable to find valid postamble: " + why);
  return *std::move(p);
}

// Fields in the order Find reads them, then the CRC over them, then the length byte.
Result<std::string> EncodePostamble(const Postamble& p) {
  std::string out;
  velmora::AppendVarint(&out, kPostambleVersion);
  velmora::AppendVarint(&out, p.local_index_iv.size());
  out += p.local_index_iv;
  velmora::AppendVarint(&out, p.local_index_offset);
  velmora::AppendVarint(&out, p.local_index_length);
  const uint32_t crc = CRC32(out);
  out.push_back(static_cast<char>(crc >> 24));
  out.push_back(static_cast<char>(crc >> 16));
  out.push_back(static_cast<char>(crc >> 8));
  out.push_back(static_cast<char>(crc));
  // Checked after the CRC is added: a 246-byte IV gives 1+2+246+1+1+4 = 255 and fits; 247 gives
  // 256 and fails.
  if (out.size() > kMaxPostambleBody) {
    return Error::New(kPostambleTooLong, StrCat("postamble too long: ", out.size()));
  }
  out.push_back(static_cast<char>(out.size()));
  return out;
}

Result<std::vector<Info>> RecoverLocalIndex(const Context& ctx, blob::Storage& storage,
                                            std::string_view blob_id, int64_t length,
                                            const transforms::Transforms& transforms,
                                            const blob::DebugLog& log) {
  const std::string id(blob_id);
  // A negative or short length skips the tail attempt and goes straight to the whole blob.
  if (length >= kLocalIndexTailLength) {
    const int64_t start = length - kLocalIndexTailLength;
    WriteBuffer tail;
    // Fails when the blob is shorter than `length` claims, since the range then runs past its end.
    Error err = storage.GetBlob(ctx, id, start, kLocalIndexTailLength, &tail);
    if (err.failed()) {
      err = err.Wrap(StrCat("optimized attempt could not read the last ", kLocalIndexTailLength,
                            " bytes of ", id));
    } else {
      auto entries = LocalIndexIn(tail.View(), start, id, transforms, true);
      if (entries.ok()) return entries;
      err = entries.error();
    }
    // Any tail failure is only logged; the whole-blob read below decides the result.
    if (log) log(err.text());
  }
  WriteBuffer whole;
  // Offset 0 with length -1 asks for the whole blob.
  RETURN_IF_ERROR_WRAP(storage.GetBlob(ctx, id, 0, -1, &whole), "unable to read pack blob " + id);
  return LocalIndexIn(whole.View(), 0, id, transforms, false);
}

}  // namespace tavro::content::pack
