// libFuzzer target for the decoders that read outside data: S2 blocks, S2
// streams and zstd frames. The first byte picks the decoder; the rest is its
// input. Any input must give data or an error, never a crash or an
// out-of-bounds access (build with AddressSanitizer and UBSan). Inputs are
// also compressed and decompressed again to check the round trip.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "tavro/compression/registry.h"
#include "tavro/compression/s2_block.h"

namespace tc = tavro::compression;

namespace {

void RoundTrip(const char* name, std::string_view data) {
  const tc::Compressor* c = *tc::CompressorByName(name);
  auto packed = tc::CompressToString(*c, data);
  if (!packed.ok()) std::abort();
  auto back = tc::DecompressToString(*c, *packed, true);
  if (!back.ok() || *back != data) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  if (size == 0) return 0;
  std::string_view data(reinterpret_cast<const char*>(bytes) + 1, size - 1);
  switch (bytes[0] % 4) {
    case 0: {
      auto n = tc::s2::DecodedLen(data);
      if (n.ok() && *n <= (1u << 24)) {
        std::string out(*n, '\0');
        (void)tc::s2::DecodeBlock(data, out.data(), out.size());
      }
      break;
    }
    case 1:
      (void)tc::DecompressToString(**tc::CompressorByName("s2-default"), data, false);
      break;
    case 2:
      (void)tc::DecompressToString(**tc::CompressorByName("zstd"), data, false);
      break;
    default:
      RoundTrip(bytes[0] & 4 ? "s2-better" : "s2-default", data);
      RoundTrip("zstd-fastest", data);
      break;
  }
  return 0;
}
