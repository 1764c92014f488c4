// Parallel gzip: one ordinary gzip member whose deflate data is made of
// independently compressed blocks, so any gzip reader can read it.
//
//   10-byte gzip header | block 0 ... block n-1 | CRC-32 (LE) | size mod 2^32 (LE)
//
// Each block but the last ends with a sync flush (byte aligned, not final);
// the last ends the deflate stream. A block is primed with the last 32 KiB of
// the input before it, so matches still reach back across block borders.
#include <algorithm>
#include <atomic>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "tavro/compression/builtin.h"
#include "tavro/compression/codec_util.h"
#include "tavro/compression/errors.h"
#include "tavro/compression/zlib_stream.h"

namespace tavro::compression {
namespace {

// Each block holds up to 1 MiB of input and is primed with up to 32 KiB before it, the deflate
// window.
constexpr size_t kBlockSize = 1 << 20;
constexpr size_t kDictionarySize = 32 << 10;
constexpr unsigned kMaxWorkers = 8;

// One block's work: views into the flattened input, then its deflate bytes, the CRC-32 of its
// input and any error, written by the one thread that takes it.
struct Block {
  std::string_view input;
  std::string_view dictionary;
  bool last = false;
  std::string compressed;
  uLong crc = 0;
  Error error;
};

class ParallelGzipCompressor final : public Compressor {
 public:
  ParallelGzipCompressor(HeaderID id, std::string name, int level)
      : Compressor(id, std::move(name)),
        level_(level),
        deflaters_(NewDeflatePool(level, kRawDeflateWindowBits)),
        inflaters_(NewInflatePool(kGzipWindowBits)) {}

 protected:
  Error Encode(gather::WriteBuffer& output, const gather::Bytes& input) const override {
    std::string scratch;
    std::string_view data = Flatten(input, scratch);

    // Blocks = ceil(size / 1 MiB), at least one: 2.5 MiB gives 3, and empty input still gets one
    // last block that ends the deflate stream.
    std::vector<Block> blocks(std::max<size_t>(1, (data.size() + kBlockSize - 1) / kBlockSize));
    for (size_t i = 0; i < blocks.size(); ++i) {
      size_t begin = i * kBlockSize;
      // min keeps the start in range when the input is empty.
      blocks[i].input = data.substr(std::min(begin, data.size()), kBlockSize);
      // Block 1 starts at 1 MiB, so its dictionary is [1 MiB - 32 KiB, 1 MiB); block 0's is empty.
      size_t dict_begin = begin > kDictionarySize ? begin - kDictionarySize : 0;
      blocks[i].dictionary = data.substr(dict_begin, begin - dict_begin);
      blocks[i].last = i + 1 == blocks.size();
    }
    RunAll(blocks);

    // gzip magic, method 8 (deflate), no flags or time, extra flags by level, and OS byte 0xff.
    unsigned char header[10] = {0x1f, 0x8b, 8, 0, 0, 0, 0, 0, ExtraFlags(), 0xff};
    output.Write(reinterpret_cast<const char*>(header), sizeof header);
    uLong crc = crc32(0, nullptr, 0);
    for (const Block& b : blocks) {
      // Blocks are checked in order only after all have run; the header and earlier blocks are
      // already in `output` then.
      if (b.error.failed()) return b.error;
      output.Write(b.compressed);
      // crc32_combine needs the length of the block appended, giving the CRC of the whole input
      // without another pass.
      crc = crc32_combine(crc, b.crc, static_cast<z_off_t>(b.input.size()));
    }
    // The gzip trailer keeps the input's length mod 2^32, both fields least significant byte
    // first.
    uint32_t size = static_cast<uint32_t>(data.size());
    unsigned char trailer[8];
    for (int i = 0; i < 4; ++i) {
      trailer[i] = static_cast<unsigned char>(crc >> (8 * i));
      trailer[4 + i] = static_cast<unsigned char>(size >> (8 * i));
    }
    output.Write(reinterpret_cast<const char*>(trailer), sizeof trailer);
    return Error();
  }

  Error Decode(gather::WriteBuffer& output, const gather::Bytes& stream) const override {
    auto state = inflaters_->Take();
    if (!state) return Error::New("unable to create inflate state");
    return InflateAll(*state, stream, true, output);
  }

 private:
  // XFL 2 marks the slowest level 9 and 4 the fastest level 1.
  unsigned char ExtraFlags() const { return level_ == 9 ? 2 : level_ == 1 ? 4 : 0; }

  // Compresses every block, on up to kMaxWorkers threads including this one.
  void RunAll(std::vector<Block>& blocks) const {
    std::atomic<size_t> next{0};
    auto work = [&] {
      for (size_t i; (i = next.fetch_add(1)) < blocks.size();) CompressBlock(blocks[i]);
    };
    unsigned hw = std::max(1u, std::thread::hardware_concurrency());
    // One thread per block up to min(hardware threads, 8), minus this one: 3 blocks on 16 cores
    // gives 2 helpers, one block gives none.
    size_t helpers = std::min<size_t>(blocks.size(), std::min(hw, kMaxWorkers)) - 1;
    std::vector<std::thread> threads;
    for (size_t t = 0; t < helpers; ++t) {
      try {
        threads.emplace_back(work);
      } catch (const std::system_error&) {
        break;  // fewer helpers; this thread still finishes every block
      }
    }
    work();
    for (auto& t : threads) t.join();
  }

  void CompressBlock(Block& b) const {
    b.crc = crc32(crc32(0, nullptr, 0), reinterpret_cast<const Bytef*>(b.input.data()),
                  static_cast<uInt>(b.input.size()));
    auto state = deflaters_->Take();
    if (!state) {
      b.error = Error::New("unable to create deflate state");
      return;
    }
    z_stream& s = state->strm;
    if (!b.dictionary.empty() &&
        deflateSetDictionary(&s, reinterpret_cast<const Bytef*>(b.dictionary.data()),
                             static_cast<uInt>(b.dictionary.size())) != Z_OK) {
      b.error = Error::New(kCompressionFailed, "unable to prime deflate block");
      state.Discard();
      return;
    }
    // Room past deflateBound for the bytes a sync flush adds.
    b.compressed.resize(deflateBound(&s, static_cast<uLong>(b.input.size())) + 16);
    s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(b.input.data()));
    s.avail_in = static_cast<uInt>(b.input.size());
    s.next_out = reinterpret_cast<Bytef*>(b.compressed.data());
    s.avail_out = static_cast<uInt>(b.compressed.size());
    int flush = b.last ? Z_FINISH : Z_SYNC_FLUSH;
    int rc = deflate(&s, flush);
    // A middle block must consume all its input and still have output room left, else the flush
    // may be incomplete.
    if ((b.last && rc != Z_STREAM_END) ||
        (!b.last && (rc != Z_OK || s.avail_in != 0 || s.avail_out == 0))) {
      b.error = Error::New(kCompressionFailed, "deflate block did not complete");
      state.Discard();
      return;
    }
    b.compressed.resize(b.compressed.size() - s.avail_out);
  }

  int level_;
  std::unique_ptr<velmora::ObjectPool<ZlibState>> deflaters_;
  std::unique_ptr<velmora::ObjectPool<ZlibState>> inflaters_;
};

}  // namespace

std::unique_ptr<Compressor> NewParallelGzipCompressor(HeaderID id, std::string name, int level) {
  return std::make_unique<ParallelGzipCompressor>(id, std::move(name), level);
}

}  // namespace tavro::compression
