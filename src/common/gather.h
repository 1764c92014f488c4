// Gathered byte buffers: data that travels between layers as a list of
// chunks, never needing to be contiguous.
//
//   Bytes        a read-only view of chunks with its total length; cheap to
//                copy. It either shares ownership of its memory (FromString,
//                WriteBuffer::Share) or merely points at memory the caller
//                keeps alive (FromView, WriteBuffer::View).
//   BytesReader  a seekable reader over a Bytes.
//   WriteBuffer  an appendable buffer of chunks, reusable after Reset().
//
// None of these types is safe for concurrent mutation; a Bytes that owns its
// memory may be read from many threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/block.h"
#include "common/error.h"

namespace velmora::gather {

// Receives pieces in order; a failure stops the writing and is returned.
using Sink = std::function<Error(std::string_view piece)>;

class BytesReader;

class Bytes {
 public:
  Bytes() = default;

  // Takes the string; the result owns it.
  static Bytes FromString(std::string s);
  // Points at `s` without owning it; `s` must outlive every use.
  static Bytes FromView(std::string_view s);
  // Points at several pieces without owning them.
  static Bytes FromViews(std::vector<std::string_view> pieces);

  int64_t Length() const { return length_; }
  bool empty() const { return length_ == 0; }

  // The chunks in order (none of them empty).
  const std::vector<std::string_view>& Chunks() const { return chunks_; }

  // A seekable reader positioned at the start.
  BytesReader Reader() const;

  // Hands every chunk to `sink` in order.
  Error WriteTo(const Sink& sink) const;

  // Copies the bytes into one string (for small data and tests).
  std::string ToString() const;
  void AppendTo(std::string* out) const;

  // The bytes [offset, offset+length), clamped to the data; shares ownership.
  Bytes Slice(int64_t offset, int64_t length) const;

 private:
  friend class WriteBuffer;
  std::vector<std::string_view> chunks_;
  int64_t length_ = 0;
  std::shared_ptr<const void> owner_;  // keeps the memory alive when owned
};

class BytesReader {
 public:
  explicit BytesReader(Bytes data);

  // Copies up to `n` bytes into `dst`; returns how many (0 at the end).
  size_t Read(char* dst, size_t n);
  // Moves to an absolute position, clamped to [0, Length()].
  void Seek(int64_t position);
  int64_t Position() const { return position_; }
  int64_t Remaining() const { return data_.Length() - position_; }

 private:
  Bytes data_;
  int64_t position_ = 0;
  size_t chunk_ = 0;         // index of the chunk holding position_
  size_t chunk_offset_ = 0;  // offset of position_ within that chunk
};

class WriteBuffer {
 public:
  WriteBuffer() = default;
  WriteBuffer(const WriteBuffer&) = delete;
  WriteBuffer& operator=(const WriteBuffer&) = delete;
  WriteBuffer(WriteBuffer&&) = default;
  WriteBuffer& operator=(WriteBuffer&&) = default;

  // Forgets the contents; keeps the memory of the first chunk for reuse
  // unless a shared snapshot still refers to it.
  void Reset();
  // Appends bytes.
  void Write(std::string_view data);
  void Write(const char* data, size_t n) { Write(std::string_view(data, n)); }
  void Append(const Bytes& data);
  // Appends the first `size` bytes of `data`, which the buffer takes over
  // as a chunk of their own, without copying them.
  void Adopt(Block data, size_t size);
  // Makes the next allocated chunk hold at least `n` more bytes, so a write
  // of a known size lands in one chunk.
  void Reserve(size_t n);

  int64_t Length() const { return length_; }

  // A view of the current contents, valid until the next change of this
  // buffer or its destruction.
  Bytes View() const;
  // A view that shares the chunks: it stays valid after the buffer is
  // changed, reset or destroyed (later writes go to new chunks).
  Bytes Share();

  std::string ToString() const { return View().ToString(); }

 private:
  struct Chunk {
    Block data;
    size_t capacity = 0;
    size_t size = 0;
  };
  using ChunkList = std::vector<std::shared_ptr<Chunk>>;
  void AddChunk(size_t at_least);

  std::shared_ptr<ChunkList> chunks_ = std::make_shared<ChunkList>();
  int64_t length_ = 0;
  size_t reserve_ = 0;
  bool shared_ = false;  // a Share() snapshot refers to the current chunks
};

}  // namespace velmora::gather
