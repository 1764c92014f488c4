// A service's repository: checking for it, creating it, connecting this
// device to it, opening it and closing it.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "adapter/target.h"
#include "agent/open_repo.h"
#include "common/context.h"
#include "common/result.h"
#include "tavro/repo/local_config.h"
#include "tavro/repo/repository.h"
#include "tavro/snapshot/source_info.h"

namespace velmora::adapter {

// An open repository. Owned by the agent's map of open repositories;
// whoever removes it from the map closes it. Thread-safe.
class Repo final : public agent::OpenRepo {
 public:
  Repo(Target target, std::string config_file, std::unique_ptr<tavro::repo::Repository> engine);
  ~Repo() override;

  const Target& target() const { return target_; }
  const std::string& config_file() const { return config_file_; }
  tavro::repo::Repository& engine() { return *engine_; }
  // Serialises the long operations on this repository: policy upkeep,
  // backup, maintenance, password change. Listing and restore do not take it.
  std::timed_mutex& mu() { return mu_; }

  // Uploads from now on stay under `bytes_per_second` (0: no limit).
  Error SetUploadLimit(double bytes_per_second) override;
  // Ends the running long operation, waits for it, then closes the engine's
  // repository. Only the first call closes it and returns its error; later
  // calls do nothing.
  Error Close(const Context& ctx);
  Error Close() override { return Close(Context::Background()); }
  // Holds mu() while the format's keys are re-encrypted. Failure: "depo
  // parolası değiştirilemedi: %w".
  Error ChangePassword(const Context& ctx, const std::string& new_password) override;
  bool closed() const { return closed_.load(); }

  // Completes the default ignore rules in the global policy; other fields
  // and the user's own rules stay as they are (backup.cc).
  Error EnsurePolicy(const Context& ctx) override;
  // The snapshot source of a folder of this device.
  tavro::snapshot::SourceInfo Source(const std::string& folder) const;
  // One snapshot per folder, in order; a folder that fails does not stop
  // the others. Each folder's snapshot is stored before the next folder
  // starts, so every result with an ID names a stored snapshot.
  Error Backup(const Context& ctx, const std::vector<std::string>& folders,
               agent::Progress& progress, std::vector<store::FolderResult>* results) override;
  // Takes maintenance over from an owner idle for 10 days, then runs the
  // engine's automatic maintenance (maintenance.cc).
  Error Maintenance(const Context& ctx) override;
  // The earliest start of any snapshot; now when there are none.
  Time CreatedAt(const Context& ctx);

  // A long operation: `mu()` held, and a context that Close ends as well
  // as the caller. Waiting for the lock ends with the caller's context.
  class Operation {
   public:
    ~Operation();
    const Context& ctx() const { return ctx_; }

   private:
    friend class Repo;
    Operation(Repo* repo, std::unique_lock<std::timed_mutex> lock, Context ctx,
              Context::CancelFunc cancel, int id);
    Repo* repo_;
    std::unique_lock<std::timed_mutex> lock_;
    Context ctx_;
    Context::CancelFunc cancel_;
    int id_;
  };
  // `waiting` is called once when the lock is held by another operation.
  Result<std::unique_ptr<Operation>> BeginOperation(const Context& ctx,
                                                    const std::function<void()>& waiting = {});

 private:
  const Target target_;
  const std::string config_file_;
  std::unique_ptr<tavro::repo::Repository> engine_;
  std::timed_mutex mu_;
  std::atomic<bool> closed_{false};
  std::mutex ops_mu_;  // guards ops_ and next_op_
  std::map<int, Context::CancelFunc> ops_;
  int next_op_ = 0;
};

// Whether the bucket holds a repository under the target's prefix: the
// format blob is there. Also the quick reachability and access test before
// and during backups. Failure: "depo okunamadı: %w", the storage's error
// (access denied and the like) kept inside.
Result<bool> Exists(const Context& ctx, const Target& target);

// Creates a repository with the engine's defaults, connects this device,
// and gives the repository the product's policy and maintenance settings
// in one write session ("velmora:init"). A failed settings session is tried
// once more; when it fails again the settings are recorded as owed (see
// OwedSettingsFile) and completed by a later Open. The device stays
// connected. Failures: "depo oluşturulamadı: %w" and those of Connect.
Error Init(const Context& ctx, const Paths& paths, const std::string& password,
           const Target& target);

// Writes this device's connection file anew (any old one is removed first)
// and opens the repository. kNotCreated when the bucket holds none,
// kBadPassword for a wrong password (no usable connection file is left),
// kNewerFormat for a repository written by a newer release, otherwise
// "depoya bağlanılamadı: %w".
Result<std::unique_ptr<Repo>> Connect(const Context& ctx, const Paths& paths,
                                      const std::string& password, const Target& target);

// Opens the repository this device is connected to. kNotCreated without a
// connection file, without any network traffic; kBadPassword, kNewerFormat,
// otherwise "depo açılamadı: %w". Completes owed first settings.
Result<std::unique_ptr<Repo>> Open(const Context& ctx, const Paths& paths,
                                   const std::string& password, const Target& target);

// The caches of a service's connection: its own folder, 2 GiB of contents,
// 1 GiB of metadata, no hard limits, the engine's sweep ages.
tavro::repo::CachingOptions ContentCache(const Paths& paths, int64_t service_id);

// Gives `repo` what Init gives a new repository: the product's policy as
// the global policy and the maintenance parameters with `owner`
// ("user@host") running maintenance. With `only_missing`, a policy or
// parameters already present are kept.
Error ApplyFirstSettings(const Context& ctx, tavro::repo::Repository& repo,
                         const std::string& owner, bool only_missing);

// ApplyFirstSettings on the repository `config_file` connects to (any
// storage), with the connection's user and host as the maintenance owner;
// what was set before is replaced. For repositories made without Init, such
// as the local one of the development scripts.
Error ApplyFirstSettingsTo(const Context& ctx, const std::string& config_file,
                           const std::string& password);

}  // namespace velmora::adapter
