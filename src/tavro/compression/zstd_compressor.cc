// zstd through libzstd: one frame with its content size.
#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_createCCtx_advanced and ZSTD_customMem
#include <zstd.h>
#include <zstd_errors.h>

#include <cstdlib>
#include <utility>

#include "common/object_pool.h"
#include "common/strings.h"
#include "tavro/compression/builtin.h"
#include "tavro/compression/codec_util.h"
#include "tavro/compression/errors.h"

namespace tavro::compression {
namespace {

// zstd sizes an encoder's workspace to each input's size class and frees
// it after a run of smaller inputs; a tree of mostly small files with a few
// large ones had it freed and allocated again hundreds of times, each time
// as fresh pages to fault in and unmap. This allocator keeps the largest
// freed block and hands it out again for any request it covers.
class WorkspaceCache {
 public:
  ~WorkspaceCache() { std::free(spare_); }

  ZSTD_customMem Mem() { return ZSTD_customMem{&Alloc, &Free, this}; }

 private:
  // Each block starts with its usable size; the header keeps 16-byte
  // alignment, which is all zstd expects of malloc.
  static constexpr size_t kHeader = 16;
  static size_t& SizeOf(void* block) { return *static_cast<size_t*>(block); }

  static void* Alloc(void* opaque, size_t size) {
    auto* self = static_cast<WorkspaceCache*>(opaque);
    void* block = nullptr;
    if (self->spare_ && SizeOf(self->spare_) >= size) {
      block = std::exchange(self->spare_, nullptr);
    } else {
      block = std::malloc(size + kHeader);
      if (!block) return nullptr;
      SizeOf(block) = size;
    }
    return static_cast<char*>(block) + kHeader;
  }

  static void Free(void* opaque, void* address) {
    if (!address) return;
    auto* self = static_cast<WorkspaceCache*>(opaque);
    void* block = static_cast<char*>(address) - kHeader;
    if (self->spare_ && SizeOf(self->spare_) >= SizeOf(block)) {
      std::free(block);
      return;
    }
    std::free(std::exchange(self->spare_, block));
  }

  void* spare_ = nullptr;
};

struct CCtxState {
  WorkspaceCache workspaces;  // outlives cctx, which frees into it
  ZSTD_CCtx* cctx = nullptr;
  std::string in_scratch;   // gathered input when it arrives in several chunks
  std::string out_scratch;  // one whole small frame
  ~CCtxState() { ZSTD_freeCCtx(cctx); }
};

struct DCtxState {
  ZSTD_DCtx* dctx = nullptr;
  std::unique_ptr<char[]> piece;
  ~DCtxState() { ZSTD_freeDCtx(dctx); }
};

Error ZstdError(std::string_view what, size_t code) {
  return Error::New(kCorrupt, velmora::StrCat("zstd ", what, ": ", ZSTD_getErrorName(code)));
}

class ZstdCompressor final : public Compressor {
 public:
  ZstdCompressor(HeaderID id, std::string name, int level)
      : Compressor(id, std::move(name)),
        encoders_(
            [level]() -> std::unique_ptr<CCtxState> {
              auto s = std::make_unique<CCtxState>();
              s->cctx = ZSTD_createCCtx_advanced(s->workspaces.Mem());
              if (!s->cctx ||
                  ZSTD_isError(ZSTD_CCtx_setParameter(s->cctx, ZSTD_c_compressionLevel, level)) ||
                  ZSTD_isError(ZSTD_CCtx_setParameter(s->cctx, ZSTD_c_checksumFlag, 1))) {
                return nullptr;
              }
              return s;
            },
            // Keeps the level and checksum; drops any half-written frame.
            [](CCtxState& s) {
              return !ZSTD_isError(ZSTD_CCtx_reset(s.cctx, ZSTD_reset_session_only));
            }),
        decoders_(
            []() -> std::unique_ptr<DCtxState> {
              auto s = std::make_unique<DCtxState>();
              s->dctx = ZSTD_createDCtx();
              s->piece.reset(new (std::nothrow) char[kOutputPieceSize]);
              if (!s->dctx || !s->piece) return nullptr;
              return s;
            },
            [](DCtxState& s) {
              return !ZSTD_isError(ZSTD_DCtx_reset(s.dctx, ZSTD_reset_session_only));
            }) {}

 protected:
  Error Encode(gather::WriteBuffer& output, const gather::Bytes& input) const override {
    auto s = encoders_.Take();
    if (!s) return Error::New("unable to create zstd encoder");
    std::string_view data = Flatten(input, s->in_scratch);
    const size_t bound = ZSTD_compressBound(data.size());
    // A large frame is compressed straight into a block the output takes
    // over: no copy, and no frame-sized scratch kept per pooled encoder.
    const bool direct = bound >= gather::kMinCachedBlock;
    gather::Block block;
    char* out = nullptr;
    if (direct) {
      block = gather::NewBlock(bound);
      out = block.get();
    } else {
      // Grown only: resizing down and up again zero-fills on every use.
      if (s->out_scratch.size() < bound) s->out_scratch.resize(bound);
      out = s->out_scratch.data();
    }
    ASSIGN_OR_RETURN(std::optional<size_t> n, Frame(s, std::span(out, bound), data));
    if (!n) return Error::New(kCompressionFailed, "zstd: frame larger than its bound");
    if (direct) {
      output.Adopt(std::move(block), *n);
    } else {
      output.Write(out, *n);
    }
    return Error();
  }

  Result<std::optional<size_t>> EncodeInto(std::span<char> out,
                                           const gather::Bytes& input) const override {
    auto s = encoders_.Take();
    if (!s) return Error::New("unable to create zstd encoder");
    return Frame(s, out, Flatten(input, s->in_scratch));
  }

  // Decodes one or more frames; the input must end exactly at a frame end.
  Error Decode(gather::WriteBuffer& output, const gather::Bytes& stream) const override {
    auto s = decoders_.Take();
    if (!s) return Error::New("unable to create zstd decoder");
    size_t last = 1;  // nonzero: a frame is incomplete (also: no frame seen yet)
    size_t produced = 0;
    // One decoder call into the piece buffer, its output passed on.
    auto step = [&](ZSTD_inBuffer& in) -> Error {
      ZSTD_outBuffer out{s->piece.get(), kOutputPieceSize, 0};
      last = ZSTD_decompressStream(s->dctx, &out, &in);
      if (ZSTD_isError(last)) {
        s.Discard();
        return ZstdError("decoding", last);
      }
      produced = out.pos;
      output.Write(s->piece.get(), out.pos);
      return Error();
    };
    for (std::string_view chunk : stream.Chunks()) {
      ZSTD_inBuffer in{chunk.data(), chunk.size(), 0};
      while (in.pos < in.size) RETURN_IF_ERROR(step(in));
    }
    // Flush output the decoder still holds once the input is consumed.
    while (last != 0) {
      ZSTD_inBuffer in{nullptr, 0, 0};
      RETURN_IF_ERROR(step(in));
      if (last != 0 && produced == 0) {
        return Error::New(kCorrupt, "zstd decoding: unexpected end of data");
      }
    }
    return Error();
  }

 private:
  // Compresses `data` (which may live in the state's input scratch) as one
  // frame into `out`; nullopt when the frame outgrows `out` (with a stable
  // output buffer, ZSTD_compress2's mode, zstd stops there). A state that
  // failed otherwise is not pooled again.
  static Result<std::optional<size_t>> Frame(velmora::ObjectPool<CCtxState>::Lease& s,
                                             std::span<char> out, std::string_view data) {
    const size_t n = ZSTD_compress2(s->cctx, out.data(), out.size(), data.data(), data.size());
    // A rare huge content should not pin its buffer in the pool.
    if (s->in_scratch.capacity() > (16u << 20)) std::string().swap(s->in_scratch);
    if (!ZSTD_isError(n)) return std::optional<size_t>(n);
    if (ZSTD_getErrorCode(n) == ZSTD_error_dstSize_tooSmall) return std::optional<size_t>();
    s.Discard();
    return Error::New(kCompressionFailed, velmora::StrCat("zstd: ", ZSTD_getErrorName(n)));
  }

  mutable velmora::ObjectPool<CCtxState> encoders_;
  mutable velmora::ObjectPool<DCtxState> decoders_;
};

}  // namespace

std::unique_ptr<Compressor> NewZstdCompressor(HeaderID id, std::string name, int zstd_level) {
  return std::make_unique<ZstdCompressor>(id, std::move(name), zstd_level);
}

}  // namespace tavro::compression
