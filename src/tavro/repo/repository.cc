/*
 * Opens a repository by stacking storage wrappers over the given storage, loading the format, and
 * building the index-blob manager, the caches and the shared content manager over that stack. The
 * Repository keeps one reference for itself, and each Writer from NewWriter adds another. Close on
 * either drops one, and the last drop tears everything down and closes the base storage.
 * WriteSession runs a callback with a fresh writer, flushes by the session's rules and closes the
 * writer. Initialize creates a repository, and DefaultHostName and DefaultUserName supply client
 * names when none are given.
 */
#include "tavro/repo/repository.h"

#include <algorithm>
#include <cctype>

#include "common/strings.h"
#include "platform/system_info.h"
#include "tavro/blob/errors.h"
#include "tavro/content/cache/content_cache.h"
#include "tavro/content/cache/own_writes.h"
#include "tavro/content/indexblob/index_cache.h"
#include "tavro/epoch/manager.h"
#include "tavro/format/errors.h"
#include "tavro/repo/errors.h"
#include "tavro/repo/feature_check.h"
#include "tavro/repo/permissive_cache.h"

namespace tavro::repo {

using velmora::StrCat;

namespace {

constexpr std::chrono::minutes kDefaultFormatCacheDuration{15};

void Log(const OpenOptions& o, std::string_view line) {
  if (o.log) o.log(line);
}

// Waits while another client holds an upgrade lock, at most `wait`.
Error WaitForUpgrade(const Context& ctx, format::Manager& format, const OpenOptions& options) {
  blob::Clock* clock = options.sleeper ? options.sleeper : blob::RealClock();
  const auto deadline = clock->Now() + options.upgrade_wait;
  // The backoff is 1, 2, 4, 8 and 16 s, then 30 s per try, and it stops as soon as the next sleep
  // would pass the deadline. With upgrade_wait at 2 minutes and instant checks, it sleeps at 0, 1,
  // 3, 7, 15, 31 and 61 s elapsed, and at 91 s (91 + 30 > 120) returns kUpgradeInProgress. With
  // zero wait, a held lock fails at once.
  std::chrono::nanoseconds delay = std::chrono::seconds(1);
  while (true) {
    ASSIGN_OR_RETURN(auto intent, format.UpgradeLockIntent(ctx));
    // No intent, or one whose lock has lapsed, lets opening go on.
    if (!intent || !intent->IsLocked(Time::Now())) return Error();
    if (clock->Now() + delay > deadline) return Error::New(kUpgradeInProgress);
    Log(options, "waiting for the repository upgrade to finish");
    RETURN_IF_ERROR(clock->SleepFor(ctx, delay));
    delay = std::min<std::chrono::nanoseconds>(delay * 2, std::chrono::seconds(30));
  }
}

}  // namespace

std::string DefaultHostName() {
  std::string h = velmora::platform::HostName();
  // Example: "Node7.Lan" becomes "node7"; a name starting with a dot cuts to empty and so becomes
  // "nohost".
  h = h.substr(0, h.find('.'));
  std::transform(h.begin(), h.end(), h.begin(), [](unsigned char c) { return std::tolower(c); });
  return h.empty() ? "nohost" : h;
}

std::string DefaultUserName() {
  std::string u = velmora::platform::UserName();
  if (auto slash = u.rfind('\\'); slash != std::string::npos) u = u.substr(slash + 1);
  return u.empty() ? "nobody" : u;
}

Error Initialize(const Context& ctx, blob::Storage& storage,
                 const format::NewRepositoryOptions& options, std::string_view password) {
  // Options are resolved before anything touches storage, so invalid parameters leave the storage
  // unwritten.
  ASSIGN_OR_RETURN_WRAP(format::NewRepositoryFormat f, format::ResolveNewRepositoryOptions(options),
                        "invalid parameters");
  return format::Initialize(ctx, storage, f.blob, f.config, options.blobcfg, password);
}

Result<std::unique_ptr<Repository>> OpenStorage(const Context& ctx, blob::StoragePtr storage,
                                                const ClientOptions& client,
                                                const CacheSettings& caches,
                                                std::string config_file, std::string password,
                                                const OpenOptions& options) {
  // Checked before anything is built over the storage.
  RETURN_IF_ERROR(CheckPermissiveCacheLoading(client.permissive_cache_loading, client.read_only));
  std::unique_ptr<Repository> r(new Repository());
  r->client_ = client;
  if (r->client_.host_name.empty()) r->client_.host_name = DefaultHostName();
  if (r->client_.user_name.empty()) r->client_.user_name = DefaultUserName();
  if (r->client_.format_blob_cache_duration.count() == 0) {
    r->client_.format_blob_cache_duration = kDefaultFormatCacheDuration;
  }
  r->caches_ = caches;
  r->config_file_ = std::move(config_file);
  r->options_ = options;
  r->base_storage_ = storage;
  // Wrapper order, innermost first: the given storage, the throttler, read-only when asked,
  // metrics, then the feature check and the own-writes cache added further down. Metrics therefore
  // count only requests that get past the outer wrappers and their caches, which the warm-cache
  // tests rely on.
  r->throttle_ = std::make_shared<blob::ThrottlingStorage>(
      storage, options.throttling.value_or(blob::Limits{}),
      options.sleeper ? options.sleeper : blob::RealClock(), options.log);
  blob::StoragePtr st = r->throttle_;
  if (client.read_only) st = std::make_shared<blob::ReadOnlyStorage>(st);
  r->metrics_ = std::make_shared<blob::StorageMetrics>();
  st = std::make_shared<blob::MetricsStorage>(st, r->metrics_);

  // Logs the failure, closes the storage passed in while discarding that close's own error, and
  // returns the original error.
  auto fail = [&](Error err) -> Error {
    Log(options, "failed to open repository: " + err.text());
    storage->Close(ctx).Ignore("the failure to open is what the caller needs to hear");
    return err;
  };

  // The format's validity runs on the repository's clock, as everything
  // else that expires in it does.
  auto tm = transforms::Manager::NewManager(
      ctx, st, caches.directory, r->client_.format_blob_cache_duration, password, options.clock);
  if (tm.failed()) return fail(tm.error().Wrap("unable to create format manager"));
  r->transforms_ = std::move(*tm);
  format::Manager& format = r->transforms_->Format();

  ASSIGN_OR_RETURN(auto required, format.RequiredFeatures(ctx));
  std::vector<std::string> warnings;
  if (Error err = format::CheckRequiredFeatures(required, SupportedFeatures(), &warnings);
      err.failed()) {
    return fail(err);
  }
  for (const std::string& w : warnings) Log(options, w);
  // Deriving the cache key here means the later dereferences of CacheIntegrityKey, with caching
  // on, run only once it has succeeded.
  if (auto key = format.CacheIntegrityKey(); key.failed()) {
    return fail(key.error().Wrap("cannot derive cache HMAC secret"));
  }
  if (Error err = WaitForUpgrade(ctx, format, options); err.failed()) return fail(err);

  // Every later operation checks, whenever the format was reloaded, that it
  // still asks for nothing this client lacks: a repository another client
  // upgraded fails its own operations instead of ending the process.
  if (!client.permissive_cache_loading) st = std::make_shared<FeatureCheckStorage>(st, &format);
  // Caching needs both a directory and a positive content cache size. If either is missing, every
  // disk cache is off, including metadata and indexes, whatever their own sizes.
  const bool caching = !caches.directory.empty() && caches.content_cache_size_bytes > 0;
  if (caching) {
    // This client sees its own index writes and deletions at once, even
    // when the store lists them late.
    content::cache::OwnWritesOptions ow;
    ow.own_writes_directory = caches.directory + "/own-writes";
    ow.list_cache_directory = caches.directory + "/blob-list";
    ow.max_list_cache_duration = caches.max_list_cache_duration;
    ow.hmac_key = *format.CacheIntegrityKey();
    ow.log = options.log;
    auto wrapped = content::cache::NewOwnWritesStorage(ctx, st, ow);
    if (wrapped.failed()) return fail(wrapped.error());
    st = *wrapped;
  }
  r->storage_ = st;

  auto params = format.GetMutableParameters(ctx);
  if (params.failed()) return fail(params.error());
  // The epoch parameters read from the format choose the index-blob manager; EpochManager later
  // tells the two apart by dynamic_cast.
  content::indexblob::Codec codec(st, r->transforms_.get());
  if (params->epoch_parameters.enabled) {
    epoch::Options eo;
    eo.params = params->epoch_parameters;
    eo.sleeper = options.sleeper;
    eo.now = options.clock;
    r->index_blobs_ = std::make_unique<epoch::IndexBlobManager>(codec, eo);
  } else {
    r->index_blobs_ = std::make_unique<content::indexblob::LegacyManager>(codec);
  }

  content::manager::SharedOptions so;
  so.storage = st;
  so.transforms = r->transforms_.get();
  so.index_blobs = r->index_blobs_.get();
  so.committed.log = options.log;
  so.committed.clock = options.sleeper;
  so.clock = options.clock;
  if (caching) {
    auto key = format.CacheIntegrityKey();
    content::cache::CacheOptions co;
    co.hmac_key = *key;
    co.directory = caches.directory + "/contents";
    co.target_size_bytes = caches.content_cache_size_bytes;
    co.hard_limit_bytes = caches.content_cache_size_limit_bytes;
    co.min_sweep_age = caches.min_content_sweep_age;
    // Only the content cache depends on cache_file_contents; the metadata and index caches are
    // built either way.
    if (options.cache_file_contents) {
      auto contents = content::cache::NewContentCache(ctx, st, co);
      if (contents.failed()) return fail(contents.error());
      so.content_cache = std::move(*contents);
    }

    co.directory = caches.directory + "/metadata";
    // Example: a content size of 500 MB with a metadata size of 0 gives the metadata cache a 500
    // MB target.
    co.target_size_bytes = caches.metadata_cache_size_bytes > 0 ? caches.metadata_cache_size_bytes
                                                                : caches.content_cache_size_bytes;
    co.hard_limit_bytes = caches.metadata_cache_size_limit_bytes;
    co.min_sweep_age = caches.min_metadata_sweep_age;
    auto metadata = content::cache::NewMetadataCache(ctx, st, co);
    if (metadata.failed()) return fail(metadata.error());
    so.metadata_cache = std::move(*metadata);

    content::indexblob::IndexCacheOptions io;
    io.directory = caches.directory + "/indexes";
    io.min_sweep_age = caches.min_index_sweep_age;
    io.log = options.log;
    auto index_cache = content::indexblob::IndexCache::Open(io);
    if (index_cache.failed()) return fail(index_cache.error());
    r->index_cache_ = std::move(*index_cache);
    so.committed.index_cache = r->index_cache_.get();
  }
  // Any failure here closes the storage through fail, and the members already set on r are freed
  // with r.
  auto shared = content::manager::SharedManager::Open(ctx, std::move(so));
  if (shared.failed()) return fail(shared.error().Wrap("unable to create shared content manager"));
  r->shared_ = std::move(*shared);
  return r;
}

Repository::~Repository() {
  if (!closed_) {
    Close(Context::Background()).Ignore("a repository dropped unclosed has no one to report to");
  }
}

Result<std::unique_ptr<Writer>> Repository::NewWriter(const Context& ctx,
                                                      const WriteSessionOptions& options) {
  (void)ctx;
  if (closed_) return Error::New("repository is closed");
  content::manager::WriterOptions wo;
  wo.user_name = client_.user_name;
  wo.host_name = client_.host_name;
  wo.on_upload = options.on_upload;
  wo.log = options_.log;
  wo.clock_skew_check = options_.switches.clock_skew_check;
  wo.verify_invariants = options_.switches.verify_invariants;
  auto contents = std::make_unique<content::manager::WriteManager>(shared_.get(), std::move(wo));
  if (client_.permissive_cache_loading) contents->DisableIndexRefresh();
  // Names look like "writer-3:backup"; the atomic counter only grows, so names stay distinct
  // within one repository.
  std::string name = StrCat("writer-", ++writer_count_, ":", options.purpose);
  // Each writer holds a reference, so teardown waits for the writer's Close as well as the
  // repository's own.
  Acquire();
  return std::unique_ptr<Writer>(new Writer(this, std::move(name), std::move(contents)));
}

Error Repository::Refresh(const Context& ctx) {
  // The index-blob manager is invalidated before the shared manager refreshes, so the refresh does
  // not run on its earlier state.
  index_blobs_->Invalidate();
  RETURN_IF_ERROR_WRAP(shared_->Refresh(ctx), "error refreshing content index");
  return Error();
}

Error Repository::Close(const Context& ctx) {
  // exchange makes the check and the set one atomic step, so of concurrent Close calls only one
  // releases the reference.
  if (closed_.exchange(true)) return Error::New("already closed");
  return Release(ctx);
}

Error Repository::Release(const Context& ctx) {
  // refs_ starts at 1 for the repository. With two open writers it goes 3, 2, 1, 0, and only the
  // call that reaches zero tears down.
  if (--refs_ > 0) return Error();
  // Closers in order: content manager and caches, then the storage.
  shared_.reset();
  index_cache_.reset();
  index_blobs_.reset();
  transforms_.reset();
  storage_.reset();
  // Only the base storage's Close error is reported; the wrappers are just released.
  Error err = base_storage_ ? base_storage_->Close(ctx) : Error();
  base_storage_.reset();
  return err;
}

epoch::Manager* Repository::EpochManager() {
  auto* epochs = dynamic_cast<epoch::IndexBlobManager*>(index_blobs_.get());
  return epochs ? &epochs->EpochManager() : nullptr;
}

Result<std::string> Repository::DeriveKey(const Context& ctx, std::string_view purpose,
                                          size_t length) {
  return transforms_->Format().DeriveKey(ctx, purpose, length);
}

Writer::Writer(Repository* repo, std::string name,
               std::unique_ptr<content::manager::WriteManager> contents)
    : repo_(repo), name_(std::move(name)), contents_(std::move(contents)) {}

Writer::~Writer() {
  if (!closed_) {
    Close(Context::Background()).Ignore("a writer dropped unclosed has no one to report to");
  }
}

Error Writer::Flush(const Context& ctx) {
  // Hooks run in registration order, and the first failure stops the flush, so a failing
  // before-hook leaves the contents unflushed.
  for (const FlushHook& hook : before_flush_) RETURN_IF_ERROR_WRAP(hook(ctx), "before flush");
  RETURN_IF_ERROR_WRAP(contents_->Flush(ctx), "error flushing contents");
  for (const FlushHook& hook : after_flush_) RETURN_IF_ERROR_WRAP(hook(ctx), "after flush");
  return Error();
}

Error Writer::Close(const Context& ctx) {
  if (closed_) return Error::New("already closed");
  closed_ = true;
  // The write manager is dropped before the reference, since the release may destroy the shared
  // manager it works over.
  contents_.reset();
  return repo_->Release(ctx);
}

Error WriteSession(const Context& ctx, Repository& repo, const WriteSessionOptions& options,
                   const std::function<Error(const Context&, Writer&)>& callback) {
  ASSIGN_OR_RETURN_WRAP(std::unique_ptr<Writer> w, repo.NewWriter(ctx, options),
                        "unable to create writer");
  Error result = callback(ctx, *w);
  if (result.ok() || options.flush_on_failure) {
    Error flushed = w->Flush(ctx);
    if (flushed.failed()) {
      flushed = flushed.Wrap("error flushing writer");
      // A failed flush means nothing of the session is visible: never
      // report it as a success.
      result = result.ok() ? flushed : Error::Join({result, flushed});
    }
  }
  // The writer is closed on every path after it is created; a close failure only goes to the log
  // and never changes the result.
  Error closed = w->Close(ctx);
  if (closed.failed())
    if (repo.log()) repo.log()("error closing writer: " + closed.text());
  return result;
}

}  // namespace tavro::repo
