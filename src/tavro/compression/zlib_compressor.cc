// gzip and raw deflate through zlib.
#include "tavro/compression/builtin.h"
#include "tavro/compression/errors.h"
#include "tavro/compression/zlib_stream.h"

namespace tavro::compression {
namespace {

// Gzip or raw deflate compressor. Each call borrows one state from the pool that matches its
// direction.
class ZlibCompressor final : public Compressor {
 public:
  // gzip_ picks the window bits for both pools: 15 + 16 adds the gzip wrapper, and −15 means raw
  // deflate with no header.
  ZlibCompressor(HeaderID id, std::string name, ZlibStream stream, int level)
      : Compressor(id, std::move(name)),
        gzip_(stream == ZlibStream::kGzip),
        deflaters_(NewDeflatePool(level, gzip_ ? kGzipWindowBits : kRawDeflateWindowBits)),
        inflaters_(NewInflatePool(gzip_ ? kGzipWindowBits : kRawDeflateWindowBits)) {}

 protected:
  Error Encode(gather::WriteBuffer& output, const gather::Bytes& input) const override {
    auto state = deflaters_->Take();
    if (!state) return Error::New("unable to create deflate state");
    Error err = DeflateAll(*state, input, output);
    // A state whose deflate failed is discarded, not returned to the pool.
    if (err.failed()) state.Discard();
    return err;
  }

  Error Decode(gather::WriteBuffer& output, const gather::Bytes& stream) const override {
    auto state = inflaters_->Take();
    if (!state) return Error::New("unable to create inflate state");
    // gzip_ doubles as multi_member: gzip input may hold further members, while raw deflate must
    // end at its first stream end.
    return InflateAll(*state, stream, gzip_, output);
  }

 private:
  bool gzip_;
  std::unique_ptr<velmora::ObjectPool<ZlibState>> deflaters_;
  std::unique_ptr<velmora::ObjectPool<ZlibState>> inflaters_;
};

}  // namespace

std::unique_ptr<Compressor> NewZlibCompressor(HeaderID id, std::string name, ZlibStream stream,
                                              int level) {
  return std::make_unique<ZlibCompressor>(id, std::move(name), stream, level);
}

}  // namespace tavro::compression
