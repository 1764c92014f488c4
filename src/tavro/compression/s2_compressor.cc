// The S2 stream (framing) format:
//
//   chunk := type (1 byte) | length (3 bytes LE) | data (length bytes)
//   0xff  stream identifier, data "S2sTwO" (also accepted: "sNaPpY")
//   0x00  compressed block:   masked CRC-32C (4 bytes LE) of the decoded bytes | block
//   0x01  uncompressed block: masked CRC-32C (4 bytes LE) | bytes
//   0x80..0xfe  skippable; 0x02..0x7f reserved, so a reader must fail
//
// Blocks hold at most 1 MiB of input when written here and at most 4 MiB
// when read. A block that does not shrink by 1/32 is stored uncompressed.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "common/object_pool.h"
#include "common/strings.h"
#include "tavro/compression/builtin.h"
#include "tavro/compression/codec_util.h"
#include "tavro/compression/crc32c.h"
#include "tavro/compression/errors.h"
#include "tavro/compression/s2_block.h"

namespace tavro::compression {
namespace {

// Written blocks hold 1 MiB of input each; a 2.5 MiB input becomes three chunks, the last holding
// 0.5 MiB.
constexpr size_t kWriteBlockSize = 1 << 20;
// Checked against the stated decoded length before the block buffer is resized, so a chunk cannot
// force a larger allocation.
constexpr size_t kMaxReadBlockSize = 4 << 20;
constexpr uint8_t kChunkCompressed = 0x00;
constexpr uint8_t kChunkUncompressed = 0x01;
constexpr uint8_t kChunkPadding = 0xfe;
constexpr uint8_t kChunkStreamIdentifier = 0xff;
// An identifier chunk: type 0xff, 3-byte length 6, then the 6 identifier bytes; kStreamHeaderSize
// is 4 + 6 and leaves out the literal's trailing NUL.
constexpr char kStreamHeader[] = "\xff\x06\x00\x00S2sTwO";
constexpr size_t kStreamHeaderSize = 10;
constexpr size_t kChunkHeaderSize = 4;
constexpr size_t kChecksumSize = 4;

// Pooled per thread of work: the hash tables and the buffer that holds the last framed chunk.
struct EncodeState {
  std::unique_ptr<s2::EncoderTables> tables;
  std::string out;  // one framed chunk
};

struct DecodeState {
  std::string in_scratch;
  std::string block;
};

Error Corrupt(std::string_view what) {
  return Error::New(kCorrupt, velmora::StrCat("s2: corrupt stream: ", what));
}

// Bytes go through unsigned char so a signed char never sign-extends into the higher bits.
uint32_t Load24(const char* p) {
  auto b = [p](int i) { return static_cast<uint32_t>(static_cast<unsigned char>(p[i])); };
  return b(0) | b(1) << 8 | b(2) << 16;
}
uint32_t Load32LE(const char* p) {
  return Load24(p) | static_cast<uint32_t>(static_cast<unsigned char>(p[3])) << 24;
}
// Writes 8 bytes: type, 24-bit length, then the masked CRC; the length must stay below 2^24, and
// written chunks are at most 4 bytes plus 1 MiB.
void PutChunkHeader(char* p, uint8_t type, size_t length, uint32_t masked_crc) {
  p[0] = static_cast<char>(type);
  for (int i = 0; i < 3; ++i) p[1 + i] = static_cast<char>(length >> (8 * i));
  for (int i = 0; i < 4; ++i) p[4 + i] = static_cast<char>(masked_crc >> (8 * i));
}

// Frames one block of input into `state.out`.
void EncodeChunk(std::string_view block, bool better, EncodeState& state) {
  // The CRC covers the uncompressed input, which is what the decoder checks after decoding.
  uint32_t crc = MaskCrc32c(Crc32c(block.data(), block.size()));
  std::string& out = state.out;
  // Sized for the worst case first, because EncodeBlock needs MaxEncodedLen bytes of room.
  out.resize(kChunkHeaderSize + kChecksumSize + s2::MaxEncodedLen(block.size()));
  char* payload = out.data() + kChunkHeaderSize + kChecksumSize;
  size_t n = s2::EncodeBlock(block, payload, *state.tables, better);
  uint8_t type = kChunkCompressed;
  // For a full 1 MiB block, 1048576 - 32768 = 1015808, so the encoded form must be shorter than
  // that to be kept.
  if (n >= block.size() - block.size() / 32) {
    type = kChunkUncompressed;
    n = block.size();
    std::memcpy(payload, block.data(), n);
  }
  PutChunkHeader(out.data(), type, kChecksumSize + n, crc);
  // Shrinks to the real chunk, leaving the capacity for the next block.
  out.resize(kChunkHeaderSize + kChecksumSize + n);
}

class S2Compressor final : public Compressor {
 public:
  S2Compressor(HeaderID id, std::string name, S2Options options)
      : Compressor(id, std::move(name)),
        options_(options),
        encoders_(
            []() -> std::unique_ptr<EncodeState> {
              auto s = std::make_unique<EncodeState>();
              s->tables = s2::EncoderTables::New();
              // Creation yields null when any table could not be allocated, so the caller sees an
              // empty state instead of a partial one.
              return s->tables ? std::move(s) : nullptr;
            },
            nullptr),  // tables are cleared per block by the encoder itself
        decoders_([] { return std::make_unique<DecodeState>(); }, nullptr) {}

 protected:
  Error Encode(gather::WriteBuffer& output, const gather::Bytes& input) const override {
    output.Write(kStreamHeader, kStreamHeaderSize);
    // Ceiling division; an empty input gives 0 blocks, so only the stream identifier is written.
    size_t blocks = static_cast<size_t>((input.Length() + kWriteBlockSize - 1) / kWriteBlockSize);
    // Parallel work only pays off with at least two blocks and more than one allowed thread.
    if (blocks > 1 && options_.concurrency > 1) return EncodeParallel(output, input, blocks);

    auto state = encoders_.Take();
    // An empty state means one could not be created.
    if (!state) return Error::New("unable to create s2 encoder");
    std::string scratch;
    for (size_t i = 0; i < blocks; ++i) {
      std::string_view block = BlockAt(input, static_cast<int64_t>(i * kWriteBlockSize), scratch);
      EncodeChunk(block, options_.better, *state);
      output.Write(state->out);
    }
    return Error();
  }

  Error Decode(gather::WriteBuffer& output, const gather::Bytes& stream) const override {
    auto state = decoders_.Take();
    if (!state) return Error::New("unable to create s2 decoder");
    std::string_view in = Flatten(stream, state->in_scratch);
    bool seen_identifier = false;
    while (!in.empty()) {
      if (in.size() < kChunkHeaderSize) return Corrupt("truncated chunk header");
      uint8_t type = static_cast<uint8_t>(in[0]);
      // The 24-bit length bounds the chunk, and it is checked against the remaining bytes before
      // slicing.
      size_t length = Load24(in.data() + 1);
      in.remove_prefix(kChunkHeaderSize);
      if (length > in.size()) return Corrupt("truncated chunk");
      std::string_view chunk = in.substr(0, length);
      in.remove_prefix(length);

      if (type == kChunkStreamIdentifier) {
        // Either identifier is accepted, and it may appear again mid-stream, as when streams are
        // concatenated.
        if (chunk != "S2sTwO" && chunk != "sNaPpY") return Corrupt("bad stream identifier");
        seen_identifier = true;
        continue;
      }
      if (!seen_identifier) return Corrupt("missing stream identifier");
      if (type == kChunkCompressed || type == kChunkUncompressed) {
        if (chunk.size() < kChecksumSize) return Corrupt("chunk too short");
        uint32_t want = Load32LE(chunk.data());
        chunk.remove_prefix(kChecksumSize);
        std::string_view data;
        if (type == kChunkCompressed) {
          ASSIGN_OR_RETURN(size_t n, s2::DecodedLen(chunk));
          // The stated length is bounded before resizing, so a corrupt header cannot request a
          // huge buffer.
          if (n > kMaxReadBlockSize) return Corrupt("block too large");
          state->block.resize(n);
          RETURN_IF_ERROR(s2::DecodeBlock(chunk, state->block.data(), n));
          data = state->block;
        } else {
          if (chunk.size() > kMaxReadBlockSize) return Corrupt("block too large");
          data = chunk;
        }
        // The CRC is taken over the decoded bytes, for both chunk types.
        if (MaskCrc32c(Crc32c(data.data(), data.size())) != want) {
          return Corrupt("checksum mismatch");
        }
        output.Write(data);
        continue;
      }
      // Types 0x02..0x7f are reserved and fail; 0x80..0xfe fall through and are skipped (0xff was
      // handled above).
      if (type < 0x80) return Corrupt(velmora::StrCat("unsupported chunk type ", int{type}));
      // Padding and skippable chunks carry nothing for us.
      static_assert(kChunkPadding >= 0x80);
    }
    // A very large flattened input is released so a pooled state does not keep more than 16 MiB of
    // capacity.
    if (state->in_scratch.capacity() > (16u << 20)) std::string().swap(state->in_scratch);
    // Every stream written starts with its identifier, even an empty one.
    if (!seen_identifier) return Corrupt("missing stream identifier");
    return Error();
  }

 private:
  // The input bytes of the block that starts at `offset`.
  static std::string_view BlockAt(const gather::Bytes& input, int64_t offset,
                                  std::string& scratch) {
    gather::Bytes part = input.Slice(offset, kWriteBlockSize);
    // A block within one chunk is used in place; otherwise it is copied into `scratch`, so the
    // returned view is valid only until the next call with the same scratch.
    if (part.Chunks().size() == 1) return part.Chunks().front();
    scratch.clear();
    part.AppendTo(&scratch);
    return scratch;
  }

  Error EncodeParallel(gather::WriteBuffer& output, const gather::Bytes& input,
                       size_t blocks) const {
    // One slot per block lets workers finish in any order while output is still written in block
    // order.
    std::vector<EncodeState> framed(blocks);
    // char rather than bool, so each thread writes its own byte without touching neighbours.
    std::vector<char> failed(blocks, 0);
    // fetch_add hands each block index to exactly one worker.
    std::atomic<size_t> next{0};
    auto work = [&] {
      auto state = encoders_.Take();
      std::string scratch;
      for (size_t i; (i = next.fetch_add(1)) < blocks;) {
        // A worker without a state still claims indices, marking them failed, so none is left
        // unclaimed.
        if (!state) {
          failed[i] = 1;
          continue;
        }
        std::string_view block = BlockAt(input, static_cast<int64_t>(i * kWriteBlockSize), scratch);
        EncodeChunk(block, options_.better, *state);
        // The swap hands the chunk to its slot without copying it.
        framed[i].out.swap(state->out);
      }
    };
    // The calling thread is one of the workers: 5 blocks with concurrency 3 start 2 helpers.
    size_t helpers = std::min<size_t>(blocks, static_cast<size_t>(options_.concurrency)) - 1;
    std::vector<std::thread> threads;
    for (size_t t = 0; t < helpers; ++t) {
      try {
        threads.emplace_back(work);
      } catch (const std::system_error&) {
        break;  // this thread still encodes whatever is left
      }
    }
    // The caller works too, so all blocks get encoded even when no helper could be started.
    work();
    // Joining before the results are read makes every worker's writes visible here.
    for (auto& t : threads) t.join();
    for (size_t i = 0; i < blocks; ++i) {
      // One unencoded block fails the whole call; the stream header and the chunks before it are
      // already in `output`.
      if (failed[i]) return Error::New("unable to create s2 encoder");
      output.Write(framed[i].out);
    }
    return Error();
  }

  S2Options options_;
  // Mutable so the const Encode and Decode can take states from the pools.
  mutable velmora::ObjectPool<EncodeState> encoders_;
  mutable velmora::ObjectPool<DecodeState> decoders_;
};

}  // namespace

std::unique_ptr<Compressor> NewS2Compressor(HeaderID id, std::string name, S2Options options) {
  return std::make_unique<S2Compressor>(id, std::move(name), options);
}

}  // namespace tavro::compression
