/*
 * Frames compressed data behind a header that holds the compressor's ID in big-endian order, and
 * checks and strips that header again on decompression. Compress and CompressInto write the
 * header, then hand the stream to the subclass's Encode or EncodeInto. The default EncodeInto
 * encodes into a buffer and copies the result only when it fits. Decompress with with_header false
 * passes the input straight to Decode.
 */
#include "tavro/compression/compressor.h"

#include <cstdio>
#include <cstring>

#include "common/strings.h"
#include "tavro/compression/errors.h"

namespace tavro::compression {

std::string HeaderIDText(HeaderID id) {
  char buf[16];
  // Lowercase hex without a prefix: 0x1100 gives "1100".
  std::snprintf(buf, sizeof buf, "%x", static_cast<unsigned>(id));
  return buf;
}

Result<HeaderID> ReadHeaderID(const gather::Bytes& input) {
  // Input shorter than the header is a kHeaderRead error, not a mismatch.
  if (input.Length() < static_cast<int64_t>(kHeaderSize)) {
    return Error::New(kHeaderRead, "error reading compression header: unexpected end of data");
  }
  std::string head = input.Slice(0, kHeaderSize).ToString();
  auto b = [&](int i) { return static_cast<uint32_t>(static_cast<unsigned char>(head[i])); };
  // Header bytes 00 00 11 00 give the ID 0x1100.
  return HeaderID{b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3)};
}

void Compressor::WriteHeader(char* to) const {
  const char header[kHeaderSize] = {static_cast<char>(id_ >> 24), static_cast<char>(id_ >> 16),
                                    static_cast<char>(id_ >> 8), static_cast<char>(id_)};
  std::memcpy(to, header, kHeaderSize);
}

Error Compressor::Compress(gather::WriteBuffer& output, const gather::Bytes& input) const {
  char header[kHeaderSize];
  WriteHeader(header);
  output.Write(header, kHeaderSize);
  return Encode(output, input);
}

Result<std::optional<size_t>> Compressor::CompressInto(std::span<char> out,
                                                       const gather::Bytes& input) const {
  // An empty optional means the output does not fit; it is not an error, so callers can fall back.
  if (out.size() < kHeaderSize) return std::optional<size_t>();
  WriteHeader(out.data());
  ASSIGN_OR_RETURN(std::optional<size_t> stream, EncodeInto(out.subspan(kHeaderSize), input));
  if (!stream) return stream;
  return std::optional<size_t>(kHeaderSize + *stream);
}

Result<std::optional<size_t>> Compressor::EncodeInto(std::span<char> out,
                                                     const gather::Bytes& input) const {
  gather::WriteBuffer encoded;
  RETURN_IF_ERROR(Encode(encoded, input));
  // When the encoding is longer than `out`, the encoded bytes are discarded and the result is
  // empty.
  if (encoded.Length() > static_cast<int64_t>(out.size())) return std::optional<size_t>();
  char* at = out.data();
  const gather::Bytes view = encoded.View();
  for (std::string_view piece : view.Chunks()) {
    std::memcpy(at, piece.data(), piece.size());
    at += piece.size();
  }
  return std::optional<size_t>(static_cast<size_t>(encoded.Length()));
}

Error Compressor::Decompress(gather::WriteBuffer& output, const gather::Bytes& input,
                             bool with_header) const {
  if (!with_header) return Decode(output, input);
  ASSIGN_OR_RETURN(HeaderID got, ReadHeaderID(input));
  // A different ID is a kInvalidHeader error that names both IDs in hex.
  if (got != id_) {
    return Error::New(kInvalidHeader,
                      velmora::StrCat("invalid compression header, expected ", HeaderIDText(id_),
                                      " but got ", HeaderIDText(got)));
  }
  return Decode(output, input.Slice(kHeaderSize, input.Length()));
}

Result<std::string> CompressToString(const Compressor& c, std::string_view input) {
  gather::WriteBuffer out;
  RETURN_IF_ERROR(c.Compress(out, gather::Bytes::FromView(input)));
  return out.ToString();
}

Result<std::string> DecompressToString(const Compressor& c, std::string_view input,
                                       bool with_header) {
  gather::WriteBuffer out;
  RETURN_IF_ERROR(c.Decompress(out, gather::Bytes::FromView(input), with_header));
  return out.ToString();
}

}  // namespace tavro::compression
