// The state behind a Writer, recycled through the manager's pool. Internal
// to the object layer.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "common/context.h"
#include "common/gather.h"
#include "common/result.h"
#include "common/task_group.h"
#include "tavro/compression/compressor.h"
#include "tavro/object/indirect.h"
#include "tavro/object/manager.h"
#include "tavro/splitter/splitter.h"

namespace tavro::object {

class ObjectWriter {
 public:
  explicit ObjectWriter(ObjectManager* manager) : manager_(manager) {}

  // Prepares for a new stream.
  void Start(const WriterOptions& options);
  Error Write(const Context& ctx, std::string_view data);
  Result<ID> Checkpoint(const Context& ctx);
  Result<ID> Finish(const Context& ctx);
  // Waits for background writes and lets go of the splitter.
  void Close();

 private:
  // Hands the buffered bytes to a chunk write; the `last` one of an object
  // is written on the calling thread. REQUIRES: mu_ held.
  Error FlushChunk(const Context& ctx, bool last = false);
  Result<ID> CheckpointLocked(const Context& ctx);
  // Compresses (when the object layer must) and stores one chunk.
  Result<ID> WriteChunk(const Context& ctx, const velmora::gather::Bytes& data, size_t index);
  void Record(const Error& err);
  void Completed(size_t index, const Result<ID>& id);

  ObjectManager* const manager_;
  WriterOptions options_;
  const compression::Compressor* compressor_ = nullptr;
  splitter::SplitterPtr splitter_;

  std::mutex mu_;                        // Write, Checkpoint, Finish
  velmora::gather::WriteBuffer buffer_;  // the current chunk
  bool large_stream_ = false;            // a write of kLargeWrite bytes was seen
  int64_t total_length_ = 0;
  int64_t current_position_ = 0;  // bytes handed to chunk writes

  std::mutex entries_mu_;
  std::vector<IndirectEntry> entries_;

  std::mutex error_mu_;
  Error error_;  // the first failed chunk write

  std::mutex async_mu_;
  std::condition_variable_any async_cv_;
  int running_ = 0;  // background writes
  velmora::TaskGroup tasks_;
};

}  // namespace tavro::object
