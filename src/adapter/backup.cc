// The backup run on an open repository: policy upkeep, the snapshot source
// of a folder, and one snapshot per folder through the engine's backup of a
// source.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <thread>

#include "adapter/backup_progress.h"
#include "adapter/default_policy.h"
#include "adapter/repo.h"
#include "tavro/backup/backup_source.h"
#include "tavro/manifest/manager.h"
#include "tavro/policy/store.h"
#include "tavro/snapshot/snapshots.h"

namespace velmora::adapter {

namespace engine = tavro::repo;

namespace {

constexpr char kPolicyPurpose[] = "velmora:policy";
constexpr char kBackupPurpose[] = "velmora:backup";
constexpr char kDescription[] = "Velmora Yedekleme";
// Shown while another operation on the repository, usually maintenance,
// holds it.
constexpr char kWaiting[] = "bakım sürüyor";

// The processor count, at least 2 and at most 8.
int ParallelUploads() {
  return std::clamp(static_cast<int>(std::thread::hardware_concurrency()), 2, 8);
}

// A folder must still be one: a vanished folder, a file in its place or a
// symbolic link loop fail the folder instead of storing something else
// under its source.
Error CheckFolder(const std::string& folder) {
  struct stat st;
  if (::stat(folder.c_str(), &st) != 0) {
    return Error::New(std::string("klasöre erişilemiyor: ") + std::strerror(errno));
  }
  if (!S_ISDIR(st.st_mode)) return Error::New("klasöre erişilemiyor: bir klasör değil");
  return Error();
}

store::FolderResult ResultOf(const tavro::backup::SourceOutcome& out) {
  const tavro::snapshot::Manifest& m = out.manifest;
  store::FolderResult r;
  r.id = m.id;
  if (m.root_entry && m.root_entry->summary) {
    r.files = m.root_entry->summary->total_file_count;
    r.bytes = m.root_entry->summary->total_file_size;
  } else {
    r.files = m.stats.total_file_count;
    r.bytes = m.stats.total_file_size;
  }
  r.errors = m.stats.error_count + m.stats.ignored_error_count;
  r.unchanged = out.unchanged;
  return r;
}

}  // namespace

tavro::snapshot::SourceInfo Repo::Source(const std::string& folder) const {
  std::string path = std::filesystem::path(folder).lexically_normal().string();
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return {target_.hostname, target_.username, path};
}

Error Repo::EnsurePolicy(const Context& ctx) {
  ASSIGN_OR_RETURN(auto op, BeginOperation(ctx));
  const Context& c = op->ctx();
  const tavro::snapshot::SourceInfo global;
  tavro::policy::Policy policy;
  {
    ASSIGN_OR_RETURN(auto session, tavro::snapshot::Session::ForReading(c, *engine_));
    // A repository without a global policy was not made by this product and
    // keeps the engine's rules; no policy is forced on it.
    ASSIGN_OR_RETURN(policy, tavro::policy::GetDefinedPolicy(c, session->manifests(), global));
  }
  std::vector<std::string>& rules = policy.files.ignore;
  std::vector<std::string> missing;
  for (const std::string& rule : DefaultIgnoreRules()) {
    if (std::find(rules.begin(), rules.end(), rule) == rules.end()) missing.push_back(rule);
  }
  if (missing.empty()) return Error();
  rules.insert(rules.end(), missing.begin(), missing.end());
  engine::WriteSessionOptions options;
  options.purpose = kPolicyPurpose;
  return engine::WriteSession(c, *engine_, options, [&](const Context& cc, engine::Writer& w) {
    auto manifests = tavro::manifest::Manager::ForWriter(w);
    return tavro::policy::SetPolicy(cc, *manifests, global, policy);
  });
}

Error Repo::Backup(const Context& ctx, const std::vector<std::string>& folders,
                   agent::Progress& progress, std::vector<store::FolderResult>* results) {
  results->clear();
  ASSIGN_OR_RETURN(auto op, BeginOperation(ctx, [&progress] { progress.SetCurrent(kWaiting); }));
  progress.SetCurrent("");
  const Context& c = op->ctx();
  RETURN_IF_ERROR(engine_->Refresh(c));
  BackupProgress receiver(progress);
  tavro::backup::SourceOptions so;
  so.progress = &receiver;
  so.parallel_uploads = ParallelUploads();
  so.description = kDescription;
  so.skip_unchanged = true;
  engine::WriteSessionOptions options;
  options.purpose = kBackupPurpose;
  options.on_upload = [&progress](int64_t n) {
    progress.uploaded.fetch_add(n, std::memory_order_relaxed);
  };
  return engine::WriteSession(c, *engine_, options, [&](const Context& cc, engine::Writer& w) {
    ASSIGN_OR_RETURN(auto session, tavro::snapshot::Session::ForWriter(cc, w));
    for (const std::string& folder : folders) {
      store::FolderResult r;
      Error err = CheckFolder(folder);
      if (err.ok()) {
        const tavro::snapshot::SourceInfo source = Source(folder);
        auto out = tavro::backup::BackupSource(cc, *session, source.path, source, so);
        if (out.failed()) {
          err = out.error();
        } else {
          // Stored now: a later folder's failure or a cancellation must not
          // take this folder's snapshot with it.
          if (!out->unchanged) err = w.Flush(cc);
          if (err.ok()) err = out->retention;
          if (err.ok()) r = ResultOf(*out);
        }
      }
      if (err.failed()) {
        r = store::FolderResult{};
        r.error = err.text();
      }
      r.path = folder;
      results->push_back(std::move(r));
      RETURN_IF_ERROR(cc.Err());
    }
    return Error();
  });
}

}  // namespace velmora::adapter
