/*
 * Works out where a snapshot selection is restored to, then runs the engine's folder restore and
 * turns its counters into RestoreStats. Restore opens the entry through OpenEntry, treats the
 * snapshot as this device's only when host and user match exactly, gets the target from
 * RestoreTarget, and creates the target's parent before restoring. The engine calls back from
 * parallel tasks, and a mutex-guarded Reporter merges those calls into the caller's stats: it
 * throttles progress callbacks and caps the number of error texts it keeps.
 */
#include "adapter/restore.h"

#include <chrono>
#include <filesystem>
#include <mutex>
#include <system_error>

#include "adapter/snapshots.h"
#include "common/strings.h"
#include "platform/file_names.h"
#include "tavro/restore/folder_restore.h"
#include "tavro/restore/names.h"

namespace velmora::adapter {

namespace fs = std::filesystem;

namespace {

// Passed as options.parallel.
constexpr int kRestoreTasks = 4;
// 100 ms between callbacks is at most ten a second.
constexpr auto kProgressInterval = std::chrono::milliseconds(100);

// The last name of a backed-up folder as its device spelled it ("/" or
// "\" between names), when it names one plain folder here: not a drive
// ("C:"), not "." or "..", nothing this system refuses as a name.
std::optional<std::string> PlainLastName(const std::string& source_path) {
  // Trailing separators are skipped: for "C:\Users\x\Docs\" end points at the last 's' and the
  // name is "Docs"; a path made only of separators, such as "/", has no name.
  size_t end = source_path.find_last_not_of("/\\");
  if (end == std::string::npos) return std::nullopt;
  size_t start = source_path.find_last_of("/\\", end);
  std::string name = source_path.substr(start == std::string::npos ? 0 : start + 1,
                                        end + 1 - (start == std::string::npos ? 0 : start + 1));
  // The name is never empty here, since end points at a non-separator; a trailing ':' marks a
  // drive such as "D:".
  if (name.back() == ':') return std::nullopt;
  if (tavro::restore::CheckEntryName(name, platform::LocalFileNameRules()).failed()) {
    return std::nullopt;
  }
  return name;
}

// Leaves error_texts empty; Keep puts the collected texts back afterwards.
RestoreStats StatsOf(const tavro::restore::Stats& s, const std::string& target) {
  RestoreStats r;
  r.files = s.restored_file_count;
  r.bytes = s.restored_total_file_size;
  r.total = s.enqueued_total_file_size;
  r.skipped = s.skipped_count;
  r.errors = s.ignored_error_count;
  r.target = target;
  return r;
}

// Keeps the latest counters and passes them on at most ten times a second:
// the engine reports after every block written.
class Reporter {
 public:
  // Keeps a reference to request, which must outlive the Reporter; in Restore both last for the
  // whole call.
  Reporter(const RestoreRequest& request, RestoreStats* stats) : request_(request), out_(stats) {}

  // The counters are kept on every call, but forwarded only when 100 ms have passed; last_ starts
  // at the clock's epoch, so the first call always forwards. The callback runs under the lock, so
  // no two calls ever overlap.
  void Progress(const tavro::restore::Stats& s) {
    std::lock_guard lock(mu_);
    Keep(s);
    auto now = std::chrono::steady_clock::now();
    if (!request_.progress || now - last_ < kProgressInterval) return;
    last_ = now;
    request_.progress(*out_);
  }
  void Failed(std::string_view path, const Error& err) {
    std::lock_guard lock(mu_);
    // Only the first 10 texts are kept; later failures are still counted in errors through the
    // engine's stats.
    if (out_->error_texts.size() >= kMaxRestoreErrorTexts) return;
    // An empty path means the target itself failed.
    std::string where = path.empty() ? out_->target : (fs::path(out_->target) / path).string();
    out_->error_texts.push_back(where + ": " + err.text());
  }
  // Stores the final counters without calling progress, so the caller reads them from *stats.
  void Final(const tavro::restore::Stats& s) {
    std::lock_guard lock(mu_);
    Keep(s);
  }

 private:
  void Keep(const tavro::restore::Stats& s) {
    // StatsOf builds a fresh struct, so the collected texts are moved aside and then put back.
    std::vector<std::string> texts = std::move(out_->error_texts);
    *out_ = StatsOf(s, out_->target);
    out_->error_texts = std::move(texts);
  }

  const RestoreRequest& request_;
  RestoreStats* const out_;
  std::mutex mu_;
  std::chrono::steady_clock::time_point last_{};
};

}  // namespace

Result<std::string> RestoreTarget(const RestoreRequest& request, const std::string& source_path,
                                  bool this_device, const std::string& entry_name) {
  // The path is checked first, so "a/.." fails with the invalid-path error even when a target
  // folder is given.
  ASSIGN_OR_RETURN(std::vector<std::string> names, SnapshotPathNames(request.path));
  if (!request.target_folder.empty()) {
    fs::path folder(request.target_folder);
    if (!folder.is_absolute()) {
      return Error::New("Hedef klasör tam bir yol olmalı: " + request.target_folder);
    }
    // For example, a source of "/" or "C:\" has no plain last name, so the snapshot ID is used as
    // the folder name instead.
    if (names.empty()) {
      // The whole snapshot lands in a folder of its own, never in the
      // chosen folder itself or above it.
      return (folder / PlainLastName(source_path).value_or(request.snapshot_id)).string();
    }
    // The entry name is joined under the chosen folder, so it must be a valid single name on this
    // system.
    if (tavro::restore::CheckEntryName(entry_name, platform::LocalFileNameRules()).failed()) {
      return Error::New("geçersiz yol");
    }
    return (folder / entry_name).string();
  }
  if (!this_device) {
    return Error::New(
        "Bu sürüm başka bir cihazdan alınmış; geri yüklemek için bir hedef klasör seçin.");
  }
  // A source spelled by another system, such as "C:\Users\x" on a POSIX system, is not absolute
  // here and is refused.
  fs::path place(source_path);
  if (!place.is_absolute()) {
    return Error::New("Sürümün alındığı klasör bu cihazda geçerli bir yol değil: " + source_path);
  }
  // The names are joined with this system's separator: "sub\deeper\c.bin" becomes
  // source/sub/deeper/c.bin.
  for (const std::string& n : names) place /= n;
  return place.string();
}

Error Restore(const Context& ctx, Repo& repo, const RestoreRequest& request, RestoreStats* stats) {
  *stats = RestoreStats();
  ASSIGN_OR_RETURN(FoundEntry opened, OpenEntry(ctx, repo, request.snapshot_id, request.path));
  const tavro::restore::SnapshotEntry& found = opened.found;
  const auto& source = found.manifest.source;
  const bool this_device =
      source.host == repo.target().hostname && source.user_name == repo.target().username;
  ASSIGN_OR_RETURN(stats->target,
                   RestoreTarget(request, source.path, this_device, found.entry->name()));

  std::error_code ec;
  const fs::path parent = fs::path(stats->target).parent_path();
  // Only the parent is created; the target itself is made by the restore.
  fs::create_directories(parent, ec);
  if (ec) {
    return Error::New(StrCat("hedef klasör oluşturulamadı: ", parent.string(), ": ", ec.message()));
  }

  Reporter reporter(request, stats);
  tavro::restore::FolderRestoreOptions options;
  options.target_path = stats->target;
  options.overwrite = request.overwrite;
  // Without overwrite, files of the same size and time are skipped and counted in skipped.
  options.incremental = !request.overwrite;
  // Failures of single entries go to on_ignored_error and the counters, instead of ending the
  // restore.
  options.ignore_errors = true;
  options.sparse_files = false;
  options.parallel = kRestoreTasks;
  // Both lambdas hold reporter by reference, which stays valid because RestoreToFolder returns
  // before reporter goes out of scope.
  options.progress = [&reporter](const tavro::restore::Stats& s) { reporter.Progress(s); };
  options.on_ignored_error = [&reporter](std::string_view path, const Error& err) {
    reporter.Failed(path, err);
  };
  auto done = tavro::restore::RestoreToFolder(ctx, found.entry, options);
  // On failure, *stats still holds the counters that the last Progress call kept.
  if (done.failed()) return done.error().Wrap("geri yükleme");
  reporter.Final(*done);
  return Error();
}

}  // namespace velmora::adapter
