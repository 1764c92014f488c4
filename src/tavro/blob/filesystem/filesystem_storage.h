// The sharded local file-system store: one file per blob under a root
// directory, spread over shard directories. Used for caches and, registered
// as type "filesystem", as a repository store on a local or mounted disk.
//
// Thread-safe; writes are atomic (temporary file, flushed, renamed). A write
// with DoNotRecreate only lands when the blob does not exist
// (kBlobAlreadyExists otherwise); retention options are refused.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tavro/blob/filesystem/sharding.h"
#include "tavro/blob/storage.h"

namespace tavro::blob::filesystem {

inline constexpr std::string_view kBackendType = "filesystem";
inline constexpr velmora::ErrorKind kStorageFolderMissing{"the repository's folder does not exist"};

// The option record; JSON {"path": ..., "shards": [...]} ("shards" omitted
// when it is the default).
struct Options {
  std::string path;
  // Shard list used when the root has no ".shards" yet. Repository stores
  // use [3, 3]; caches use [2].
  std::vector<int> shards = {3, 3};
  // Not stored. Repository stores flush every blob to disk before it
  // appears under its name; caches, whose damage is detected and whose
  // items are fetched again, skip the flush, which costs more than the
  // write itself for small items.
  bool flush_to_disk = true;

  std::string ToJson() const;
  static Result<Options> FromJson(std::string_view text);
};

class FilesystemStorage : public Storage {
 public:
  // With `is_create`, creates the root (0700) when missing; otherwise a
  // missing root is kStorageFolderMissing. Sharding parameters are read on
  // first use and written with the first blob.
  static Result<std::shared_ptr<FilesystemStorage>> New(const Context& ctx, Options options,
                                                        bool is_create);

  blob::ConnectionInfo ConnectionInfo() const override;
  Error DeleteBlob(const Context& ctx, std::string_view id) override;
  std::string DisplayName() const override;
  Error GetBlob(const Context& ctx, std::string_view id, int64_t offset, int64_t length,
                velmora::gather::WriteBuffer* output) override;
  Result<Capacity> GetCapacity(const Context& ctx) override;
  Result<Metadata> GetMetadata(const Context& ctx, std::string_view id) override;
  Error ListBlobs(const Context& ctx, std::string_view prefix,
                  const ListCallback& callback) override;
  Error PutBlob(const Context& ctx, std::string_view id, const velmora::gather::Bytes& data,
                const PutOptions& opts) override;
  // A spool is the blob's temporary file, grown in place and renamed at
  // PutSpool: the bytes are written once and never held whole in memory.
  Result<std::unique_ptr<Spool>> NewSpool(const Context& ctx, std::string_view id) override;
  Error PutSpool(const Context& ctx, std::string_view id, Spool& spool,
                 const PutOptions& opts) override;

  const std::string& root() const { return options_.path; }

 private:
  explicit FilesystemStorage(Options options) : options_(std::move(options)) {}
  Result<ShardParameters> Parameters();
  // Stores the parameters in use unless the root holds them already.
  Error PersistParameters();
  Result<std::string> FullPath(std::string_view id);
  // The path of `id` when it is a regular file; kBlobNotFound (wrapped
  // "<what> <id>") when it is missing, a directory, or could not exist.
  Result<std::string> ExistingFilePath(std::string_view id, std::string_view what);
  // `no_replace`: fail with kBlobAlreadyExists instead of replacing.
  Error WriteOnce(const std::string& path, const velmora::gather::Bytes& data, bool no_replace);
  // Applies the modification-time options of a write that landed.
  Error FinishPut(const std::string& path, const PutOptions& opts);
  Error Walk(const Context& ctx, const std::string& dir, const std::string& name_prefix,
             const std::string& escaped_prefix, const ListCallback& callback);

  Options options_;
  std::mutex mu_;
  std::optional<ShardParameters> params_;  // loaded once under mu_
  bool params_persisted_ = false;          // the root holds them; under mu_
};

// A write's temporary file that has not been touched for this long belongs to
// a writer that was killed: a live one writes the whole blob and renames it
// at once (and writes it anew should the file vanish). Listings remove them.
inline constexpr std::chrono::hours kStaleTemporaryAge{24};

// Whether `name` is a write's temporary file last modified more than
// kStaleTemporaryAge before `now`.
bool IsStaleTemporary(std::string_view name, int64_t mtime_unix_nanos, Time now);

// Adds the "filesystem" back end to the registry.
void RegisterFilesystemBackend();

}  // namespace tavro::blob::filesystem
