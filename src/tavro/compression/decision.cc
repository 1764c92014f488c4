#include "tavro/compression/decision.h"

#include <cassert>

#include "tavro/compression/errors.h"
#include "tavro/compression/registry.h"

namespace tavro::compression {

Result<CompressionOutcome> CompressContent(const CompressionRequest& request,
                                           const gather::Bytes& plaintext,
                                           gather::WriteBuffer& output) {
  assert(output.Length() == 0);
  if (request.compressor == kNoCompression || (request.index_version < 2 && request.has_prefix)) {
    return CompressionOutcome{.stored = plaintext};
  }
  if (request.index_version < 2) return Error::New(kCompressionNotEnabled);
  ASSIGN_OR_RETURN(const Compressor* c, CompressorByHeaderID(request.compressor));

  Error err = c->Compress(output, plaintext);
  if (err.failed()) return Error::WithCause(kCompressionFailed, err);
  if (output.Length() < plaintext.Length()) {
    return CompressionOutcome{c->header_id(), false, output.View()};
  }
  output.Reset();
  return CompressionOutcome{kNoCompression, true, plaintext};
}

}  // namespace tavro::compression
