// A service's repository: checking for it, creating it, connecting this
// device to it, opening it and closing it.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "adapter/target.h"
#include "agent/open_repo.h"
#include "common/context.h"
#include "common/result.h"
#include "tavro/repo/local_config.h"
#include "tavro/repo/repository.h"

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
  std::mutex& mu() { return mu_; }

  // Uploads from now on stay under `bytes_per_second` (0: no limit).
  Error SetUploadLimit(double bytes_per_second) override;
  // Only the first call closes the engine's repository and returns its
  // error; later calls do nothing.
  Error Close(const Context& ctx);
  Error Close() override { return Close(Context::Background()); }
  bool closed() const { return closed_.load(); }

 private:
  const Target target_;
  const std::string config_file_;
  std::unique_ptr<tavro::repo::Repository> engine_;
  std::mutex mu_;
  std::atomic<bool> closed_{false};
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
