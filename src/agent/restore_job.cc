// Snapshot listing and browsing for the restore screen, and the restore
// job.
#include "adapter/restore.h"
#include "adapter/snapshots.h"
#include "agent/agent.h"
#include "common/strings.h"

namespace velmora::agent {

namespace {

// Listing, browsing and restoring need the adapter's concrete Repo; any other OpenRepo gives an
// error instead.
Result<adapter::Repo*> AdapterRepo(const std::shared_ptr<OpenRepo>& open) {
  auto* repo = dynamic_cast<adapter::Repo*>(open.get());
  if (repo == nullptr) return Error::New("depo bu işlem için açılamadı");
  return repo;
}

RestoreCounters CountersOf(const adapter::RestoreStats& s) {
  return RestoreCounters{s.files, s.bytes, s.total, s.skipped, s.errors, s.target};
}

// "%d dosya geri yüklenemedi" and the first few reasons.
std::string FailedEntriesText(const adapter::RestoreStats& s) {
  std::string text = StrCat(s.errors, " dosya geri yüklenemedi");
  constexpr size_t kShown = 3;
  for (size_t i = 0; i < s.error_texts.size() && i < kShown; ++i) {
    text += (i == 0 ? ": " : "; ") + s.error_texts[i];
  }
  return text;
}

}  // namespace

// Snapshots runs Preflight first, while Browse below opens the repository without it.
Result<std::vector<adapter::Snap>> Agent::Snapshots(const Context& ctx, int64_t service_id) {
  RETURN_IF_ERROR(Preflight(ctx, service_id));
  ASSIGN_OR_RETURN(std::shared_ptr<OpenRepo> open, Repo(ctx, service_id));
  ASSIGN_OR_RETURN(adapter::Repo * repo, AdapterRepo(open));
  return adapter::Snapshots(ctx, *repo);
}

Result<std::vector<adapter::Item>> Agent::Browse(const Context& ctx, int64_t service_id,
                                                 const std::string& snapshot_id,
                                                 const std::string& path) {
  ASSIGN_OR_RETURN(std::shared_ptr<OpenRepo> open, Repo(ctx, service_id));
  ASSIGN_OR_RETURN(adapter::Repo * repo, AdapterRepo(open));
  std::vector<adapter::Item> items;
  RETURN_IF_ERROR(adapter::List(ctx, *repo, snapshot_id, path, &items));
  return items;
}

// A StartJob failure is returned to the caller. The job itself runs in Spawn, with the arguments
// captured by value.
Error Agent::StartRestore(int64_t service_id, const std::string& snapshot_id,
                          const std::string& path, const std::string& target, bool overwrite) {
  ASSIGN_OR_RETURN(Started started, StartJob("restore", service_id, true));
  Changed();
  Spawn([this, started, snapshot_id, path, target, overwrite] {
    RunRestore(started, snapshot_id, path, target, overwrite);
  });
  return Error();
}

// Each step runs only if the earlier steps succeeded, so stats stays zeroed when the restore never
// started.
void Agent::RunRestore(const Started& started, const std::string& snapshot_id,
                       const std::string& path, const std::string& target, bool overwrite) {
  const std::shared_ptr<Job>& job = started.job;
  const Context& ctx = started.ctx;
  adapter::RestoreStats stats;
  Error err = Preflight(ctx, job->service_id);
  std::shared_ptr<OpenRepo> open;  // kept open until the restore ends
  if (err.ok()) {
    auto opened = Repo(ctx, job->service_id);
    if (opened.failed()) {
      err = opened.error();
    } else {
      open = *opened;
    }
  }
  if (err.ok()) {
    auto repo = AdapterRepo(open);
    if (repo.failed()) {
      err = repo.error();
    } else {
      // The progress callback replaces job->restore under mu_, so readers never see a half-written
      // set of counters.
      adapter::RestoreRequest request{snapshot_id, path, target, overwrite,
                                      [this, job](const adapter::RestoreStats& s) {
                                        std::lock_guard lock(mu_);
                                        job->restore = CountersOf(s);
                                      }};
      err = adapter::Restore(ctx, **repo, request, &stats);
    }
  }
  {
    // Final counters are written under mu_. A restore that finished but skipped failed files sets
    // the job's error text and error list.
    std::lock_guard lock(mu_);
    job->restore = CountersOf(stats);
    if (err.ok() && stats.errors > 0) {
      job->error = FailedEntriesText(stats);
      job->errors = stats.errors;
      job->err_list = stats.error_texts;
    }
  }
  log_->Log(StrCat("geri yükleme: hizmet #", job->service_id, " ", snapshot_id, "/", path, " → ",
                   stats.target, ": ", stats.files, " dosya, ", stats.errors,
                   " hata, err=", err.failed() ? err.text() : "<nil>"));
  // Access-type failures drop the cached repository, so the next job opens it again with fresh
  // keys.
  if (err.failed()) DropRepoOnAuthError(job->service_id, err);
  FinishJob(job, err);
}

}  // namespace velmora::agent
