// Index blobs: the encrypted indexes that make up a repository's committed
// contents. The content manager talks only to a Manager; the scheme behind
// it (epochs, or the older one without) decides names and compaction.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.h"
#include "common/gather.h"
#include "common/result.h"
#include "common/time.h"
#include "tavro/blob/storage.h"
#include "tavro/content/index/index.h"
#include "tavro/transforms/manager.h"

namespace tavro::content::indexblob {

using velmora::Context;
using velmora::Error;
using velmora::Result;
using velmora::Time;

// The index blobs in use and the deletion watermark: deleted entries whose
// time is not after the watermark are left out of the committed contents.
struct ActiveIndexBlobs {
  std::vector<blob::Metadata> blobs;
  Time deletion_watermark;
};

struct CompactOptions {
  int max_small_blobs = 0;
  bool all_indexes = false;
  Time drop_deleted_before;  // zero: keep
  std::vector<ID> drop_contents;
  bool disable_eventual_consistency_safety = false;
};

class Manager {
 public:
  virtual ~Manager() = default;

  // Writes the shards of one flush (complete plaintext indexes) as one set
  // of index blobs named with `session_id`; returns their metadata.
  virtual Result<std::vector<blob::Metadata>> WriteIndexBlobs(
      const Context& ctx, const std::vector<velmora::gather::Bytes>& shards,
      std::string_view session_id) = 0;

  // The complete index set and the deletion watermark.
  virtual Result<ActiveIndexBlobs> ListActiveIndexBlobs(const Context& ctx) = 0;

  // Compacts as far as the scheme supports `options`.
  virtual Error Compact(const Context& ctx, const CompactOptions& options) = 0;

  // Forgets cached state; the next call reloads it.
  virtual void Invalidate() = 0;
};

// Encrypts, writes, reads and merges index blobs with the repository's
// current transforms. Thread-safe.
class Codec {
 public:
  Codec(blob::StoragePtr storage, transforms::Manager* transforms)
      : storage_(std::move(storage)), transforms_(transforms) {}

  blob::Storage& storage() const { return *storage_; }

  // Seals `plaintext` as "<prefix><digest>[-<suffix>]" without writing it.
  Result<std::pair<std::string, std::string>> Seal(const Context& ctx,
                                                   const velmora::gather::Bytes& plaintext,
                                                   std::string_view prefix,
                                                   std::string_view suffix) const;
  // Seals and writes; returns the stored blob's metadata.
  Result<blob::Metadata> Write(const Context& ctx, const velmora::gather::Bytes& plaintext,
                               std::string_view prefix, std::string_view suffix) const;
  // Downloads and opens one blob; a missing blob stays kBlobNotFound.
  Result<std::string> Read(const Context& ctx, std::string_view blob_id) const;
  // Downloads, opens and parses one index blob.
  Result<std::shared_ptr<const index::Index>> OpenIndex(const Context& ctx,
                                                        std::string_view blob_id) const;
  // Parses `plain`, the opened bytes of index blob `blob_id`, kept alive by
  // `owner` (a mapped file of the local index cache, say).
  Result<std::shared_ptr<const index::Index>> OpenPlain(const Context& ctx,
                                                        std::string_view blob_id,
                                                        std::string_view plain,
                                                        std::shared_ptr<const void> owner) const;

  // Merges the indexes of `inputs` (winners kept, deletions included) and
  // writes them as one compaction set "<prefix><digest>-s<random>-c<K>"
  // (one empty index when the inputs hold no entry).
  Result<std::vector<blob::Metadata>> CompactInto(const Context& ctx,
                                                  const std::vector<std::string>& inputs,
                                                  std::string_view prefix) const;

  // The index layout the repository writes.
  Result<int> IndexVersion(const Context& ctx) const;

 private:
  blob::StoragePtr storage_;
  transforms::Manager* transforms_;
};

// The scheme without epochs, for repositories created before them: index
// blobs "n<digest>-<session>-c<K>", every complete set active. That
// scheme's compaction logs ("m") are not read, so inputs of its compactions
// that are still stored stay in use beside the outputs; merging picks the
// same winners unless such a compaction dropped entries. Compact does
// nothing, so this client never drops or deletes anything in such storage.
class LegacyManager final : public Manager {
 public:
  explicit LegacyManager(Codec codec) : codec_(std::move(codec)) {}

  Result<std::vector<blob::Metadata>> WriteIndexBlobs(
      const Context& ctx, const std::vector<velmora::gather::Bytes>& shards,
      std::string_view session_id) override;
  Result<ActiveIndexBlobs> ListActiveIndexBlobs(const Context& ctx) override;
  Error Compact(const Context& ctx, const CompactOptions& options) override;
  void Invalidate() override {}

 private:
  Codec codec_;
};

}  // namespace tavro::content::indexblob
