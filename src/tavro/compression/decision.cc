/*
 * Chooses how a content is stored: with no compressor requested, or an index below version 2 and a
 * prefixed content, the plaintext passes through; an index below 2 otherwise is an error. Else the
 * compressor writes into scratch capped at the plaintext's length plus kCompressIntoSlack, and its
 * form is used only when strictly shorter.
 */
#include "tavro/compression/decision.h"

#include <cassert>

#include "tavro/compression/errors.h"
#include "tavro/compression/registry.h"

namespace tavro::compression {

Result<CompressionOutcome> CompressContent(const CompressionRequest& request,
                                           const gather::Bytes& plaintext,
                                           std::span<char> scratch) {
  const size_t length = static_cast<size_t>(plaintext.Length());
  assert(scratch.size() >= length + kCompressIntoSlack);
  if (request.compressor == kNoCompression || (request.index_version < 2 && request.has_prefix)) {
    return CompressionOutcome{.stored = plaintext};
  }
  if (request.index_version < 2) return Error::New(kCompressionNotEnabled);
  ASSIGN_OR_RETURN(const Compressor* c, CompressorByHeaderID(request.compressor));

  // Only a strictly shorter form is used; the codec gets its working room
  // past that length.
  auto compressed = c->CompressInto(scratch.first(length + kCompressIntoSlack), plaintext);
  if (compressed.failed()) return Error::WithCause(kCompressionFailed, compressed.error());
  // Nullopt (no room) or a form as long as the plaintext both store it unchanged: a 100-byte
  // plaintext whose form is 100 bytes is stored as it is, counted as incompressible.
  if (*compressed && **compressed < length) {
    return CompressionOutcome{
        c->header_id(), false,
        gather::Bytes::FromView(std::string_view(scratch.data(), **compressed))};
  }
  return CompressionOutcome{kNoCompression, true, plaintext};
}

}  // namespace tavro::compression
