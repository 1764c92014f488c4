/*
 * Runs zlib over gathered input, using states taken from pools that NewDeflatePool and
 * NewInflatePool build. Each state owns a z_stream and a kOutputPieceSize output piece. DeflateAll
 * and InflateAll point next_out at that piece, hand input over through Feed in slices small enough
 * for zlib's 32-bit counters, and call Emit to copy each filled piece to the output and rewind it.
 * The inflating flag set at creation tells the destructor whether to end the stream with
 * inflateEnd or deflateEnd.
 */
#include "tavro/compression/zlib_stream.h"

#include <algorithm>

#include "common/result.h"
#include "common/strings.h"
#include "tavro/compression/codec_util.h"
#include "tavro/compression/errors.h"

namespace tavro::compression {

using velmora::Error;

namespace {

// zlib counts in 32-bit units; larger chunks are fed in slices.
constexpr size_t kMaxFeed = 1u << 30;

// Uses zlib's own message when it set one, or else the numeric code; every error is tagged
// kCorrupt.
Error ZlibError(std::string_view what, const z_stream& strm, int code) {
  std::string detail = strm.msg ? strm.msg : velmora::StrCat("code ", code);
  return Error::New(kCorrupt, velmora::StrCat(what, ": ", detail));
}

// Bytes written are the piece size minus the room left: with 1000 bytes of room left,
// kOutputPieceSize − 1000 are copied. The piece is then rewound to empty.
void Emit(ZlibState& s, velmora::gather::WriteBuffer& output) {
  size_t produced = kOutputPieceSize - s.strm.avail_out;
  if (produced) output.Write(reinterpret_cast<const char*>(s.piece.get()), produced);
  s.strm.next_out = s.piece.get();
  s.strm.avail_out = kOutputPieceSize;
}

// Hands `input` to the stream slice by slice and calls `step` (one
// deflate or inflate call) until the stream has taken in each slice.
template <typename Step>
Error Feed(ZlibState& s, const velmora::gather::Bytes& input, Step step) {
  for (std::string_view chunk : input.Chunks()) {
    while (!chunk.empty()) {
      // Caps each slice at 2^30 bytes so avail_in never overflows; a 3 GiB chunk goes in as three
      // 1 GiB slices.
      size_t n = std::min(chunk.size(), kMaxFeed);
      s.strm.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(chunk.data()));
      s.strm.avail_in = static_cast<uInt>(n);
      chunk.remove_prefix(n);
      while (s.strm.avail_in > 0) RETURN_IF_ERROR(step());
    }
  }
  return Error();
}

// Allocates the piece with nothrow, so a failed allocation returns nullptr, which the pool
// factories treat as failure. strm starts zeroed, so strm.state stays null until an init succeeds.
std::unique_ptr<ZlibState> NewState(bool inflating) {
  auto s = std::make_unique<ZlibState>();
  s->inflating = inflating;
  s->piece.reset(new (std::nothrow) unsigned char[kOutputPieceSize]);
  return s->piece ? std::move(s) : nullptr;
}

}  // namespace

ZlibState::~ZlibState() {
  // A null state means no init succeeded, so there is no stream to end.
  if (strm.state == nullptr) return;
  if (inflating) {
    inflateEnd(&strm);
  } else {
    deflateEnd(&strm);
  }
}

std::unique_ptr<velmora::ObjectPool<ZlibState>> NewDeflatePool(int level, int window_bits) {
  return std::make_unique<velmora::ObjectPool<ZlibState>>(
      [level, window_bits]() -> std::unique_ptr<ZlibState> {
        auto s = NewState(false);
        if (!s) return nullptr;
        // memLevel 8 with the default strategy; the reset passed to the pool uses deflateReset,
        // which keeps the level and window.
        if (deflateInit2(&s->strm, level, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
          // Clearing the state after a failed init makes the destructor skip deflateEnd.
          s->strm.state = nullptr;
          return nullptr;
        }
        return s;
      },
      [](ZlibState& s) { return deflateReset(&s.strm) == Z_OK; });
}

std::unique_ptr<velmora::ObjectPool<ZlibState>> NewInflatePool(int window_bits) {
  return std::make_unique<velmora::ObjectPool<ZlibState>>(
      [window_bits]() -> std::unique_ptr<ZlibState> {
        auto s = NewState(true);
        if (!s) return nullptr;
        if (inflateInit2(&s->strm, window_bits) != Z_OK) {
          // Clearing the state after a failed init makes the destructor skip inflateEnd.
          s->strm.state = nullptr;
          return nullptr;
        }
        return s;
      },
      [](ZlibState& s) { return inflateReset(&s.strm) == Z_OK; });
}

Error DeflateAll(ZlibState& s, const velmora::gather::Bytes& input,
                 velmora::gather::WriteBuffer& output) {
  s.strm.next_out = s.piece.get();
  s.strm.avail_out = kOutputPieceSize;
  RETURN_IF_ERROR(Feed(s, input, [&]() -> Error {
    int rc = deflate(&s.strm, Z_NO_FLUSH);
    // Z_BUF_ERROR only means no progress was possible this call; the loop retries after room has
    // been made.
    if (rc != Z_OK && rc != Z_BUF_ERROR) return ZlibError("deflate", s.strm, rc);
    // The piece is copied out only when it is full, so later calls have room.
    if (s.strm.avail_out == 0) Emit(s, output);
    return Error();
  }));
  // Z_FINISH may need several calls. Each pass that has not reached the end copies out what was
  // written to make room.
  for (;;) {
    int rc = deflate(&s.strm, Z_FINISH);
    if (rc == Z_STREAM_END) break;
    if (rc != Z_OK && rc != Z_BUF_ERROR) return ZlibError("deflate", s.strm, rc);
    Emit(s, output);
  }
  // Copies out the last partial piece once the stream has ended.
  Emit(s, output);
  return Error();
}

Error InflateAll(ZlibState& s, const velmora::gather::Bytes& input, bool multi_member,
                 velmora::gather::WriteBuffer& output) {
  const char* what = multi_member ? "gzip" : "deflate";
  // ended marks the end of the current member; started stays false for empty input.
  bool ended = false;
  bool started = false;
  s.strm.next_out = s.piece.get();
  s.strm.avail_out = kOutputPieceSize;
  RETURN_IF_ERROR(Feed(s, input, [&]() -> Error {
    // Input left after a stream end starts a new gzip member, but for raw deflate it is
    // corruption.
    if (ended) {
      if (!multi_member) {
        return Error::New(kCorrupt, velmora::StrCat(what, ": data after end of stream"));
      }
      if (inflateReset(&s.strm) != Z_OK) return ZlibError(what, s.strm, Z_STREAM_ERROR);
      ended = false;
    }
    started = true;
    uInt before = s.strm.avail_in;
    uInt room = s.strm.avail_out;
    int rc = inflate(&s.strm, Z_NO_FLUSH);
    if (rc == Z_STREAM_END) {
      ended = true;
    } else if (rc == Z_BUF_ERROR) {
      // Fatal only when inflate took no input and gave no output, because then it could never
      // progress.
      if (before == s.strm.avail_in && room == s.strm.avail_out) {
        return ZlibError(what, s.strm, rc);
      }
    } else if (rc != Z_OK) {
      return ZlibError(what, s.strm, rc);
    }
    // Also copies out at a member end, so output is not held back while the next member starts.
    if (s.strm.avail_out == 0 || ended) Emit(s, output);
    return Error();
  }));
  // Output held back by a full piece buffer.
  while (started && !ended) {
    uInt room = s.strm.avail_out;
    int rc = inflate(&s.strm, Z_NO_FLUSH);
    if (rc == Z_STREAM_END) {
      ended = true;
    } else if ((rc != Z_OK && rc != Z_BUF_ERROR) || room == s.strm.avail_out) {
      break;
    }
    Emit(s, output);
  }
  Emit(s, output);
  // Empty input never sets started, so it fails here as unexpected end of data.
  if (!ended) return Error::New(kCorrupt, velmora::StrCat(what, ": unexpected end of data"));
  return Error();
}

}  // namespace tavro::compression
