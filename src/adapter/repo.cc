/*
 * Builds the agent's view of a service's repository on top of the tavro engine: checking for one,
 * creating it, connecting this device and opening it, with engine errors mapped to the adapter's
 * kinds. Init initializes storage, then goes through Connect, which rewrites the connection file
 * and ends in Open. Writing the first settings (global policy and maintenance parameters) is
 * retried once; if it still fails, a marker file records it as owed and each later Open tries
 * again. A Repo serialises long operations on its mu_: BeginOperation registers the operation's
 * cancel function in ops_ before waiting for the lock, so Close can cancel every operation, wait
 * for the running one to release mu_ and then close the engine.
 */
#include "adapter/repo.h"

#include <filesystem>
#include <fstream>
#include <mutex>
#include <system_error>

#include "adapter/default_policy.h"
#include "adapter/errors.h"
#include "adapter/storage.h"
#include "common/env.h"
#include "tavro/blob/errors.h"
#include "tavro/blob/filesystem/filesystem_storage.h"
#include "tavro/blob/s3/s3_storage.h"
#include "tavro/format/constants.h"
#include "tavro/format/errors.h"
#include "tavro/maintenance/params/params.h"
#include "tavro/manifest/manager.h"
#include "tavro/policy/errors.h"
#include "tavro/policy/store.h"
#include "tavro/repo/connect.h"
#include "tavro/repo/disconnect.h"
#include "tavro/repo/errors.h"

namespace velmora::adapter {

namespace fs = std::filesystem;
namespace engine = tavro::repo;

namespace {

// Purpose label of the write session that stores the first settings.
constexpr char kInitPurpose[] = "velmora:init";

// Opening a connection file builds its storage through the engine's
// registry of back ends.
void RegisterBackends() {
  // call_once keeps concurrent Connect and Open calls from registering the back ends twice.
  static std::once_flag once;
  std::call_once(once, [] {
    tavro::blob::s3::RegisterS3Backend();
    tavro::blob::filesystem::RegisterFilesystemBackend();
  });
}

// The engine's diagnostic switches from the agent's environment, read once
// (the same variables as for the tavro program).
engine::OpenOptions EngineOptions() {
  // Function-local static: the environment is read on the first call only, and later changes to it
  // have no effect.
  static const engine::DiagnosticSwitches switches =
      engine::SwitchesFromEnvironment(ProcessEnvironment(), nullptr);
  engine::OpenOptions options;
  options.switches = switches;
  return options;
}

// The engine's failures that the agent tells apart by identity become the
// adapter's own; any other is wrapped in `phrase`.
Error Translate(const Error& err, std::string_view phrase) {
  // Both password errors become a fresh kBadPassword, dropping the engine's text, so callers
  // always see the same message.
  if (err.Is(kBadPassword) || err.Is(tavro::format::kInvalidPassword)) {
    return Error::New(kBadPassword);
  }
  // Unlike the password case, the engine's error is kept as the cause under kNewerFormat.
  if (err.IsAny({&tavro::format::kUnsupportedFeature, &tavro::format::kUnsupportedVersion})) {
    return Error::WithCause(kNewerFormat, err);
  }
  return err.Wrap(phrase);
}

bool FileExists(const std::string& path) {
  std::error_code ec;
  // An error from exists, such as a permission failure, counts as absent.
  return !path.empty() && fs::exists(path, ec) && !ec;
}

Error WriteMarker(const std::string& path) {
  std::ofstream out(path, std::ios::trunc);
  out << "default policy and maintenance parameters still to be written\n";
  out.close();
  // Checked after close so a failed flush is caught too; only the file's existence matters to
  // Open, not its text.
  if (!out) return Error::New("ilk ayarlar kaydı yazılamadı: " + path);
  return Error();
}

// The first settings of a new repository, tried twice.
Error WriteFirstSettings(const Context& ctx, engine::Repository& repo, const Target& t,
                         bool only_missing) {
  const std::string owner = tavro::maintenance::OwnerName(t.username, t.hostname);
  Error err = ApplyFirstSettings(ctx, repo, owner, only_missing);
  // The retry passes only_missing true, so a policy or parameters the first attempt did store are
  // kept rather than replaced; after a cancelled context no retry is made.
  if (err.failed() && !ctx.Err().failed()) err = ApplyFirstSettings(ctx, repo, owner, true);
  return err;
}

}  // namespace

bool IsBadPassword(const Error& e) {
  return e.Is(kBadPassword) || e.Is(tavro::format::kInvalidPassword);
}

Repo::Repo(Target target, std::string config_file, std::unique_ptr<engine::Repository> engine)
    : target_(std::move(target)),
      config_file_(std::move(config_file)),
      engine_(std::move(engine)) {}

// Closing uses a background context because nothing remains to report its error to.
Repo::~Repo() { Close().Ignore("a repository dropped unclosed has no one to report to"); }

Error Repo::SetUploadLimit(double bytes_per_second) {
  // A negative rate is clamped to 0, which SetUploadLimit takes as no limit.
  if (bytes_per_second < 0) bytes_per_second = 0;
  // Read, change, write back, so the other throttle limits stay as they were.
  tavro::blob::Limits limits = engine_->Throttle().GetLimits();
  limits.upload_bytes_per_second = bytes_per_second;
  return engine_->Throttle().SetLimits(limits);
}

Error Repo::Close(const Context& ctx) {
  bool expected = false;
  // Only the caller that flips closed_ goes on; later callers return success at once, even while
  // the first is still closing.
  if (!closed_.compare_exchange_strong(expected, true)) return Error();
  {
    std::lock_guard lock(ops_mu_);
    // Cancels every registered operation, including those still waiting for mu_, whose wait loop
    // then ends on the cancelled context.
    for (auto& [id, cancel] : ops_) cancel();
  }
  // The engine is closed only once the operation using it has ended.
  std::lock_guard lock(mu_);
  return engine_->Close(ctx);
}

Repo::Operation::Operation(Repo* repo, std::unique_lock<std::timed_mutex> lock, Context ctx,
                           Context::CancelFunc cancel, int id)
    : repo_(repo),
      lock_(std::move(lock)),
      ctx_(std::move(ctx)),
      cancel_(std::move(cancel)),
      id_(id) {}

// The body unregisters and cancels; lock_ is a member, so mu_ is released only after the body has
// run.
Repo::Operation::~Operation() {
  {
    std::lock_guard lock(repo_->ops_mu_);
    repo_->ops_.erase(id_);
  }
  cancel_();
}

Result<std::unique_ptr<Repo::Operation>> Repo::BeginOperation(
    const Context& ctx, const std::function<void()>& waiting) {
  // The operation's context ends with the caller's or when Close calls cancel.
  auto [op_ctx, cancel] = ctx.WithCancel();
  int id;
  {
    std::lock_guard lock(ops_mu_);
    id = next_op_++;
    ops_[id] = cancel;
  }
  // Registered before the check, so a Close in between still ends it.
  std::unique_ptr<Operation> op(new Operation(
      this, std::unique_lock<std::timed_mutex>(mu_, std::defer_lock), op_ctx, cancel, id));
  // Returning here destroys op, which unregisters it and cancels its context; the lock was
  // deferred, so nothing is unlocked.
  if (closed_.load()) return Error::New("depo kapatıldı");
  bool told = false;
  // Polling in 50 ms steps lets the caller's cancellation or a Close end the wait within about 50
  // ms, since a blocking lock could not be interrupted.
  while (!op->lock_.try_lock_for(std::chrono::milliseconds(50))) {
    if (op_ctx.Done()) return op_ctx.Err();
    // Called on the first failed try only, so a long wait reports once.
    if (!told && waiting) waiting();
    told = true;
  }
  // A Close that started during the wait has already set closed_, and the engine must not be used
  // then.
  if (closed_.load()) return Error::New("depo kapatıldı");
  RETURN_IF_ERROR(op_ctx.Err());
  return op;
}

Error Repo::ChangePassword(const Context& ctx, const std::string& new_password) {
  // One of the repository's long operations: it waits for a running backup
  // and a Close waits for it.
  auto op = BeginOperation(ctx);
  if (op.failed()) return op.error().Wrap("depo parolası değiştirilemedi");
  // Runs under the operation's context, so Close can end a password change in progress.
  Error changed = engine_->FormatManager().ChangePassword((*op)->ctx(), new_password);
  if (changed.failed()) return changed.Wrap("depo parolası değiştirilemedi");
  return Error();
}

tavro::repo::CachingOptions ContentCache(const Paths& paths, int64_t service_id) {
  engine::CachingOptions c;
  c.cache_directory = CacheFolder(paths, service_id);
  // 2 GiB of contents and 1 GiB of metadata, matching the header.
  c.content_cache_size_bytes = int64_t{2} << 30;
  c.metadata_cache_size_bytes = int64_t{1} << 30;
  return c;
}

Result<bool> Exists(const Context& ctx, const Target& target) {
  ASSIGN_OR_RETURN(tavro::blob::StoragePtr storage, ProbeStorage(ctx, target));
  StorageCloser closer(ctx, storage);
  // The format blob decides: not found means no repository, and any other error, access denied
  // included, is a failure rather than false.
  auto meta = storage->GetMetadata(ctx, tavro::format::kFormatBlobID);
  if (meta.ok()) return true;
  if (meta.error().Is(tavro::blob::kBlobNotFound)) return false;
  return meta.error().Wrap("depo okunamadı");
}

Error ApplyFirstSettings(const Context& ctx, engine::Repository& repo, const std::string& owner,
                         bool only_missing) {
  engine::WriteSessionOptions options;
  options.purpose = kInitPurpose;
  return engine::WriteSession(
      ctx, repo, options, [&](const Context& c, engine::Writer& w) -> Error {
        auto manifests = tavro::manifest::Manager::ForWriter(w);
        // A default SourceInfo stands for the global policy.
        const tavro::snapshot::SourceInfo global;
        bool set_policy = true;
        if (only_missing) {
          // With only_missing an existing global policy is kept; not-found means it is written,
          // and any other error ends the session.
          auto defined = tavro::policy::GetDefinedPolicy(c, *manifests, global);
          if (defined.ok()) {
            set_policy = false;
          } else if (!defined.error().Is(tavro::policy::kPolicyNotFound)) {
            return defined.error();
          }
        }
        if (set_policy) {
          RETURN_IF_ERROR(tavro::policy::SetPolicy(c, *manifests, global, DefaultPolicy()));
        }
        if (only_missing) {
          // Any stored maintenance parameters count as present; the session then ends without
          // writing new ones.
          ASSIGN_OR_RETURN(auto found, manifests->Find(c, tavro::maintenance::ParamsLabels()));
          if (!found.empty()) return Error();
        }
        tavro::maintenance::Params p;
        p.owner = owner;
        // Quick maintenance hourly and full maintenance daily; logs are kept up to 1 GiB, 10000
        // entries or 30 days.
        p.quick_cycle = {true, std::chrono::hours(1)};
        p.full_cycle = {true, std::chrono::hours(24)};
        p.log_retention.max_total_size = int64_t{1} << 30;
        p.log_retention.max_count = 10000;
        p.log_retention.max_age = std::chrono::hours(24 * 30);
        p.extend_object_locks = false;
        p.list_parallelism = 0;
        return tavro::maintenance::SetParams(c, *manifests, p);
      });
}

Error ApplyFirstSettingsTo(const Context& ctx, const std::string& config_file,
                           const std::string& password) {
  RegisterBackends();
  // Opening the connection file builds storage through the registry, hence the registration above.
  ASSIGN_OR_RETURN(auto repo, engine::Open(ctx, config_file, password, EngineOptions()));
  const auto& client = repo->client_options();
  Error err = ApplyFirstSettings(
      ctx, *repo, tavro::maintenance::OwnerName(client.user_name, client.host_name), false);
  Error closed = repo->Close(ctx);
  // The settings error wins; a close error is reported only when the settings succeeded.
  return err.failed() ? err : closed;
}

Error Init(const Context& ctx, const Paths& paths, const std::string& password,
           const Target& target) {
  {
    // Scoped so this storage is closed before Connect opens its own.
    ASSIGN_OR_RETURN(tavro::blob::StoragePtr storage, Storage(ctx, target, true));
    StorageCloser closer(ctx, storage);
    RETURN_IF_ERROR_WRAP(engine::Initialize(ctx, *storage, {}, password), "depo oluşturulamadı");
  }
  ASSIGN_OR_RETURN(std::unique_ptr<Repo> repo, Connect(ctx, paths, password, target));
  Error settings = WriteFirstSettings(ctx, repo->engine(), target, false);
  // Closed before the settings result is looked at, so a failed settings write still leaves the
  // repository closed.
  Error closed = repo->Close(ctx);
  if (settings.failed()) {
    // The repository exists and this device is connected: creating it again
    // would be refused, so the settings are recorded as owed and the next
    // Open writes them.
    Error marked = WriteMarker(OwedSettingsFile(paths, target.service_id));
    // Only when the marker cannot be written does the settings failure reach the caller; a close
    // error is dropped in this branch.
    if (marked.failed()) return settings.Wrap("depo ayarları yazılamadı");
    if (ctx.Done()) return ctx.Err();
    return Error();
  }
  return closed;
}

Result<std::unique_ptr<Repo>> Connect(const Context& ctx, const Paths& paths,
                                      const std::string& password, const Target& target) {
  RegisterBackends();
  const std::string config = ConfigFile(paths, target.service_id);
  // An empty path means the connection folder is not known.
  if (config.empty()) return Error::New("depoya bağlanılamadı: bağlantı klasörü belirsiz");
  std::error_code ec;
  fs::create_directories(paths.config_dir, ec);
  if (ec) return Error::New("depoya bağlanılamadı: " + paths.config_dir + ": " + ec.message());
  // The error from narrowing permissions is not checked; the connection goes ahead with whatever
  // mode the folder has.
  fs::permissions(paths.config_dir, fs::perms::owner_all, fs::perm_options::replace, ec);

  // Obtained before the old connection is removed, so an unreachable target fails while the
  // existing connection file is still in place.
  ASSIGN_OR_RETURN(tavro::blob::StoragePtr storage, Storage(ctx, target, false));
  StorageCloser closer(ctx, storage);
  // A stale connection must never survive, even one whose file no longer
  // reads (then the file goes by hand).
  if (engine::Disconnect(ctx, config).failed()) fs::remove(config, ec);

  engine::ConnectOptions options;
  options.client.host_name = target.hostname;
  options.client.user_name = target.username;
  options.client.description = "Velmora Yedekleme";
  options.caching = ContentCache(paths, target.service_id);
  Error err = engine::Connect(ctx, config, storage, password, options);
  if (err.failed()) {
    // An uninitialized bucket is reported as kNotCreated rather than a wrapped engine error.
    if (err.Is(engine::kNotInitialized)) return Error::New(kNotCreated);
    return Translate(err, "depoya bağlanılamadı");
  }
  // The new connection is checked by opening it, which also completes any owed settings.
  return Open(ctx, paths, password, target);
}

Result<std::unique_ptr<Repo>> Open(const Context& ctx, const Paths& paths,
                                   const std::string& password, const Target& target) {
  RegisterBackends();
  const std::string config = ConfigFile(paths, target.service_id);
  // Decided from the local file alone, so no network traffic happens without a connection.
  if (!FileExists(config)) return Error::New(kNotCreated);
  auto opened = engine::Open(ctx, config, password, EngineOptions());
  if (opened.failed()) return Translate(opened.error(), "depo açılamadı");
  auto repo = std::make_unique<Repo>(target, config, std::move(*opened));

  const std::string owed = OwedSettingsFile(paths, target.service_id);
  if (FileExists(owed)) {
    // Written only where still missing: another device may have set its
    // own meanwhile. Still owed when this fails; the repository opens all
    // the same.
    if (WriteFirstSettings(ctx, repo->engine(), target, true).ok()) {
      std::error_code ec;
      fs::remove(owed, ec);
    }
  }
  return repo;
}

}  // namespace velmora::adapter
