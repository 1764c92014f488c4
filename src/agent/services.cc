// Service setup and the per-service settings: attaching a panel service to
// this device, choosing how its repository password is kept, reaching its
// repository, and removing it again.
#include <filesystem>

#include "adapter/errors.h"
#include "adapter/forget.h"
#include "adapter/phone_key.h"
#include "adapter/repo.h"
#include "agent/agent.h"
#include "agent/target.h"
#include "common/random.h"
#include "common/strings.h"
#include "panel/api_error.h"
#include "platform/system_info.h"

namespace velmora::agent {

namespace {

namespace fs = std::filesystem;

// Error kind for a service that is not stored on this device, or is stored without an access key;
// SetPassword returns it before any storage request.
constexpr ErrorKind kNotAttached{"Hizmet bu cihaza bağlı değil."};

// The last element of the login name ("ALAN\\ayse" gives "ayse").
std::string DeviceUser() {
  std::string name = platform::UserName();
  for (char& c : name) {
    // Backslashes become slashes so one rfind splits both domain-style and path-style login names.
    if (c == '\\') c = '/';
  }
  if (size_t slash = name.rfind('/'); slash != std::string::npos) name = name.substr(slash + 1);
  return name.empty() ? "kullanici" : name;
}

}  // namespace

// Builds the host part of the snapshot identity. ASCII capitals are lowered; letters, digits and
// hyphens are kept; each run of other bytes becomes one hyphen; leading and trailing hyphens are
// trimmed, and input with nothing kept gets a fixed fallback. "Ofis PC_01" gives "ofis-pc-01".
// Each byte of a non-ASCII letter counts as other, so "Çalışma Masası" gives "al-ma-masas".
std::string DeviceSlug(const std::string& device_name) {
  std::string out;
  bool gap = false;
  for (unsigned char c : device_name) {
    char lower = static_cast<char>((c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c);
    bool keep = (lower >= 'a' && lower <= 'z') || (lower >= '0' && lower <= '9') || lower == '-';
    if (!keep) {
      gap = true;
      continue;
    }
    if (gap) out += '-';
    gap = false;
    out += lower;
  }
  if (gap) out += '-';
  size_t b = out.find_first_not_of('-');
  if (b == std::string::npos) return "bilgisayar";
  size_t e = out.find_last_not_of('-');
  return out.substr(b, e - b + 1);
}

// Draws 24 random bytes and maps each to one of 31 characters, with a hyphen before every fourth:
// six groups of four, 24 + 5 = 29 characters. A failing random source fails the call.
Result<std::string> RandomPassword() {
  // The alphabet leaves out i, l, o, 0 and 1 and holds 31 characters, so the modulo below never
  // reaches the terminating NUL.
  static constexpr char kLetters[] = "abcdefghjkmnpqrstuvwxyz23456789";
  ASSIGN_OR_RETURN(std::string bytes, RandomBytes(24));
  std::string out;
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0 && i % 4 == 0) out += '-';
    out += kLetters[static_cast<unsigned char>(bytes[i]) % 31];
  }
  return out;
}

Result<std::vector<panel::Service>> Agent::RemoteServices(const Context& ctx) {
  auto list = PanelClient().Services(ctx);
  if (list.failed()) return HandleAuth(list.error());
  return std::move(*list);
}

// Removes the open repository under mu_ and hands it back, so the caller closes it after the lock
// is released; gives null when none is open.
std::shared_ptr<OpenRepo> Agent::TakeRepo(int64_t service_id) {
  std::lock_guard lock(mu_);
  auto it = repos_.find(service_id);
  if (it == repos_.end()) return nullptr;
  std::shared_ptr<OpenRepo> open = std::move(it->second);
  repos_.erase(it);
  return open;
}

void Agent::DropRepo(int64_t service_id) {
  if (auto open = TakeRepo(service_id)) {
    open->Close().Ignore("the repository is replaced or no longer used");
  }
}

// Asks the panel to attach the service to this device, keeps the returned secret key in the
// keyring, then refreshes the stored service from the panel's answer. Any open repository is
// closed, because it still uses the old keys; when the service is ready and a password is stored,
// a new one is connected with the new keys.
Result<store::Service> Agent::Attach(const Context& ctx, int64_t service_id) {
  auto reply = PanelClient().Attach(ctx, service_id);
  if (reply.failed()) return HandleAuth(reply.error());
  // The secret key goes to the keyring before the settings change, so a keyring failure ends the
  // call with nothing stored.
  RETURN_IF_ERROR(store::SetSecret("s3", service_id, reply->secret_key));

  const store::Config before = st_->Get();
  std::string name = before.device_name.empty() ? DefaultDeviceName() : before.device_name;
  std::string host = StrCat(DeviceSlug(name), "-", before.device_id);
  std::string user = DeviceUser();
  const panel::Service& p = reply->service;
  store::Service copy;
  Error saved = st_->Update([&](store::Config& c) {
    // try_emplace keeps an existing entry's folders, schedule, realtime switch and ready flag;
    // only a new entry gets the defaults below.
    auto [it, added] = c.services.try_emplace(service_id);
    store::Service& s = it->second;
    if (added) {
      s.id = service_id;
      // A new service backs up hourly, with 12:30 and weekday 0 stored for the modes that use
      // them.
      s.schedule = {"hourly", 12, 30, 0};
      s.realtime = true;
    }
    s.name = p.name;
    s.size = p.size;
    s.since = p.since;
    s.endpoint = p.endpoint;
    s.region = p.region;
    s.bucket = p.bucket;
    s.prefix = p.prefix;
    s.managed = p.key_mode == "managed";
    s.access_key = reply->access_key;
    // The snapshot identity never changes once set: a renamed computer
    // keeps its history.
    if (s.host.empty()) {
      s.host = host;
      s.user = user;
    }
    copy = s;
  });

  // An open repository still speaks with the old keys.
  DropRepo(service_id);
  std::string password = store::GetSecret("parola", service_id);
  if (copy.ready && !password.empty()) {
    auto repo = adapter::Connect(ctx, paths_, password, TargetOf(copy));
    if (repo.ok()) {
      PutRepo(service_id, std::shared_ptr<OpenRepo>(std::move(*repo)));
    } else {
      log_->Log(
          StrCat("hizmet #", service_id, " yeni anahtarla bağlanamadı: ", repo.error().text()));
    }
  }
  // A failed settings save is reported only after the repository has been handled, so no
  // repository opened with the old keys stays open.
  if (saved.failed()) return saved;
  return copy;
}

// Attaches the service, then looks for a repository or a phone key file in its space. When either
// is there, the panel's escrowed password is tried, and if it opens, the service is marked managed
// and ready. Otherwise the caller learns only whether something was found, and must supply a
// password.
Result<SetupResult> Agent::SetupService(const Context& ctx, int64_t service_id) {
  ASSIGN_OR_RETURN(store::Service svc, Attach(ctx, service_id));
  adapter::Target target = TargetOf(svc);
  ASSIGN_OR_RETURN(bool exists, adapter::Exists(ctx, target));
  // A failure reading the key file counts as no file, unlike a failure of the Exists check above,
  // which ends the setup.
  auto key_file = adapter::ReadPhoneKey(ctx, target);
  bool found = exists || (key_file.ok() && key_file->has_value());
  if (found) {
    auto escrowed = PanelClient().Key(ctx, service_id);
    // A missing escrow, a panel error or a password that does not open all fall back to asking the
    // user; none of them fails the setup.
    if (escrowed.ok() && !escrowed->password.empty() &&
        SetPassword(ctx, service_id, escrowed->password, false).ok()) {
      Error saved = SetManaged(service_id);
      Changed();
      RETURN_IF_ERROR(saved);
      return SetupResult{true, true};
    }
  }
  Changed();
  return SetupResult{found, false};
}

Error Agent::SetManaged(int64_t service_id) {
  return st_->Update([&](store::Config& c) {
    if (auto it = c.services.find(service_id); it != c.services.end()) it->second.managed = true;
  });
}

// Makes a random password, hands it to the panel's escrow, then creates the repository with it.
// The escrow goes first, so a repository made here has its password at the panel from the start; a
// panel failure ends the call before anything is created.
Error Agent::SetupManaged(const Context& ctx, int64_t service_id) {
  ASSIGN_OR_RETURN(std::string password, RandomPassword());
  panel::Client panel = PanelClient();
  if (Error sent = panel.SetKey(ctx, service_id, password); sent.failed()) {
    return HandleAuth(sent);
  }
  Error set = SetPassword(ctx, service_id, password, true);
  if (set.failed()) {
    // Once the repository exists the escrow is the only copy of its
    // password: dropping it then would lose the repository. Keep it; a
    // retry of the setup finds it.
    auto stored = st_->Get().services;
    auto it = stored.find(service_id);
    bool made = false;
    if (it != stored.end()) {
      // A background context is used because ctx may already be past its deadline, as when the
      // panel stalled.
      auto exists = adapter::Exists(Context::Background(), TargetOf(it->second));
      // A failed Exists check counts as made, so an uncertain answer keeps the escrow.
      made = !exists.ok() || *exists;
    }
    if (!made) {
      panel.SetKey(Context::Background(), service_id, "")
          .Ignore("the escrow is dropped best-effort");
    } else {
      log_->Log(StrCat("hizmet #", service_id,
                       ": depo oluştu ama kurulum tamamlanamadı; parola Velmora'da saklı kalıyor"));
    }
    return set;
  }
  Error saved = SetManaged(service_id);
  Changed();
  return saved;
}

// Connects the service to its repository with the given password. With create, a space that
// already holds a repository is refused. Without create, an empty space is refused unless the
// phone's key file opens with the password. On success, the password is kept in the keyring, the
// repository is opened and registered, and the service is marked ready.
Error Agent::SetPassword(const Context& ctx, int64_t service_id, const std::string& password,
                         bool create) {
  auto stored = st_->Get().services;
  auto it = stored.find(service_id);
  if (it == stored.end() || it->second.access_key.empty()) return Error::New(kNotAttached);
  // Length is counted in UTF-8 characters, not bytes, and checked before any storage request;
  // "kısa şifr" is 9 characters and is refused.
  if (create && Utf8CharCount(password) < kMinPasswordChars) return Error::New(kPasswordTooShort);
  adapter::Target target = TargetOf(it->second);
  ASSIGN_OR_RETURN(bool exists, adapter::Exists(ctx, target));
  if (create || !exists) {
    if (exists) return Error::New("Bu alanda zaten yedek deposu var; mevcut parolayı girin.");
    // A phone key file makes the space taken even with no repository; the password must open it,
    // so the repository is created with the phone's password.
    ASSIGN_OR_RETURN(std::optional<std::string> key_file, adapter::ReadPhoneKey(ctx, target));
    if (key_file) {
      auto opened = adapter::OpenPhoneKey(*key_file, password);
      if (opened.failed()) {
        if (!adapter::IsBadPassword(opened.error())) return opened.error();
        return Error::New(create ? "Bu alanı telefon uygulaması kullanıyor; telefonda "
                                   "belirlediğiniz şifreleme parolasını girin."
                                 : "Şifreleme parolası hatalı.");
      }
    } else if (!create) {
      return Error::New("Bu alanda yedek bulunamadı.");
    }
    // Init runs only after the key-file check, so a rejected password never creates a repository.
    RETURN_IF_ERROR(adapter::Init(ctx, paths_, password, target));
  }
  auto repo = adapter::Connect(ctx, paths_, password, target);
  if (repo.failed()) {
    if (adapter::IsBadPassword(repo.error())) return Error::New("Şifreleme parolası hatalı.");
    return repo.error();
  }
  std::shared_ptr<adapter::Repo> open(std::move(*repo));
  // The password is stored before the repository is registered; if storing fails, the connection
  // is closed, so no repository stays open without a stored password.
  if (Error kept = store::SetSecret("parola", service_id, password); kept.failed()) {
    open->Close().Ignore("the password could not be kept; the repository is not used");
    return kept;
  }
  ApplyLimit(*open);
  PutRepo(service_id, open);
  Error saved = st_->Update([&](store::Config& c) {
    if (auto s = c.services.find(service_id); s != c.services.end()) s->second.ready = true;
  });
  log_->Log(StrCat("hizmet #", service_id, " hazır (yeni depo: ", create ? "true" : "false", ")"));
  Changed();
  return saved;
}

// Cancels a running job of this service, detaches the service at the panel, then closes its
// repository, runs the adapter's Forget for it, deletes both secrets and erases it from the
// settings. The repository in the bucket is left in place, so other devices keep their backups.
Error Agent::RemoveService(const Context& ctx, int64_t service_id) {
  {
    std::function<void()> cancel;
    {
      std::lock_guard lock(mu_);
      if (job_ && job_->running && job_->service_id == service_id) cancel = job_->cancel;
    }
    if (cancel) cancel();
  }
  Error detached = PanelClient().Detach(ctx, service_id);
  // An invalid session or a 404 from the panel still lets the service be removed here; any other
  // failure stops before anything local is touched.
  if (detached.failed() && !detached.Is(panel::kSessionInvalid)) {
    auto api = panel::AsAPIError(detached);
    if (!api || api->status != 404) return detached;
  }
  DropRepo(service_id);
  adapter::Forget(Context::Background(), paths_, service_id);
  store::DelSecret("s3", service_id);
  store::DelSecret("parola", service_id);
  Error saved = st_->Update([&](store::Config& c) { c.services.erase(service_id); });
  Changed();
  return saved;
}

// Checks and stores a service's folder list. Entries are trimmed and normalised, blanks and
// entries that reduce to "." are skipped, and exact duplicates are dropped. Any relative path, or
// any entry that is not an existing folder, refuses the whole list with nothing stored. E.g. "
// /x/Belgeler/ " and "/x/Belgeler/../Belgeler" both reduce to "/x/Belgeler", and the result is
// sorted byte-wise.
Error Agent::SetFolders(int64_t service_id, const std::vector<std::string>& folders) {
  std::vector<std::string> accepted;
  for (const std::string& entry : folders) {
    std::string typed(TrimSpace(entry));
    if (typed.empty()) continue;
    fs::path path = fs::path(typed).lexically_normal();
    std::string clean = path.string();
    // "a/b/" normalises to "a/b/"; the folder is the same without it.
    while (clean.size() > 1 && clean.back() == '/') clean.pop_back();
    if (clean.empty() || clean == ".") continue;
    // A relative path would depend on the agent's working folder.
    if (!path.is_absolute()) return Error::New(StrCat("Klasör bulunamadı: ", clean));
    // This file system tells letter cases apart, so only equal paths are
    // the same folder.
    if (std::find(accepted.begin(), accepted.end(), clean) != accepted.end()) continue;
    std::error_code ec;
    // The error_code overload makes an unreadable path read as not a folder instead of throwing.
    if (!fs::is_directory(clean, ec)) return Error::New(StrCat("Klasör bulunamadı: ", clean));
    accepted.push_back(clean);
  }
  std::sort(accepted.begin(), accepted.end());
  Error saved = st_->Update([&](store::Config& c) {
    if (auto s = c.services.find(service_id); s != c.services.end()) s->second.folders = accepted;
  });
  Changed();
  return saved;
}

// The mode must match one of five names exactly, so "Daily" is refused. Hour, minute and weekday
// are clamped rather than refused: 30, -5 and 9 become 23, 0 and 6.
Error Agent::SetSchedule(int64_t service_id, const std::string& mode, int64_t hour, int64_t minute,
                         int64_t weekday) {
  if (mode != "hourly" && mode != "every4h" && mode != "daily" && mode != "weekly" &&
      mode != "manual") {
    return Error::New("geçersiz zamanlama");
  }
  store::Schedule schedule{mode, static_cast<int>(std::clamp<int64_t>(hour, 0, 23)),
                           static_cast<int>(std::clamp<int64_t>(minute, 0, 59)),
                           static_cast<int>(std::clamp<int64_t>(weekday, 0, 6))};
  Error saved = st_->Update([&](store::Config& c) {
    if (auto s = c.services.find(service_id); s != c.services.end()) s->second.schedule = schedule;
  });
  Changed();
  return saved;
}

Error Agent::SetRealtime(int64_t service_id, bool on) {
  Error saved = st_->Update([&](store::Config& c) {
    if (auto s = c.services.find(service_id); s != c.services.end()) s->second.realtime = on;
  });
  // Watching folders follows the stored switch once real-time protection
  // is built; nothing watches yet.
  Changed();
  return saved;
}

}  // namespace velmora::agent
