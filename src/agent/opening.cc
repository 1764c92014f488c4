// The opening path every job takes to a service's repository: the storage
// check before it, the open repository itself, and dropping a repository
// whose keys the storage no longer accepts.
#include "adapter/errors.h"
#include "adapter/forget.h"
#include "adapter/repo.h"
#include "agent/agent.h"
#include "agent/target.h"
#include "common/strings.h"
#include "tavro/blob/errors.h"

namespace velmora::agent {

namespace {

// Every storage check in Preflight, including the re-attach after a refusal, shares this 45-second
// limit, so a stalled endpoint cannot hold a job longer than that.
constexpr auto kPreflightLimit = std::chrono::seconds(45);

// Copies the service out of the stored config, so later store updates do not change what the
// caller holds; an unknown id gives nullopt.
std::optional<store::Service> StoredService(store::Store& st, int64_t service_id) {
  auto services = st.Get().services;
  auto it = services.find(service_id);
  if (it == services.end()) return std::nullopt;
  return it->second;
}

}  // namespace

// Only services that have no access key are attached again; a failed attach is logged and the loop
// goes on, and Changed is called once after the loop.
void Agent::ReattachAll() {
  for (const auto& [id, svc] : st_->Get().services) {
    if (!svc.access_key.empty()) continue;
    auto attached = Attach(ctx_, id);
    if (attached.failed()) {
      log_->Log(StrCat("hizmet #", id, " yeniden bağlanamadı: ", attached.error().text()));
    }
  }
  Changed();
}

// A revoked device fails first. An unknown service, or one without an access key, passes with no
// storage check, because Repo attaches it later. A refused Exists gets one re-attach and a second
// Exists; any other Exists failure returns friendly text. The last step rejects a repository that
// storage no longer holds.
Error Agent::Preflight(const Context& ctx, int64_t service_id) {
  if (st_->Get().revoked) {
    return Error::New("Bu cihazın erişimi kapatılmış. Lütfen yeniden giriş yapın.");
  }
  std::optional<store::Service> svc = StoredService(*st_, service_id);
  if (!svc || svc->access_key.empty()) return Error();
  // stop releases the limited context and is called on every return path after this line.
  auto [limited, stop] = ctx.WithTimeout(kPreflightLimit);
  Result<bool> exists = adapter::Exists(limited, TargetOf(*svc));
  if (exists.failed() && !Denied(exists.error())) {
    stop();
    return Error::New(Friendly(exists.error()));
  }
  // Only a refusal reaches this point, because every other failure returned above.
  if (exists.failed()) {
    // The panel may have replaced this device's keys.
    auto attached = Attach(limited, service_id);
    if (attached.failed()) {
      stop();
      return attached.error();
    }
    // Read the service again, because Attach stored new keys that TargetOf must pick up.
    svc = StoredService(*st_, service_id);
    exists = svc ? adapter::Exists(limited, TargetOf(*svc)) : Result<bool>(Error::New("gone"));
    if (exists.failed()) {
      stop();
      return Error::New(
          "Depoya erişim reddedildi: bu cihazın erişimi kapatılmış ya da hizmet askıda.");
    }
  }
  stop();
  // exists holds a value here, from either the first check or the check after the re-attach.
  if (!*exists) {
    return Error::New(
        "Yedek deposu bulunamadı (alan boşaltılmış olabilir). Hizmeti Ayarlar'dan kaldırıp "
        "yeniden bağlayın.");
  }
  return Error();
}

// A cached repository is returned under mu_. Otherwise the service must be ready and hold a
// password on this device, and it is attached first if it has no access key.
Result<std::shared_ptr<OpenRepo>> Agent::Repo(const Context& ctx, int64_t service_id) {
  {
    std::lock_guard lock(mu_);
    if (auto it = repos_.find(service_id); it != repos_.end()) return it->second;
  }
  std::optional<store::Service> svc = StoredService(*st_, service_id);
  if (!svc || !svc->ready) return Error::New("Bu hizmetin kurulumu tamamlanmamış.");
  if (svc->access_key.empty()) {
    ASSIGN_OR_RETURN(store::Service attached, Attach(ctx, service_id));
    svc = attached;
  }
  // With no stored password, the service is saved as not ready so the UI asks for the password
  // again. A failed save is only logged.
  std::string password = store::GetSecret("parola", service_id);
  if (password.empty()) {
    Error saved = st_->Update([&](store::Config& c) {
      if (auto s = c.services.find(service_id); s != c.services.end()) s->second.ready = false;
    });
    if (saved.failed()) log_->Log("ayarlar kaydedilemedi: " + saved.text());
    Changed();
    return Error::New("Şifreleme parolası bu cihazda bulunamadı; lütfen yeniden girin.");
  }
  adapter::Target target = TargetOf(*svc);
  auto opened = adapter::Open(ctx, paths_, password, target);
  // kNotCreated means there is no local connection for a repository that exists, so Connect
  // creates one from the copy in storage.
  if (opened.failed() && opened.error().Is(adapter::kNotCreated)) {
    opened = adapter::Connect(ctx, paths_, password, target);
  }
  if (opened.failed()) {
    // On a wrong password, the escrowed password from the panel is tried. If that leaves a
    // repository in the cache, that repository is returned.
    if (!adapter::IsBadPassword(opened.error())) return opened.error();
    if (TryManaged(ctx, service_id)) {
      std::lock_guard lock(mu_);
      if (auto it = repos_.find(service_id); it != repos_.end()) return it->second;
    }
    return PasswordChangedElsewhere(service_id);
  }
  // Two tasks can open the repository at the same time. The first to fill the slot wins, and the
  // loser closes its own copy and returns the winner's.
  std::shared_ptr<OpenRepo> fresh(std::move(*opened));
  std::shared_ptr<OpenRepo> other;
  {
    std::lock_guard lock(mu_);
    auto& slot = repos_[service_id];
    if (slot) {
      other = slot;
    } else {
      slot = fresh;
    }
  }
  if (other) {
    fresh->Close().Ignore("another task opened the repository first");
    return other;
  }
  // Policy upkeep never keeps a repository from being used.
  if (Error policy = fresh->EnsurePolicy(ctx); policy.failed()) {
    log_->Log(StrCat("hizmet #", service_id, " politika güncellenemedi: ", policy.text()));
  }
  return fresh;
}

// Returns true only when the panel holds a password that differs from the stored one and
// SetPassword accepts it. The cached repository and the local connection are dropped first, so the
// new password opens from scratch.
bool Agent::TryManaged(const Context& ctx, int64_t service_id) {
  auto escrowed = PanelClient().Key(ctx, service_id);
  if (escrowed.failed() || escrowed->password.empty()) return false;
  // The escrowed password is the one that just failed.
  if (escrowed->password == store::GetSecret("parola", service_id)) return false;
  DropRepo(service_id);
  // Forget runs with a background context, so a cancelled ctx cannot leave a connection
  // half-forgotten.
  adapter::Forget(Context::Background(), paths_, service_id);
  Error set = SetPassword(ctx, service_id, escrowed->password, false);
  if (set.failed()) {
    log_->Log(
        StrCat("hizmet #", service_id, ": Velmora'daki parola ile bağlanılamadı: ", set.text()));
    return false;
  }
  log_->Log(
      StrCat("hizmet #", service_id, ": parola başka cihazda değişmiş; yenisi Velmora'dan alındı"));
  return true;
}

// Dropping the repository makes the next Repo call open it again with fresh keys.
void Agent::DropRepoOnAuthError(int64_t service_id, const Error& err) {
  // The storage's refusal is known by identity; the texts also catch
  // refusals reported by layers that only kept the storage's words.
  if (Denied(err) || err.Is(tavro::blob::kInvalidCredentials)) {
    DropRepo(service_id);
    return;
  }
  const std::string text = err.text();
  for (const char* refused : {"AccessDenied", "InvalidAccessKeyId", "Forbidden"}) {
    if (text.find(refused) != std::string::npos) {
      DropRepo(service_id);
      return;
    }
  }
}

}  // namespace velmora::agent
