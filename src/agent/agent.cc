/*
 * Keeps one current job record under mu_ and hands out copies of it with live progress counters.
 * When a job finishes, a refused password is turned into either the password escrowed at the panel
 * or the password-changed state. It holds one open repository per service and closes each when
 * replaced or at shutdown. Listeners hear of changes on a task of their own. Free helpers map
 * errors to user texts and compare version strings.
 */
#include "agent/agent.h"

#include <array>

#include "adapter/errors.h"
#include "common/block.h"
#include "common/http_client.h"
#include "common/strings.h"
#include "platform/memory.h"
#include "platform/system_info.h"
#include "tavro/blob/errors.h"

namespace velmora::agent {

// The token and battery checks are each cached for five seconds, so frequent state reads do not
// query the credential store or the system every time.
Agent::Agent(store::Store* st, std::string version, std::shared_ptr<Logger> log)
    : version_(std::move(version)),
      st_(st),
      paths_(st->dirs().Engine()),
      log_(log ? std::move(log) : std::make_shared<Logger>()),
      has_token_(std::chrono::seconds(5), [] { return !store::GetSecret("token", 0).empty(); }),
      on_battery_(std::chrono::seconds(5), [] { return platform::OnBattery(); }) {
  // The root context is a cancellable child of Background. stop_ ends it in Shutdown and in the
  // destructor, which also cancels every job context derived from it.
  auto [ctx, stop] = Context::Background().WithCancel();
  ctx_ = ctx;
  stop_ = stop;
}

Agent::~Agent() { stop_(); }

void Agent::SetOnChange(std::function<void()> fn) {
  std::lock_guard lock(on_change_mu_);
  on_change_ = std::move(fn);
}

void Agent::Changed() {
  std::function<void()> fn;
  {
    std::lock_guard lock(on_change_mu_);
    fn = on_change_;
  }
  // Never inline: the caller may hold a lock the listener needs.
  if (fn) tasks_.Start(std::move(fn));
}

void Agent::Spawn(std::function<void()> fn) { tasks_.Start(std::move(fn)); }

// The copy has prog and cancel cleared, so a reader can neither stop the job nor reach the live
// counters. Counters are reloaded from the atomics only while the job runs; otherwise the values
// FinishJob stored stand.
std::shared_ptr<Job> Agent::CurrentJob() {
  std::lock_guard lock(mu_);
  if (!job_) return nullptr;
  auto copy = std::make_shared<Job>(*job_);
  copy->prog = nullptr;
  copy->cancel = nullptr;
  if (job_->running && job_->prog) {
    const Progress& p = *job_->prog;
    copy->files = p.files.load();
    copy->hashed = p.hashed.load();
    copy->cached = p.cached.load();
    copy->uploaded = p.uploaded.load();
    copy->est_files = p.est_files.load();
    copy->est_bytes = p.est_bytes.load();
    copy->errors = p.errors.load();
    copy->current = p.Current();
  }
  return copy;
}

// Both functions are copied under mu_ and called after it is released, so they run without the
// lock held.
void Agent::CancelJob() {
  std::function<void()> cancel, maintenance;
  {
    std::lock_guard lock(mu_);
    if (job_ && job_->running) cancel = job_->cancel;
    maintenance = maintenance_cancel_;
  }
  if (cancel) cancel();
  // The maintenance after a backup belongs to it for the user.
  if (maintenance) maintenance();
}

Result<Agent::Started> Agent::StartJob(const std::string& kind, int64_t service_id, bool manual) {
  std::lock_guard lock(mu_);
  // Only a running job blocks a new one; a finished job_ is simply replaced.
  if (job_ && job_->running) return Error::New(kJobBusy);
  auto [ctx, cancel] = ctx_.WithCancel();
  auto job = std::make_shared<Job>();
  Time now = Time::Now();
  job->id = now.UnixNanos();
  job->kind = kind;
  job->service_id = service_id;
  job->started = now;
  job->running = true;
  job->manual = manual;
  job->cancel = cancel;
  job_ = job;
  return Started{job, ctx};
}

void Agent::FinishJob(const std::shared_ptr<Job>& job, Error err) {
  // TryManaged may fetch a new password from the panel; when it cannot, the service is marked not
  // ready and the password must be typed again.
  if (adapter::IsBadPassword(err)) {
    if (TryManaged(ctx_, job->service_id)) {
      err = Error::New(
          "Şifreleme parolası başka bir cihazda değiştirildi; yeni parola Velmora'dan alındı. "
          "Sonraki yedek normal alınacak.");
    } else {
      err = PasswordChangedElsewhere(job->service_id);
    }
  }
  {
    std::lock_guard lock(mu_);
    job->running = false;
    job->finished = Time::Now();
    // An error already set on the job, for example by the access watch, is kept in place of `err`.
    if (err.failed() && job->error.empty()) job->error = Friendly(err);
    if (job->prog) {
      const Progress& p = *job->prog;
      job->files = p.files.load();
      job->hashed = p.hashed.load();
      job->cached = p.cached.load();
      job->uploaded = p.uploaded.load();
      job->errors = p.errors.load();
      job->err_list = p.ErrorListWithRest();
      job->current.clear();
    }
  }
  job_finished_.notify_all();
  ReleaseEngineMemory();
  Changed();
}

void ReleaseEngineMemory() {
  gather::ReleaseCachedBlocks();
  platform::ReleaseFreeMemory();
}

Error Agent::SetSettings(bool pause_on_battery, bool pause_on_metered, int64_t upload_limit_mbps,
                         const std::string& lang) {
  if (upload_limit_mbps < 0 || upload_limit_mbps > 10000) return Error::New("geçersiz hız sınırı");
  // Any language other than "tr" or "en" is stored as "".
  std::string stored_lang = (lang == "tr" || lang == "en") ? lang : "";
  Error saved = st_->Update([&](store::Config& c) {
    c.pause_on_battery = pause_on_battery;
    c.pause_on_metered = pause_on_metered;
    c.upload_limit_mbps = upload_limit_mbps;
    c.lang = stored_lang;
  });
  std::vector<std::shared_ptr<OpenRepo>> open;
  {
    std::lock_guard lock(mu_);
    for (auto& [id, r] : repos_) open.push_back(r);
  }
  // The limit is pushed into every open repository even when saving failed; the save error is
  // still returned.
  for (auto& r : open) ApplyLimit(*r);
  Changed();
  return saved;
}

void Agent::ApplyLimit(OpenRepo& repo) {
  // Mbit/s becomes bytes per second: times one million bits, times 0.125 bytes per bit. For
  // example, 8 becomes 1,000,000 and 0 passes 0.
  double bytes_per_second = static_cast<double>(st_->Get().upload_limit_mbps) * 1000 * 1000 * 0.125;
  Error e = repo.SetUploadLimit(bytes_per_second);
  if (e.failed()) log_->Log("hız sınırı uygulanamadı: " + e.text());
}

void Agent::PutRepo(int64_t service_id, std::shared_ptr<OpenRepo> repo) {
  std::shared_ptr<OpenRepo> old;
  {
    std::lock_guard lock(mu_);
    auto& slot = repos_[service_id];
    old = std::move(slot);
    slot = std::move(repo);
  }
  // The replaced repository is closed outside mu_; operator[] has already created the slot when
  // the service had none.
  if (old) old->Close().Ignore("the replaced repository is no longer used");
}

void Agent::CloseRepos() {
  std::map<int64_t, std::shared_ptr<OpenRepo>> open;
  {
    std::lock_guard lock(mu_);
    open.swap(repos_);
  }
  for (auto& [id, r] : open) {
    Error e = r->Close();
    if (e.failed()) log_->Log(StrCat("hizmet #", id, " deposu kapatılamadı: ", e.text()));
  }
}

void Agent::Shutdown(std::chrono::milliseconds job_grace) {
  // Cancels the job first, then the root context. It waits for FinishJob's notification up to
  // `job_grace`, and closes the repositories even if the job is still running.
  CancelJob();
  stop_();
  {
    std::unique_lock lock(mu_);
    bool finished =
        job_finished_.wait_for(lock, job_grace, [&] { return !job_ || !job_->running; });
    if (!finished) log_->Log("iş zamanında durmadı; depolar yine de kapatılıyor");
  }
  CloseRepos();
}

Error Agent::PasswordChangedElsewhere(int64_t service_id) {
  std::shared_ptr<OpenRepo> open;
  {
    std::lock_guard lock(mu_);
    auto it = repos_.find(service_id);
    if (it != repos_.end()) {
      open = std::move(it->second);
      repos_.erase(it);
    }
  }
  if (open) open->Close().Ignore("the repository no longer opens with this password");
  // The stored password stays until a new one connects (SetPassword
  // replaces it): a damaged or replaced format blob read once must not erase
  // the only copy of an own password. Not being ready keeps jobs away.
  Error saved = st_->Update([&](store::Config& c) {
    auto it = c.services.find(service_id);
    // An unknown service id changes nothing in the stored config.
    if (it != c.services.end()) it->second.ready = false;
  });
  if (saved.failed()) log_->Log("ayarlar kaydedilemedi: " + saved.text());
  log_->Log(StrCat(
      "hizmet #", service_id,
      ": kayıtlı parola depoyu açmıyor (başka cihazda değiştirilmiş), parola yeniden istenecek"));
  Changed();
  return Error::New(
      "Şifreleme parolası başka bir cihazda değiştirildi. Yedeklemeye devam etmek için yeni "
      "parolayı "
      "girin.");
}

std::string Friendly(const Error& err) {
  if (err.Is(kCanceled)) return "İşlem durduruldu.";
  if (err.Is(tavro::blob::kQuotaExceeded)) {
    return "Yedekleme alanınız dolu. Eski yedekleri silin ya da paketinizi büyütün.";
  }
  if (Denied(err)) {
    return "Depoya erişim reddedildi: bu cihazın erişimi kapatılmış ya da hizmet askıda olabilir.";
  }
  if (err.IsAny({&http::kHostNotFound, &http::kConnectionRefused, &http::kTimedOut})) {
    return "Yedekleme sunucusuna ulaşılamadı; internet bağlantınızı kontrol edin. (" + err.text() +
           ")";
  }
  return err.text();
}

// Reads up to three dotted parts after an optional "v"; extra parts are ignored and missing ones
// are 0. A part that is empty, longer than 18 characters or holds a non-digit counts as 0. For
// example, "v1.10" against "1.9.5" compares [1,10,0] with [1,9,5] and gives true, while equal
// versions give false.
bool Newer(const std::string& a, const std::string& b) {
  auto parts = [](std::string_view v) {
    if (v.starts_with("v")) v.remove_prefix(1);
    int64_t out[3] = {0, 0, 0};
    for (int i = 0; i < 3; ++i) {
      size_t dot = v.find('.');
      std::string_view p = v.substr(0, dot);
      int64_t n = 0;
      bool plain = !p.empty() && p.size() <= 18;
      for (char c : p) {
        if (c < '0' || c > '9')
          plain = false;
        else
          n = n * 10 + (c - '0');
      }
      out[i] = plain ? n : 0;
      if (dot == std::string_view::npos) break;
      v.remove_prefix(dot + 1);
    }
    return std::array<int64_t, 3>{out[0], out[1], out[2]};
  };
  auto pa = parts(a), pb = parts(b);
  for (int i = 0; i < 3; ++i) {
    if (pa[i] != pb[i]) return pa[i] > pb[i];
  }
  return false;
}

}  // namespace velmora::agent
