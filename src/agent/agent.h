// The agent: the hub of the background process. It owns the settings store,
// the open repositories and the one current job; the control API, the tray
// and the background loops call its operations.
//
// Locks: `mu_` guards the job record, `repos_` and the sign-in challenge.
// The store has its own lock; State() takes it (through Get) before `mu_`
// and never holds both.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "agent/cached.h"
#include "agent/job.h"
#include "agent/open_repo.h"
#include "common/context.h"
#include "common/log.h"
#include "common/result.h"
#include "store/store.h"

namespace velmora::agent {

inline constexpr const char* kJobBusy = "Şu anda başka bir işlem sürüyor; bitmesini bekleyin.";

class Agent {
 public:
  Agent(store::Store* st, std::string version, std::shared_ptr<Logger> log);
  ~Agent();
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  const std::string& version() const { return version_; }
  store::Store& st() { return *st_; }
  Logger& log() { return *log_; }
  const store::EnginePaths& paths() const { return paths_; }
  // The root context: every job and background loop runs under it.
  const Context& ctx() const { return ctx_; }

  // Called (on a task of its own) after every change visible in State.
  void SetOnChange(std::function<void()> fn);
  void Changed();

  // The snapshot the UI and the tray read, as the JSON of `/state`.
  std::string StateJson();

  // A copy of the current or last job, with live counters; null when none.
  std::shared_ptr<Job> CurrentJob();
  // Asks the running job to stop; does nothing when none runs.
  void CancelJob();

  // Registers a new running job; fails with kJobBusy while another runs.
  // The caller sets the trigger and progress, then runs the work on a task.
  struct Started {
    std::shared_ptr<Job> job;
    Context ctx;
  };
  Result<Started> StartJob(const std::string& kind, int64_t service_id, bool manual);
  // Completes `job` with `err` (success when ok).
  void FinishJob(const std::shared_ptr<Job>& job, Error err);

  // Device-wide settings: pause switches, upload limit (Mbit/s), language.
  Error SetSettings(bool pause_on_battery, bool pause_on_metered, int64_t upload_limit_mbps,
                    const std::string& lang);

  // Cancels the job and the root context, waits briefly for job tasks to
  // notice, then closes the open repositories.
  void Shutdown();

  // Whether a panel token is stored. Sign-in and sign-out set it; otherwise
  // the credential store is asked again after a few seconds, so a token
  // removed behind the agent's back still reads as signed out.
  bool HasToken() { return has_token_.Get(); }
  void NoteToken(bool present) { has_token_.Set(present); }

  // Open repositories.
  void PutRepo(int64_t service_id, std::shared_ptr<OpenRepo> repo);
  void CloseRepos();
  // Pushes the stored upload limit into one repository.
  void ApplyLimit(OpenRepo& repo);

 private:
  bool TryManaged(const Context& ctx, int64_t service_id);
  Error PasswordChangedElsewhere(int64_t service_id);

  const std::string version_;
  store::Store* const st_;
  const store::EnginePaths paths_;
  const std::shared_ptr<Logger> log_;

  std::mutex mu_;
  std::shared_ptr<Job> job_;
  std::map<int64_t, std::shared_ptr<OpenRepo>> repos_;
  std::string challenge_;
  std::string email_;

  std::mutex on_change_mu_;
  std::function<void()> on_change_;

  Cached<bool> has_token_;
  Cached<bool> on_battery_;

  Context ctx_;
  Context::CancelFunc stop_;
};

// The user text for an error.
std::string Friendly(const Error& err);

// Whether version `a` is newer than `b` (dotted numbers, optional "v").
bool Newer(const std::string& a, const std::string& b);

}  // namespace velmora::agent
