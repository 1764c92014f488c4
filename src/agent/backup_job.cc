// Backup jobs: starting one, running it through the opening path with the
// storage-access watch, recording the outcome in the job and the stored
// service, and the maintenance that follows a run that stored something.
#include <algorithm>
#include <future>

#include "adapter/repo.h"
#include "agent/agent.h"
#include "agent/target.h"
#include "common/strings.h"

namespace velmora::agent {

namespace {

constexpr auto kAccessCheckLimit = std::chrono::seconds(30);
constexpr char kAccessLost[] =
    "Depoya erişim kapatıldı (cihaz iptal edildi ya da hizmet askıya alındı).";

struct Outcome {
  std::string status = "ok";
  std::string message;
};

// Visits the folder results in order: a failed folder makes the run
// partial with its text (a later one replaces it); unreadable files do so
// only while nothing worse was seen. A run in which no folder has a
// snapshot stored nothing at all and is an error.
Outcome OutcomeOf(const std::vector<store::FolderResult>& results) {
  Outcome o;
  bool any_snapshot = false;
  for (const store::FolderResult& r : results) {
    any_snapshot = any_snapshot || !r.id.empty();
    if (!r.error.empty()) {
      o.status = "partial";
      o.message = r.path + ": " + r.error;
    } else if (r.errors > 0 && o.status == "ok") {
      o.status = "partial";
      o.message = StrCat(r.errors, " dosya okunamadı (kullanımda ya da izin yok)");
    }
  }
  if (!any_snapshot) o.status = "error";
  return o;
}

// For each configured folder in order, the newest known result for it: from
// this run, else from the stored ones. Folders no longer configured drop out.
std::vector<store::FolderResult> MergeResults(const std::vector<std::string>& folders,
                                              const std::vector<store::FolderResult>& fresh,
                                              const std::vector<store::FolderResult>& stored) {
  auto find = [](const std::vector<store::FolderResult>& list, const std::string& path) {
    auto it = std::find_if(list.rbegin(), list.rend(),
                           [&](const store::FolderResult& r) { return r.path == path; });
    return it == list.rend() ? nullptr : &*it;
  };
  std::vector<store::FolderResult> out;
  for (const std::string& folder : folders) {
    const store::FolderResult* r = find(fresh, folder);
    if (!r) r = find(stored, folder);
    if (r) out.push_back(*r);
  }
  return out;
}

}  // namespace

void Agent::SetAccessWatchPeriod(std::chrono::milliseconds period) {
  std::lock_guard lock(mu_);
  access_watch_period_ = period;
}

bool Agent::MaintenanceRunning() {
  std::lock_guard lock(mu_);
  return maintenance_cancel_ != nullptr;
}

Error Agent::StartBackup(int64_t service_id, const std::vector<std::string>& folders,
                         const std::string& trigger) {
  const auto services = st_->Get().services;
  auto it = services.find(service_id);
  if (it == services.end() || !it->second.ready) {
    return Error::New("Bu hizmetin kurulumu tamamlanmamış.");
  }
  if (it->second.folders.empty()) return Error::New("Önce yedeklenecek klasörleri seçin.");
  ASSIGN_OR_RETURN(Started started, StartJob("backup", service_id, trigger == "manual"));
  {
    std::lock_guard lock(mu_);
    started.job->trigger = trigger;
    started.job->prog = std::make_shared<Progress>();
  }
  Error saved = st_->Update([&](store::Config& c) {
    if (auto s = c.services.find(service_id); s != c.services.end()) {
      s->second.last_attempt = Time::Now();
    }
  });
  if (saved.failed()) log_->Log("ayarlar kaydedilemedi: " + saved.text());
  Changed();
  std::vector<std::string> list = folders.empty() ? it->second.folders : folders;
  Spawn([this, started, trigger, list] { RunBackup(started.job, started.ctx, trigger, list); });
  return Error();
}

void Agent::RunBackup(const std::shared_ptr<Job>& job, const Context& ctx,
                      const std::string& trigger, const std::vector<std::string>& folders) {
  const int64_t id = job->service_id;
  log_->Log(
      StrCat("yedek başladı (", trigger, "): hizmet #", id, " (", folders.size(), " klasör)"));
  std::vector<store::FolderResult> results;
  std::shared_ptr<OpenRepo> repo;
  Error err = Preflight(ctx, id);
  if (err.ok()) {
    auto opened = Repo(ctx, id);
    if (opened.ok()) {
      repo = *opened;
    } else {
      err = opened.error();
    }
  }
  if (err.ok()) {
    ApplyLimit(*repo);
    auto stop_watch = WatchAccess(ctx, id, job);
    err = repo->Backup(ctx, folders, *job->prog, &results);
    stop_watch();
  }

  Outcome o = OutcomeOf(results);
  std::string access_lost;
  {
    std::lock_guard lock(mu_);
    access_lost = job->error;
  }
  if (err.failed()) {
    if (!access_lost.empty()) {
      // Not the user's stop: the storage refused this device mid-run.
      o = {"error", access_lost};
      DropRepo(id);
    } else {
      o.message = Friendly(err);
      o.status = (err.Is(kCanceled) || ctx.Err().Is(kCanceled)) ? "cancelled" : "error";
      DropRepoOnAuthError(id, err);
    }
  } else if (o.status == "error") {
    // Every folder failed: the job fails with the last folder's text.
    err = Error::New(o.message);
  }
  {
    std::lock_guard lock(mu_);
    job->results = results;
  }
  const bool stored = o.status == "ok" || o.status == "partial";
  const Time now = Time::Now();
  Error saved = st_->Update([&](store::Config& c) {
    auto s = c.services.find(id);
    if (s == c.services.end()) return;
    store::Service& svc = s->second;
    svc.last_status = o.status;
    svc.last_error = o.message;
    svc.last_results = MergeResults(svc.folders, results, svc.last_results);
    if (stored) (trigger == "realtime" ? svc.last_realtime : svc.last_run) = now;
  });
  if (saved.failed()) log_->Log("ayarlar kaydedilemedi: " + saved.text());
  log_->Log(StrCat("yedek bitti (", trigger, "): hizmet #", id, " durum=", o.status,
                   " yüklenen=", job->prog->uploaded.load(), " ", o.message));
  FinishJob(job, err);
  if (err.failed() || !stored) return;
  RunMaintenance(id, repo);
}

void Agent::RunMaintenance(int64_t service_id, const std::shared_ptr<OpenRepo>& repo) {
  // Its own context: /cancel, quit and closing the repository end it.
  auto [ctx, cancel] = ctx_.WithCancel();
  {
    std::lock_guard lock(mu_);
    maintenance_cancel_ = cancel;
  }
  Error err = repo->Maintenance(ctx);
  if (err.failed()) log_->Log(StrCat("bakım: hizmet #", service_id, ": ", err.text()));
  {
    std::lock_guard lock(mu_);
    maintenance_cancel_ = nullptr;
  }
  cancel();
  ReleaseEngineMemory();
  Changed();
}

std::function<void()> Agent::WatchAccess(const Context& ctx, int64_t service_id,
                                         const std::shared_ptr<Job>& job) {
  auto [watch, stop] = ctx.WithCancel();
  std::chrono::milliseconds period;
  {
    std::lock_guard lock(mu_);
    period = access_watch_period_;
  }
  auto done = std::make_shared<std::promise<void>>();
  auto ended = done->get_future().share();
  Spawn([this, watch = watch, service_id, job, period, done] {
    while (watch.SleepFor(period).ok()) {
      const auto services = st_->Get().services;
      auto it = services.find(service_id);
      if (it == services.end()) break;
      auto [limited, stop_check] = watch.WithTimeout(kAccessCheckLimit);
      Result<bool> exists = adapter::Exists(limited, TargetOf(it->second));
      stop_check();
      if (exists.ok() || !Denied(exists.error())) continue;
      if (watch.Done()) break;
      log_->Log(StrCat("hizmet #", service_id,
                       ": yedek sırasında depo erişimi kapandı, iş durduruluyor"));
      std::function<void()> cancel;
      {
        std::lock_guard lock(mu_);
        job->error = kAccessLost;
        cancel = job->cancel;
      }
      if (cancel) cancel();
      break;
    }
    done->set_value();
  });
  // Stopping waits for the task, so a late verdict never lands on the job
  // after its outcome was read.
  return [stop = stop, ended] {
    stop();
    ended.wait();
  };
}

}  // namespace velmora::agent
