#include "tavro/object/writer.h"

#include <algorithm>

#include "common/strings.h"
#include "tavro/compression/compressor.h"
#include "tavro/compression/errors.h"
#include "tavro/compression/registry.h"

namespace tavro::object {

using velmora::StrCat;
namespace gather = velmora::gather;

namespace {
// A write at least this large marks a stream as a large file's.
constexpr size_t kLargeWrite = 256 << 10;
}  // namespace

void ObjectWriter::Start(const WriterOptions& options) {
  options_ = options;
  auto c = compression::CompressorByName(options.compressor);
  compressor_ = c.ok() ? *c : nullptr;
  const splitter::Factory* f = splitter::FindFactory(options.splitter);
  if (!f) f = splitter::FindFactory(manager_->default_splitter());
  splitter_ = (*f)();
  buffer_.Reset();
  total_length_ = 0;
  current_position_ = 0;
  entries_.clear();
  entries_.reserve(4);
  large_stream_ = false;
  error_ = Error();
  running_ = 0;
}

void ObjectWriter::Close() {
  tasks_.Wait();
  if (splitter_) splitter_->Close();
  splitter_.reset();
  buffer_.Reset();
}

Error ObjectWriter::Write(const Context& ctx, std::string_view data) {
  std::lock_guard lock(mu_);
  total_length_ += static_cast<int64_t>(data.size());
  // Writes this large come from a large file: each of its chunks gets one
  // block of the largest chunk size, so compression reads it in place
  // instead of gathering pieces into a copy. Small files keep small
  // buffers (untouched pages of a block cost nothing). The block has the
  // room the content manager takes for a full chunk's compressed or sealed
  // form, so the block cache hands either kind out for the other.
  if (data.size() >= kLargeWrite) large_stream_ = true;
  while (!data.empty()) {
    if (large_stream_ && buffer_.Length() == 0) {
      buffer_.Reserve(static_cast<size_t>(splitter_->MaxSegmentSize()) +
                      compression::kCompressIntoSlack);
    }
    int64_t cut = splitter_->NextSplitPoint(data);
    if (cut < 0) {
      buffer_.Write(data);
      break;
    }
    buffer_.Write(data.substr(0, static_cast<size_t>(cut)));
    RETURN_IF_ERROR(FlushChunk(ctx));
    data.remove_prefix(static_cast<size_t>(cut));
  }
  return Error();
}

Error ObjectWriter::FlushChunk(const Context& ctx, bool last) {
  const int64_t length = buffer_.Length();
  size_t index;
  {
    std::lock_guard lock(entries_mu_);
    index = entries_.size();
    entries_.push_back({current_position_, length, ID()});
  }
  current_position_ += length;

  if (options_.async_writes <= 0) {
    auto id = WriteChunk(ctx, buffer_.View(), index);
    buffer_.Reset();
    Completed(index, id);
    return id.error();
  }

  {
    std::unique_lock lock(async_mu_);
    // The last chunk is written here, after the earlier ones: Finish waits
    // for it anyway, and a thread for it would be most of the cost of a
    // small file. Chunks still complete in the order they are started.
    Error waited = ctx.Wait(
        async_cv_, lock, [&] { return last ? running_ == 0 : running_ < options_.async_writes; });
    if (waited.failed()) {
      Record(waited);
      return waited;
    }
    if (!last) running_++;
  }
  if (last) {
    auto id = WriteChunk(ctx, buffer_.View(), index);
    buffer_.Reset();
    if (id.failed()) manager_->Log(StrCat("async write error: ", id.error().text()));
    Completed(index, id);
    return Error();
  }
  // The task takes the chunk's memory; the buffer starts a new chunk.
  gather::Bytes data = buffer_.Share();
  buffer_.Reset();
  tasks_.Start([this, ctx, data, index] {
    auto id = WriteChunk(ctx, data, index);
    if (id.failed()) manager_->Log(StrCat("async write error: ", id.error().text()));
    Completed(index, id);
    std::lock_guard lock(async_mu_);
    running_--;
    async_cv_.notify_all();
  });
  return Error();
}

Result<ID> ObjectWriter::WriteChunk(const Context& ctx, const gather::Bytes& data, size_t index) {
  ContentStore& store = manager_->store();
  compression::HeaderID header = compression::kNoCompression;
  bool compressed = false;
  gather::Bytes payload = data;
  gather::WriteBuffer packed;
  if (compressor_) {
    if (store.SupportsContentCompression()) {
      header = compressor_->header_id();
    } else if (options_.prefix.empty()) {
      // Without compression in the content layer, data chunks are
      // compressed here and flagged in their object ID.
      Error err = compressor_->Compress(packed, data);
      if (err.failed()) {
        return Error::WithCause(compression::kCompressionFailed, err)
            .Wrap("unable to prepare content bytes");
      }
      if (packed.Length() < data.Length()) {
        payload = packed.View();
        compressed = true;
      }
    }
  }
  auto cid = store.WriteContent(ctx, payload, options_.prefix, header);
  if (cid.failed()) {
    return cid.error().Wrap(
        StrCat("unable to write content chunk ", index, " of ", options_.description));
  }
  return ID::Direct(*cid, compressed);
}

void ObjectWriter::Record(const Error& err) {
  std::lock_guard lock(error_mu_);
  if (error_.ok()) error_ = err;
}

void ObjectWriter::Completed(size_t index, const Result<ID>& id) {
  if (id.failed()) return Record(id.error());
  std::lock_guard lock(entries_mu_);
  entries_[index].object = *id;
}

Result<ID> ObjectWriter::Checkpoint(const Context& ctx) {
  std::lock_guard lock(mu_);
  return CheckpointLocked(ctx);
}

Result<ID> ObjectWriter::Finish(const Context& ctx) {
  std::lock_guard lock(mu_);
  bool none_flushed;
  {
    std::lock_guard entries_lock(entries_mu_);
    none_flushed = entries_.empty();
  }
  // An empty stream is stored as one empty chunk.
  if (buffer_.Length() > 0 || none_flushed) RETURN_IF_ERROR(FlushChunk(ctx, /*last=*/true));
  return CheckpointLocked(ctx);
}

Result<ID> ObjectWriter::CheckpointLocked(const Context& ctx) {
  {
    std::unique_lock lock(async_mu_);
    RETURN_IF_ERROR(ctx.Wait(async_cv_, lock, [&] { return running_ == 0; }));
  }
  {
    std::lock_guard lock(error_mu_);
    if (error_.failed()) return error_;
  }
  std::vector<IndirectEntry> entries;
  {
    std::lock_guard lock(entries_mu_);
    entries = entries_;
  }
  if (entries.empty()) return ID();
  if (entries.size() == 1) return entries[0].object;
  return manager_->WriteIndex(ctx, entries, options_);
}

}  // namespace tavro::object
