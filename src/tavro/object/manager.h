// The object manager: writes byte streams as chunks cut by a splitter and
// stored as contents, names them with object IDs, and reads them back.
//
// A stream of one chunk is named by that chunk's content ID. A stream of
// several chunks is named by its chunk index (indirect.h), written as an
// object in turn (prefix "x" for unprefixed data, else the data's prefix)
// with one more level of indirection; an index of several chunks is indexed
// again.
//
// The manager is thread-safe; a Writer or Reader serves one task at a time.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.h"
#include "common/gather.h"
#include "common/object_pool.h"
#include "common/result.h"
#include "common/task_group.h"
#include "tavro/compression/compressor.h"
#include "tavro/object/content_store.h"
#include "tavro/object/id.h"
#include "tavro/object/indirect.h"
#include "tavro/splitter/splitter.h"

namespace tavro::object {

struct WriterOptions {
  std::string description;  // in messages and the index's description
  std::string prefix;       // of every chunk's content ID: "" or 'g'..'z'
  // Compressor names: for data chunks and for the chunk index; empty or
  // unknown means none.
  std::string compressor;
  std::string metadata_compressor;
  // Empty or unknown: the repository's default splitter.
  std::string splitter;
  // Chunk writes that may run in the background at once; 0 or less: every
  // chunk is stored before Write returns.
  int async_writes = 0;
};

struct ManagerOptions {
  // Receives "async write error: ..." and debug lines; may be empty.
  std::function<void(std::string_view)> log;
};

class ObjectManager;
class ObjectWriter;

// Writes one stream. Write any number of times, Checkpoint at any time,
// Finish once; destroying the Writer waits for its background writes and
// returns it to the manager's pool (also after a failure).
class Writer {
 public:
  Writer() = default;
  Writer(Writer&&) noexcept = default;
  Writer& operator=(Writer&&) noexcept;
  ~Writer();

  // Takes every byte; fails with the error of a synchronous chunk write.
  Error Write(const Context& ctx, std::string_view data);
  Error Write(const Context& ctx, const velmora::gather::Bytes& data);
  // The ID of the chunks complete so far (the zero ID when none), without
  // ending the stream; returns a recorded background write error.
  Result<ID> Checkpoint(const Context& ctx);
  // Ends the stream and returns its ID; an empty stream is one empty
  // content, never the zero ID.
  Result<ID> Finish(const Context& ctx);

 private:
  friend class ObjectManager;
  explicit Writer(velmora::ObjectPool<ObjectWriter>::Lease impl);
  void Close();
  velmora::ObjectPool<ObjectWriter>::Lease impl_;
};

// Reads one stream, holding at most one chunk in memory.
class Reader {
 public:
  enum class Whence { kStart, kCurrent, kEnd };

  // Copies up to `n` bytes; 0 only at the end of the stream (n > 0).
  Result<size_t> Read(char* dst, size_t n);
  // Returns the new position. A target at or past the end positions at the
  // end; a negative one fails with kInvalidSeek.
  Result<int64_t> Seek(int64_t offset, Whence whence);
  int64_t Length() const { return length_; }
  int64_t Position() const { return position_; }
  // The whole stream from the current position on.
  Result<std::string> ReadAll();

 private:
  friend class ObjectManager;
  Reader(ObjectManager* manager, Context ctx, ID id, std::vector<IndirectEntry> entries);
  Error Load(size_t chunk);

  ObjectManager* manager_ = nullptr;
  Context ctx_;
  ID id_;
  std::vector<IndirectEntry> entries_;  // the seek table
  int64_t length_ = 0;
  int64_t position_ = 0;
  size_t loaded_ = SIZE_MAX;  // entry whose bytes chunk_ holds
  velmora::gather::WriteBuffer chunk_;
  velmora::gather::BytesReader chunk_reader_{velmora::gather::Bytes()};
};

class ObjectManager {
 public:
  // `splitter` is the repository's default splitter name ("" means
  // "FIXED"); an unknown one fails with "unsupported splitter \"<name>\"".
  static Result<std::unique_ptr<ObjectManager>> Create(ContentStore* store,
                                                       std::string_view splitter,
                                                       ManagerOptions options = {});
  ~ObjectManager();

  Writer NewWriter(const WriterOptions& options);
  Result<std::unique_ptr<Reader>> Open(const Context& ctx, const ID& id);
  // One object for the given objects one after another, sharing their
  // chunks.
  Result<ID> Concatenate(const Context& ctx, const std::vector<ID>& ids,
                         std::string_view compressor);
  // The contents behind the object, each checked to exist; no duplicates,
  // in no fixed order.
  Result<std::vector<content::ID>> VerifyObject(const Context& ctx, const ID& id);
  // Prefetches the contents behind the objects (skipping what is missing)
  // and returns those the content layer found.
  Result<std::vector<content::ID>> PrefetchBackingContents(const Context& ctx,
                                                           const std::vector<ID>& ids,
                                                           std::string_view hint);

  ContentStore& store() const { return *store_; }
  const std::string& default_splitter() const { return default_splitter_; }

 private:
  friend class ObjectWriter;
  friend class Reader;
  ObjectManager(ContentStore* store, std::string default_splitter, ManagerOptions options);

  // The plaintext of a direct object into `out`, checked against
  // `expected_length` when that is not negative.
  Error ReadDirect(const Context& ctx, const ID& id, int64_t expected_length,
                   velmora::gather::WriteBuffer* out);
  // The chunk index of an indirect object.
  Result<std::vector<IndirectEntry>> LoadIndex(const Context& ctx, const ID& id);
  Result<ID> WriteIndex(const Context& ctx, const std::vector<IndirectEntry>& entries,
                        WriterOptions options);
  // Walks the contents behind `id`; with `verify`, each must exist.
  Error CollectContents(const Context& ctx, const ID& id, bool verify,
                        std::vector<content::ID>* out);
  void Log(std::string_view line) const;

  ContentStore* const store_;
  const std::string default_splitter_;
  const ManagerOptions options_;
  velmora::ObjectPool<ObjectWriter> writers_;
};

}  // namespace tavro::object
