/*
 * Implements the chunk lists. A Bytes is a list of views plus an optional owner that keeps their
 * memory alive. BytesReader walks the views by chunk index and offset. WriteBuffer fills chunks it
 * allocates itself, and View or Share turns them into a Bytes. After Share, the buffer marks its
 * chunks shared, so Reset starts a fresh list instead of overwriting memory a snapshot still
 * reads.
 */
#include "common/gather.h"

#include <algorithm>
#include <cstring>

namespace velmora::gather {

namespace {
// A new chunk's size starts from the buffer's current length clamped to these bounds, so chunks
// grow with the buffer from 4 KiB to 1 MiB.
constexpr size_t kMinChunk = 4096;
constexpr size_t kMaxChunk = 1 << 20;
}  // namespace

Bytes Bytes::FromString(std::string s) {
  auto owned = std::make_shared<const std::string>(std::move(s));
  Bytes b;
  // The view points into the string owner_ keeps alive; an empty string adds no chunk, preserving
  // the no-empty-chunk rule.
  if (!owned->empty()) b.chunks_.push_back(*owned);
  b.length_ = static_cast<int64_t>(owned->size());
  b.owner_ = std::move(owned);
  return b;
}

Bytes Bytes::FromView(std::string_view s) { return FromViews({s}); }

Bytes Bytes::FromViews(std::vector<std::string_view> pieces) {
  Bytes b;
  for (std::string_view p : pieces) {
    if (p.empty()) continue;
    b.chunks_.push_back(p);
    b.length_ += static_cast<int64_t>(p.size());
  }
  return b;
}

BytesReader Bytes::Reader() const { return BytesReader(*this); }

Error Bytes::WriteTo(const Sink& sink) const {
  for (std::string_view c : chunks_) {
    Error err = sink(c);
    if (err.failed()) return err;
  }
  return Error();
}

void Bytes::AppendTo(std::string* out) const {
  // Reserves once for the whole length so the appends do not reallocate.
  out->reserve(out->size() + static_cast<size_t>(length_));
  for (std::string_view c : chunks_) out->append(c);
}

std::string Bytes::ToString() const {
  std::string out;
  AppendTo(&out);
  return out;
}

Bytes Bytes::Slice(int64_t offset, int64_t length) const {
  Bytes out;
  // The slice's views point into the same memory, so it needs the same owner.
  out.owner_ = owner_;
  // Clamped in this order: on ten bytes, Slice(8, 100) becomes offset 8 and length 2, and an
  // offset of 20 becomes 10 with length 0.
  offset = std::clamp<int64_t>(offset, 0, length_);
  length = std::clamp<int64_t>(length, 0, length_ - offset);
  int64_t pos = 0;
  for (std::string_view c : chunks_) {
    int64_t size = static_cast<int64_t>(c.size());
    // begin and end intersect the wanted range with this chunk's range [pos, pos+size).
    int64_t begin = std::max(offset, pos);
    int64_t end = std::min(offset + length, pos + size);
    if (begin < end) {
      out.chunks_.push_back(
          c.substr(static_cast<size_t>(begin - pos), static_cast<size_t>(end - begin)));
      out.length_ += end - begin;
    }
    pos += size;
    // Stops after the chunk that reaches the range's end.
    if (pos >= offset + length) break;
  }
  return out;
}

BytesReader::BytesReader(Bytes data) : data_(std::move(data)) {}

size_t BytesReader::Read(char* dst, size_t n) {
  const auto& chunks = data_.Chunks();
  size_t done = 0;
  while (done < n && chunk_ < chunks.size()) {
    std::string_view c = chunks[chunk_];
    // Takes no more than the rest of the current chunk, so one call may span several chunks.
    size_t take = std::min(n - done, c.size() - chunk_offset_);
    std::memcpy(dst + done, c.data() + chunk_offset_, take);
    done += take;
    chunk_offset_ += take;
    // Moving on at an exhausted chunk keeps chunk_offset_ inside a chunk, or leaves chunk_ equal
    // to the chunk count at the end.
    if (chunk_offset_ == c.size()) {
      ++chunk_;
      chunk_offset_ = 0;
    }
  }
  position_ += static_cast<int64_t>(done);
  return done;
}

void BytesReader::Seek(int64_t position) {
  position_ = std::clamp<int64_t>(position, 0, data_.Length());
  chunk_ = 0;
  chunk_offset_ = 0;
  int64_t left = position_;
  const auto& chunks = data_.Chunks();
  // The >= sends a position on a chunk border to the next chunk at offset 0; a position of
  // Length() ends past the last chunk.
  while (chunk_ < chunks.size() && left >= static_cast<int64_t>(chunks[chunk_].size())) {
    left -= static_cast<int64_t>(chunks[chunk_].size());
    ++chunk_;
  }
  chunk_offset_ = static_cast<size_t>(left);
}

void WriteBuffer::Reset() {
  length_ = 0;
  reserve_ = 0;
  // A snapshot reads these chunks, so a new list replaces them rather than reusing their memory.
  if (shared_) {
    chunks_ = std::make_shared<ChunkList>();
    shared_ = false;
    return;
  }
  // Keeps the first chunk's allocation and marks it empty for reuse.
  if (chunks_->size() > 1) chunks_->resize(1);
  if (!chunks_->empty()) chunks_->front()->size = 0;
}

void WriteBuffer::AddChunk(size_t at_least) {
  // With 10000 bytes written, want starts at 10000; a larger at_least or pending reservation wins,
  // and the reservation is consumed.
  size_t want = std::clamp<size_t>(static_cast<size_t>(length_), kMinChunk, kMaxChunk);
  want = std::max({want, at_least, reserve_});
  reserve_ = 0;
  auto chunk = std::make_shared<Chunk>();
  chunk->data = NewBlock(want);
  chunk->capacity = Capacity(chunk->data);
  chunks_->push_back(std::move(chunk));
}

void WriteBuffer::Reserve(size_t n) {
  if (!chunks_->empty()) {
    const Chunk& last = *chunks_->back();
    // The last chunk already has room, so no reservation is recorded.
    if (last.capacity - last.size >= n) return;
  }
  reserve_ = n;
}

void WriteBuffer::Write(std::string_view data) {
  while (!data.empty()) {
    if (chunks_->empty() || chunks_->back()->size == chunks_->back()->capacity) {
      // A pending reservation sizes the new chunk; otherwise the piece size capped at kMaxChunk
      // does, and AddChunk raises either to the length-based size.
      AddChunk(reserve_ > 0 ? reserve_ : std::min(data.size(), kMaxChunk));
    }
    Chunk& last = *chunks_->back();
    size_t take = std::min(data.size(), last.capacity - last.size);
    std::memcpy(last.data.get() + last.size, data.data(), take);
    last.size += take;
    length_ += static_cast<int64_t>(take);
    data.remove_prefix(take);
  }
}

void WriteBuffer::Append(const Bytes& data) {
  Reserve(static_cast<size_t>(data.Length()));
  for (std::string_view c : data.Chunks()) Write(c);
}

void WriteBuffer::Adopt(Block data, size_t size) {
  if (size == 0) return;
  auto chunk = std::make_shared<Chunk>();
  chunk->data = std::move(data);
  // Later writes start a chunk of their own.
  chunk->capacity = size;
  chunk->size = size;
  chunks_->push_back(std::move(chunk));
  length_ += static_cast<int64_t>(size);
}

Bytes WriteBuffer::View() const {
  Bytes b;
  for (const auto& c : *chunks_) {
    // The first chunk can be empty after Reset; skipping it keeps the views non-empty.
    if (c->size == 0) continue;
    b.chunks_.emplace_back(c->data.get(), c->size);
  }
  b.length_ = length_;
  return b;
}

Bytes WriteBuffer::Share() {
  Bytes b = View();
  // owner_ holds the chunk list itself, which keeps every chunk alive after the buffer moves on.
  b.owner_ = chunks_;
  shared_ = true;
  return b;
}

}  // namespace velmora::gather
