// The agent: the hub of the background process. It owns the settings store,
// the open repositories and the one current job; the control API, the tray
// and the background loops call its operations.
//
// Locks: `mu_` guards the job record, `repos_` and the sign-in challenge.
// The store has its own lock; State() takes it (through Get) before `mu_`
// and never holds both.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "adapter/snap.h"
#include "agent/cached.h"
#include "agent/job.h"
#include "agent/open_repo.h"
#include "common/context.h"
#include "common/log.h"
#include "common/result.h"
#include "common/task_group.h"
#include "panel/client.h"
#include "store/store.h"

namespace velmora::agent {

// The outcome of setting up a service, for the UI.
struct SetupResult {
  // A repository, or the phone application's key file, is already there.
  bool repo_exists = false;
  // Set-up finished with the password escrowed at the panel.
  bool managed = false;
};

// Another job is running; only one runs at a time.
inline constexpr ErrorKind kJobBusy{"Şu anda başka bir işlem sürüyor; bitmesini bekleyin."};
// The panel refused this device's session; the user must sign in again.
inline constexpr ErrorKind kDeviceRevoked{
    "Bu cihazın erişimi kapatılmış ya da oturum süresi dolmuş. Lütfen yeniden giriş yapın."};
// The session token could not be read (a locked keyring reads as empty);
// the panel's refusal of a request sent without it is no revocation.
inline constexpr ErrorKind kTokenUnreadable{
    "Oturum bilgisi anahtar zincirinden okunamadı. Anahtar zinciri kilitliyse kilidini açıp "
    "yeniden deneyin; değilse yeniden giriş yapın."};
// New repository passwords have at least this many characters.
inline constexpr size_t kMinPasswordChars = 10;
inline constexpr ErrorKind kPasswordTooShort{"Şifreleme parolası en az 10 karakter olmalı."};
// No second-factor challenge is pending (none asked, or it expired).
inline constexpr ErrorKind kChallengeExpired{"Doğrulama süresi doldu, lütfen yeniden giriş yapın."};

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

  // Runs `fn` on the agent's own tasks; the agent waits for them before it
  // is destroyed. `fn` must end once the root context has ended.
  void Spawn(std::function<void()> fn);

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

  // Cancels the job and the root context, waits (at most `job_grace`) for
  // the job to finish, then closes the open repositories.
  void Shutdown(std::chrono::milliseconds job_grace = std::chrono::seconds(10));

  // Whether a panel token is stored. Sign-in and sign-out set it; otherwise
  // the credential store is asked again after a few seconds, so a token
  // removed behind the agent's back still reads as signed out.
  bool HasToken() { return has_token_.Get(); }
  void NoteToken(bool present) { has_token_.Set(present); }

  // Sign-in and the device session (auth.cc). Panel and credential-store
  // calls are made without `mu_`.
  //
  // Signs in with the panel e-mail and password. Returns need_2fa when a
  // second-factor code must follow through Login2FA; otherwise the device is
  // signed in. Panel failures come back as the panel's own text.
  struct LoginResult {
    bool need_2fa = false;
  };
  Result<LoginResult> Login(const Context& ctx, const std::string& email,
                            const std::string& password);
  // Answers the pending challenge. A wrong code keeps it for another try; an
  // expired one is dropped and later calls fail with kChallengeExpired
  // without asking the panel.
  Error Login2FA(const Context& ctx, const std::string& code);
  // Signs out: ends the panel session if the panel answers, and forgets the
  // token, every service and its secrets and local repository state
  // regardless. Never fails.
  Error Logout(const Context& ctx);
  // Turns a rejected session (panel::kSessionInvalid) into the revoked-device
  // state and kDeviceRevoked; returns any other error unchanged. When the
  // token cannot be read now, the request went without it: kTokenUnreadable,
  // and the device stays signed in.
  Error HandleAuth(Error err);
  // A panel client for one operation, with the stored address and token.
  panel::Client PanelClient();
  // Closes the repositories, then removes every stored service's local
  // repository state and its "s3" and "parola" secrets. The service records
  // themselves stay.
  void ForgetAll();

  // Services (services.cc). Panel, storage and credential calls are made
  // without `mu_`; the user texts of failures are Turkish sentences.
  //
  // The customer's services as the panel lists them.
  Result<std::vector<panel::Service>> RemoteServices(const Context& ctx);
  // Attaches the service, then tells whether its space already holds a
  // repository; when it does and the panel escrows a password that opens
  // it, the service is ready and managed.
  Result<SetupResult> SetupService(const Context& ctx, int64_t service_id);
  // A new repository with a random password escrowed at the panel first.
  Error SetupManaged(const Context& ctx, int64_t service_id);
  // Creates (`create`) or connects to the repository with `password`,
  // keeps the password and marks the service ready; nothing is kept unless
  // the connection succeeded.
  Error SetPassword(const Context& ctx, int64_t service_id, const std::string& password,
                    bool create);
  // Detaches the service at the panel and forgets it on this device; the
  // repository in the bucket stays.
  Error RemoveService(const Context& ctx, int64_t service_id);
  // Existing absolute folders, cleaned, without repeats, sorted.
  Error SetFolders(int64_t service_id, const std::vector<std::string>& folders);
  Error SetSchedule(int64_t service_id, const std::string& mode, int64_t hour, int64_t minute,
                    int64_t weekday);
  Error SetRealtime(int64_t service_id, bool on);

  // The opening path of every job (opening.cc).
  //
  // Refuses early, with a user text, when the storage cannot be used: a
  // revoked device, no repository, refused keys even after attaching again.
  Error Preflight(const Context& ctx, int64_t service_id);
  // The service's open repository, opened (or connected) with the stored
  // password on first use. A password that no longer opens it ends in the
  // password-changed-elsewhere state.
  Result<std::shared_ptr<OpenRepo>> Repo(const Context& ctx, int64_t service_id);
  // Drops the open repository when `err` says the storage refused its keys,
  // so the next job opens it with freshly attached keys.
  void DropRepoOnAuthError(int64_t service_id, const Error& err);

  // Snapshot listing, browsing and restore (restore_job.cc).
  //
  // Every snapshot in the service's repository, of every device, newest
  // first; the storage is checked first.
  Result<std::vector<adapter::Snap>> Snapshots(const Context& ctx, int64_t service_id);
  // The entries of a folder of a snapshot (no storage check).
  Result<std::vector<adapter::Item>> Browse(const Context& ctx, int64_t service_id,
                                            const std::string& snapshot_id,
                                            const std::string& path);
  // Starts a restore job and returns; the job runs under its own context,
  // so /cancel and quitting stop it. An empty `target` restores to where
  // this device backed the selection up from.
  Error StartRestore(int64_t service_id, const std::string& snapshot_id, const std::string& path,
                     const std::string& target, bool overwrite);

  // Backup jobs (backup_job.cc).
  //
  // Starts a backup of the service's folders, or of `folders` when not
  // empty (real-time protection passes the changed ones); `trigger` is
  // "manual", "schedule" or "realtime". The job runs on; maintenance
  // follows a run that stored something.
  Error StartBackup(int64_t service_id, const std::vector<std::string>& folders,
                    const std::string& trigger);
  // How often a running backup checks that the storage still accepts this
  // device's keys.
  void SetAccessWatchPeriod(std::chrono::milliseconds period);
  // Whether maintenance after a backup is running now.
  bool MaintenanceRunning();
  // Repository passwords (password.cc).
  //
  // Changes the repository password, re-sealing the phone application's
  // key file and escrowing the new password at the panel when `escrow`;
  // every failure before the repository changed leaves the panel, the key
  // file and the repository as they were.
  Error ChangePassword(const Context& ctx, int64_t service_id, const std::string& new_password,
                       bool escrow);
  // The text the user saves to reach the backups from a new computer.
  Result<std::string> RecoveryKit(int64_t service_id);
  // A process ended between re-sealing the phone key file and changing the
  // repository leaves the file under a password the repository never took:
  // put the previous file back while the stored password still opens it.
  void RecoverPhoneKeys(const Context& ctx);

  // Open repositories.
  void PutRepo(int64_t service_id, std::shared_ptr<OpenRepo> repo);
  void CloseRepos();
  // Pushes the stored upload limit into one repository.
  void ApplyLimit(OpenRepo& repo);

 private:
  Result<store::Service> Attach(const Context& ctx, int64_t service_id);
  Error SetManaged(int64_t service_id);
  // Removes the service's open repository from the map; null when none.
  std::shared_ptr<OpenRepo> TakeRepo(int64_t service_id);
  void DropRepo(int64_t service_id);
  bool TryManaged(const Context& ctx, int64_t service_id);
  Error PasswordChangedElsewhere(int64_t service_id);
  Error FinishLogin(const panel::LoginResult& reply);
  void ReattachAll();
  void RunRestore(const Started& started, const std::string& snapshot_id, const std::string& path,
                  const std::string& target, bool overwrite);
  void RunBackup(const std::shared_ptr<Job>& job, const Context& ctx, const std::string& trigger,
                 const std::vector<std::string>& folders);
  void RunMaintenance(int64_t service_id, const std::shared_ptr<OpenRepo>& repo);
  // Checks the storage every access-watch period while a job runs; on a
  // refusal sets the job's error and cancels it. Returns the stop function.
  std::function<void()> WatchAccess(const Context& ctx, int64_t service_id,
                                    const std::shared_ptr<Job>& job);

  const std::string version_;
  store::Store* const st_;
  const store::EnginePaths paths_;
  const std::shared_ptr<Logger> log_;

  std::mutex mu_;
  std::condition_variable job_finished_;
  std::shared_ptr<Job> job_;
  std::map<int64_t, std::shared_ptr<OpenRepo>> repos_;
  std::string challenge_;
  // Ends the maintenance that follows a backup; null when none runs.
  Context::CancelFunc maintenance_cancel_;
  std::chrono::milliseconds access_watch_period_{std::chrono::seconds(60)};
  std::string email_;

  std::mutex on_change_mu_;
  std::function<void()> on_change_;

  Cached<bool> has_token_;
  Cached<bool> on_battery_;

  Context ctx_;
  Context::CancelFunc stop_;

  // Last, so that its tasks end before anything they use is destroyed.
  TaskGroup tasks_;
};

// The user text for an error, chosen by its identity: cancelled, storage
// quota exceeded, storage access denied, or the server unreachable (unknown
// host, connection refused, time-out; the error's text follows in
// parentheses). Any other error keeps its own text.
std::string Friendly(const Error& err);

// Whether an error is the storage refusing this device (revoked or wrong
// keys, suspended service), anywhere in its chain.
bool Denied(const Error& err);

// Hands the memory an engine job left cached (the process-wide block cache,
// the allocator's free memory) back to the system, so that an idle agent
// returns to its idle footprint.
void ReleaseEngineMemory();

// This computer's host name, or "Bilgisayar" when it has none.
std::string DefaultDeviceName();

// The device's name as a snapshot host name: lower case, runs of other
// characters than a-z, 0-9 and "-" as one "-", trimmed; "bilgisayar" when
// nothing is left.
std::string DeviceSlug(const std::string& device_name);

// 24 random characters from an unambiguous alphabet in six groups of four
// joined by "-".
Result<std::string> RandomPassword();

// Whether version `a` is newer than `b` (dotted numbers, optional "v").
bool Newer(const std::string& a, const std::string& b);

}  // namespace velmora::agent
