// The pack blob layout, in order:
//
//   checksummed format bytes of the repository
//   random preamble (32 bytes)
//   stored contents back to back (each encrypted, possibly compressed)
//   random padding to the next multiple of 4096 (a full 4096 when aligned)
//   local index: an index of every entry of the pack, encrypted like a
//     content whose IV is taken from the hash of the index bytes
//   postamble: version byte 1, varint IV length + IV, varint offset and
//     varint length of the encrypted local index, CRC-32 (IEEE, big-endian)
//     of the postamble bytes before it, then one byte counting the postamble
//     bytes before that byte
//
// The local index lets a lost index be rebuilt from the pack blobs alone.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.h"
#include "common/gather.h"
#include "common/result.h"
#include "tavro/blob/clock.h"
#include "tavro/blob/storage.h"
#include "tavro/content/index/builder.h"
#include "tavro/content/info.h"
#include "tavro/transforms/transforms.h"

namespace tavro::content::pack {

using velmora::Context;
using velmora::Error;
using velmora::Result;

inline constexpr size_t kPreambleLength = 32;
inline constexpr size_t kPaddingUnit = 4096;
inline constexpr uint8_t kPostambleVersion = 1;
// RecoverLocalIndex first tries with this many trailing bytes.
inline constexpr int64_t kLocalIndexTailLength = 8192;

// Appends the format bytes (as they are) and a random preamble to an empty
// pack buffer.
void StartPack(velmora::gather::WriteBuffer* buffer, std::string_view checksummed_format_bytes);

// Appends the padding, the encrypted local index of `entries` (in the
// layout of `index_version`) and the postamble. `buffer` holds the pack's
// bytes from `buffer_offset` on (the ones before are written out already).
// Errors: "unable to build local index", "unable to encrypt local index",
// "postamble too long"; on failure the buffer is left as it was.
Error FinishPack(velmora::gather::WriteBuffer* buffer, const index::Builder& entries,
                 int index_version, const transforms::Transforms& transforms,
                 int64_t buffer_offset = 0);

struct Postamble {
  std::string local_index_iv;
  uint64_t local_index_offset = 0;
  uint64_t local_index_length = 0;
};

// Finds the postamble at the end of `tail`, the last bytes of a pack blob
// (at least the last 256, or the whole blob). Fails with kInvalidPostamble
// ("unable to find valid postamble: <why>") when the last byte, the CRC,
// the version or a varint does not check out. Bytes between the length
// varint and the CRC are ignored.
Result<Postamble> ParsePostamble(std::string_view tail);

// Encodes a postamble (the inverse of ParsePostamble). Fails with
// kPostambleTooLong ("postamble too long: <n>") when the bytes before the
// length byte would be more than 255.
Result<std::string> EncodePostamble(const Postamble& p);

// Reads the local index of pack `blob_id` of `length` bytes: from its last
// kLocalIndexTailLength bytes when the blob is at least that long and the
// index lies within them, else from the whole blob. Errors name the blob:
// "unable to find valid postamble in file <id>", "unable to find valid
// local index in file <id> - invalid offset/length", "unable to decrypt
// local index in file <id>", "unable to open local index in file <id>",
// "unable to read pack blob <id>". Entries come in identifier order.
//
// A failed attempt with the trailing bytes (including "not enough data
// read during optimized attempt <id>" when the index starts before them)
// is told to `log`, if given, before the whole blob is read. A negative
// `length` reads the whole blob at once.
Result<std::vector<Info>> RecoverLocalIndex(const Context& ctx, blob::Storage& storage,
                                            std::string_view blob_id, int64_t length,
                                            const transforms::Transforms& transforms,
                                            const blob::DebugLog& log = {});

}  // namespace tavro::content::pack
