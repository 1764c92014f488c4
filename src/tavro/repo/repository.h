// An open repository: the storage stack, the format, the shared content
// manager and its caches, and the writers working on it.
//
// A repository and each of its writers hold one reference on what the
// repository opened; the last Close runs the closers and returns their
// errors. Thread-safe: writers may work from many tasks at once, each with
// its own write manager over the shared content manager.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/context.h"
#include "common/result.h"
#include "common/time.h"
#include "tavro/blob/clock.h"
#include "tavro/blob/metrics.h"
#include "tavro/blob/storage.h"
#include "tavro/blob/throttling.h"
#include "tavro/content/manager/shared_manager.h"
#include "tavro/content/manager/write_manager.h"
#include "tavro/format/initialize.h"
#include "tavro/repo/switches.h"
#include "tavro/transforms/manager.h"

namespace tavro::epoch {
class Manager;
}

namespace tavro::repo {

using velmora::Context;
using velmora::Error;
using velmora::Result;
using velmora::Time;

// Who this client is, as sessions, snapshots and maintenance record it.
struct ClientOptions {
  std::string host_name;
  std::string user_name;
  std::string description;
  bool read_only = false;
  bool permissive_cache_loading = false;
  // Validity of the cached format blob; zero: 15 minutes.
  std::chrono::nanoseconds format_blob_cache_duration{0};
};

// The caches of an open repository, defaults applied.
struct CacheSettings {
  std::string directory;  // absolute; "": every cache passes through
  int64_t content_cache_size_bytes = 0;
  int64_t content_cache_size_limit_bytes = 0;
  int64_t metadata_cache_size_bytes = 0;  // 0: the content cache's size
  int64_t metadata_cache_size_limit_bytes = 0;
  std::chrono::seconds min_content_sweep_age{600};
  std::chrono::seconds min_metadata_sweep_age{86400};
  std::chrono::seconds min_index_sweep_age{3600};
  std::chrono::seconds max_list_cache_duration{0};
};

struct OpenOptions {
  blob::DebugLog log;
  // How long opening waits for another client's format upgrade before it
  // fails with "repository upgrade in progress"; zero: it does not wait.
  std::chrono::nanoseconds upgrade_wait{std::chrono::minutes(2)};
  blob::Clock* sleeper = nullptr;  // null: real sleeps
  // The repository's time (content timestamps, epochs, maintenance).
  // Empty: the wall clock.
  std::function<Time()> clock;
  // False: files' data is read past the content cache (a restore reads
  // each content once, and caching it would cost a file per content and
  // push out what is worth keeping); listings and indexes stay cached.
  bool cache_file_contents = true;
  // The starting limits of the storage throttler (Repository::Throttle);
  // unset: none.
  std::optional<blob::Limits> throttling;
  DiagnosticSwitches switches;
};

struct WriteSessionOptions {
  std::string purpose;
  bool flush_on_failure = false;
  std::function<void(int64_t)> on_upload;
};

class Repository;

// One writer session's handle: its own write manager, and the flush hooks
// the layers above register (their data is flushed before the contents).
class Writer {
 public:
  ~Writer();
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  content::manager::WriteManager& Contents() { return *contents_; }
  Repository& repository() { return *repo_; }
  const std::string& name() const { return name_; }

  using FlushHook = std::function<Error(const Context&)>;
  // Runs before the contents are flushed (manifests and the like).
  void AddBeforeFlush(FlushHook hook) { before_flush_.push_back(std::move(hook)); }
  void AddAfterFlush(FlushHook hook) { after_flush_.push_back(std::move(hook)); }

  // The before-flush hooks, the contents, then the after-flush hooks.
  Error Flush(const Context& ctx);
  // Releases the writer's reference on the repository; only once.
  Error Close(const Context& ctx);

 private:
  friend class Repository;
  Writer(Repository* repo, std::string name,
         std::unique_ptr<content::manager::WriteManager> contents);

  Repository* repo_;
  std::string name_;
  std::unique_ptr<content::manager::WriteManager> contents_;
  std::vector<FlushHook> before_flush_, after_flush_;
  bool closed_ = false;
};

class Repository {
 public:
  ~Repository();
  Repository(const Repository&) = delete;
  Repository& operator=(const Repository&) = delete;

  // A new writer with its own write manager.
  Result<std::unique_ptr<Writer>> NewWriter(const Context& ctx, const WriteSessionOptions& options);
  // Makes what other clients flushed visible ("error refreshing content
  // index").
  Error Refresh(const Context& ctx);
  // Releases the repository's own reference; only once ("already closed").
  Error Close(const Context& ctx);

  format::Manager& FormatManager() { return transforms_->Format(); }
  transforms::Manager& Transforms() { return *transforms_; }
  content::manager::SharedManager& ContentManager() { return *shared_; }
  blob::Storage& BlobStorage() { return *storage_; }
  const std::shared_ptr<blob::StorageMetrics>& Metrics() const { return metrics_; }
  std::string UniqueID() const { return transforms_->Format().UniqueID(); }
  const ClientOptions& client_options() const { return client_; }
  const std::string& config_file() const { return config_file_; }
  Time Now() const { return options_.clock ? options_.clock() : Time::Now(); }
  // The epoch manager of the index blobs; null without epochs.
  epoch::Manager* EpochManager();
  const blob::DebugLog& log() const { return options_.log; }
  const DiagnosticSwitches& switches() const { return options_.switches; }
  // Limits the repository's own traffic to its storage; SetLimits takes
  // effect on the next operation (the upload speed limit).
  blob::ThrottlingStorage& Throttle() { return *throttle_; }
  // A key for `purpose`, derived from the repository's master key.
  Result<std::string> DeriveKey(const Context& ctx, std::string_view purpose, size_t length);

 private:
  friend class Writer;
  friend Result<std::unique_ptr<Repository>> OpenStorage(const Context&, blob::StoragePtr,
                                                         const ClientOptions&, const CacheSettings&,
                                                         std::string, std::string,
                                                         const OpenOptions&);
  Repository() = default;
  void Acquire() { refs_++; }
  Error Release(const Context& ctx);

  ClientOptions client_;
  CacheSettings caches_;
  std::string config_file_;
  OpenOptions options_;
  std::shared_ptr<blob::StorageMetrics> metrics_;
  blob::StoragePtr base_storage_;  // as given, closed last
  blob::StoragePtr storage_;       // what the content manager uses
  std::shared_ptr<blob::ThrottlingStorage> throttle_;
  std::unique_ptr<transforms::Manager> transforms_;
  std::unique_ptr<content::indexblob::Manager> index_blobs_;
  std::unique_ptr<content::indexblob::IndexCache> index_cache_;
  std::unique_ptr<content::manager::SharedManager> shared_;
  std::atomic<int> refs_{1};
  std::atomic<int> writer_count_{0};
  std::atomic<bool> closed_{false};
};

// Creates a repository in empty storage; empty options take the defaults
// ("invalid parameters" when they cannot be resolved).
Error Initialize(const Context& ctx, blob::Storage& storage,
                 const format::NewRepositoryOptions& options, std::string_view password);

// Opens the repository in `storage` (not yet wrapped) for a client.
Result<std::unique_ptr<Repository>> OpenStorage(const Context& ctx, blob::StoragePtr storage,
                                                const ClientOptions& client,
                                                const CacheSettings& caches,
                                                std::string config_file, std::string password,
                                                const OpenOptions& options);

// Runs `callback` with a new writer. When it succeeds (or with
// flush_on_failure) the writer is flushed; a failed flush is the session's
// error, joined with the callback's when both failed. A session that fails
// without flush_on_failure leaves nothing visible to other clients.
Error WriteSession(const Context& ctx, Repository& repo, const WriteSessionOptions& options,
                   const std::function<Error(const Context&, Writer&)>& callback);

// The machine's host name up to the first ".", lower-cased ("nohost" when
// unknown), and the account name after its last backslash ("nobody").
std::string DefaultHostName();
std::string DefaultUserName();

}  // namespace tavro::repo
