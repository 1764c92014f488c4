/*
 * Restores a snapshot entry tree into an Output by turning each entry into a job on a shared Queue
 * that several tasks run. Run pushes the root job. Copying a directory begins it on the output,
 * checks the names of its listed children and queues one job per valid child, directories at the
 * front and files and links at the back. Each entry carries a Completion: a directory's children
 * share one that counts them down, and the last to finish calls FinishDirectory, whose Settle runs
 * the parent's completion, so finishing climbs toward the root. Counters live in AtomicStats,
 * updated from every task and copied out for progress reports and the result.
 */
#include "tavro/restore/restore.h"

#include <atomic>
#include <thread>
#include <utility>
#include <vector>

#include "common/strings.h"
#include "tavro/restore/names.h"
#include "tavro/restore/queue.h"

namespace tavro::restore {

namespace {

using velmora::Quote;
using velmora::StrCat;

// Counters written at the same time by queue tasks; each field is its own atomic, so increments
// from different tasks never lose counts.
struct AtomicStats {
  std::atomic<int64_t> restored_total_file_size{0}, enqueued_total_file_size{0},
      skipped_total_file_size{0};
  std::atomic<int32_t> restored_file_count{0}, restored_dir_count{0}, restored_symlink_count{0},
      enqueued_file_count{0}, enqueued_dir_count{0}, enqueued_symlink_count{0}, skipped_count{0},
      ignored_error_count{0};

  // Loads each counter separately, so a copy taken while jobs run may mix values from slightly
  // different moments. The deleted counters of Stats are not tracked here and keep their zero
  // defaults.
  Stats Copy() const {
    Stats s;
    s.restored_total_file_size = restored_total_file_size;
    s.enqueued_total_file_size = enqueued_total_file_size;
    s.skipped_total_file_size = skipped_total_file_size;
    s.restored_file_count = restored_file_count;
    s.restored_dir_count = restored_dir_count;
    s.restored_symlink_count = restored_symlink_count;
    s.enqueued_file_count = enqueued_file_count;
    s.enqueued_dir_count = enqueued_dir_count;
    s.enqueued_symlink_count = enqueued_symlink_count;
    s.skipped_count = skipped_count;
    s.ignored_error_count = ignored_error_count;
    return s;
  }
};

// Runs when an entry and everything below it are done; a directory's
// completion finishes the directory and then runs its parent's. Shared, so
// that the queued children of a directory hold one completion between them
// instead of each copying the chain up to the root.
using Completion = std::shared_ptr<const std::function<Error()>>;

Completion MakeCompletion(std::function<Error()> fn) {
  return std::make_shared<const std::function<Error()>>(std::move(fn));
}

// Paths are relative to the output, with the root at "": a child of the root is just its name
// ("a.txt"), and deeper ones are joined with a slash ("sub" and "deep" give "sub/deep").
std::string ChildPath(const std::string& parent, const std::string& name) {
  return parent.empty() ? name : parent + "/" + name;
}

class Copier {
 public:
  // The queue gets Report as its callback. Output and options are held by reference and must
  // outlive the Copier, which RestoreEntry keeps on its own stack.
  Copier(const Context& ctx, Output& output, const Options& options)
      : ctx_(ctx), output_(output), options_(options), queue_([this] { Report(); }) {}

  // The root's completion does nothing, since nothing is above it. Cancelled jobs return no error,
  // so a cancellation shows up through ctx_.Err() once the queue has drained. The output is closed
  // only when every job and the context succeeded, and a final Report sends the totals.
  Result<Stats> Run(const std::shared_ptr<const Entry>& root) {
    queue_.PushFront([this, root]() -> Error {
      RETURN_IF_ERROR_WRAP(CopyEntry(root, "", MakeCompletion([] { return Error(); })),
                           "error copying");
      return Error();
    });
    // hardware_concurrency may report 0, hence the floor of 1. An output that cannot take parallel
    // writes forces one task, whatever the option says.
    int parallel = options_.parallel > 0
                       ? options_.parallel
                       : static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    if (!output_.Parallelizable()) parallel = 1;
    RETURN_IF_ERROR_WRAP(queue_.Run(parallel), "restore error");
    RETURN_IF_ERROR_WRAP(ctx_.Err(), "restore error");
    RETURN_IF_ERROR_WRAP(output_.Close(ctx_), "error closing output");
    Report();
    return stats_.Copy();
  }

 private:
  void Report() {
    if (options_.progress_callback) options_.progress_callback(stats_.Copy());
  }
  void Log(std::string_view line) const {
    if (options_.log) options_.log(line);
  }

  // The entry's own failure: counted when errors are ignored (the entry is
  // then done), else the restore's error.
  Error Settle(const Error& err, const std::string& path, const Completion& done) {
    // When the error is returned, done is not run, so the parent directory is never finished; the
    // restore then ends with this error. An ignored or absent error runs done, which for a
    // directory's last child finishes that directory as well.
    if (err.failed()) {
      // A cancelled restore fails as a whole; its entries are not counted.
      if (!options_.ignore_errors || ctx_.Done()) return err;
      stats_.ignored_error_count++;
      Log(StrCat("ignored error ", err.text(), " on ", path));
      if (options_.on_ignored_error) options_.on_ignored_error(path, err);
    }
    return (*done)();
  }

  Error CopyEntry(const std::shared_ptr<const Entry>& entry, const std::string& path,
                  const Completion& done) {
    // Cancellation turns the job into a no-op without running done, leaving its ancestors
    // unfinished while the queue drains.
    if (ctx_.Done()) return Error();
    const EntryInfo& info = entry->info();
    if (auto* dir = dynamic_cast<const Directory*>(entry.get())) {
      return CopyDirectory(entry, *dir, path, done);
    }
    if (auto* file = dynamic_cast<const File*>(entry.get())) {
      // In incremental mode a matching file is counted as skipped, and its size goes to the
      // skipped total; it is completed without being written. Links skip the same way but add no
      // size.
      if (options_.incremental && output_.FileExists(path, *file)) {
        stats_.skipped_count++;
        stats_.skipped_total_file_size += info.size;
        Log(StrCat("skipping file ", path, " because it already exists and metadata matches"));
        return (*done)();
      }
      return Settle(CopyFile(path, *file), path, done);
    }
    if (auto* link = dynamic_cast<const Symlink*>(entry.get())) {
      if (options_.incremental && output_.SymlinkExists(path, *link)) {
        stats_.skipped_count++;
        Log(StrCat("skipping symlink ", path, " because it already exists"));
        return (*done)();
      }
      // Counted before creation, so a link that fails is still counted as restored.
      stats_.restored_symlink_count++;
      return Settle(output_.CreateSymlink(ctx_, path, *link).Wrap("create symlink"), path, done);
    }
    // Entries of no known kind: an error recorded on the entry is reported as that entry's
    // failure; otherwise the error names its type text.
    if (info.error.failed()) {
      return Settle(info.error.Wrap(StrCat("cannot restore ", Quote(path))), path, done);
    }
    return Settle(
        Error::New(StrCat("invalid FS entry type for ", Quote(path), ": ", Quote(info.type_text))),
        path, done);
  }

  Error CopyFile(const std::string& path, const File& file) {
    // Bytes count as restored while they are written; a file that fails
    // takes its share back.
    int64_t written = 0;
    Error err = output_.WriteFile(ctx_, path, file, [&](int64_t n) {
      written += n;
      stats_.restored_total_file_size += n;
      Report();
    });
    if (err.failed()) {
      // For example, a file that fails after two 1000-byte blocks takes 2000 back from the total,
      // so the restored size counts only files that completed.
      stats_.restored_total_file_size -= written;
      return err.Wrap("copy file");
    }
    stats_.restored_file_count++;
    return Error();
  }

  Error CopyDirectory(const std::shared_ptr<const Entry>& entry, const Directory& dir,
                      const std::string& path, const Completion& done) {
    // Counted before BeginDirectory, so a directory that fails to be created still counts. A
    // directory that cannot be begun or listed gets no children queued and is settled as a whole.
    stats_.restored_dir_count++;
    Error err = output_.BeginDirectory(ctx_, path, dir).Wrap("create directory");
    if (err.failed()) return Settle(err.Wrap("copy directory contents"), path, done);
    Result<std::vector<std::shared_ptr<const Entry>>> listed = dir.Entries(ctx_);
    if (listed.failed()) {
      return Settle(listed.error().Wrap("error reading directory").Wrap("copy directory contents"),
                    path, done);
    }
    std::vector<std::shared_ptr<const Entry>> children;
    // Returns an error only when errors are not ignored; with ignore_errors the refused children
    // are counted and left out.
    RETURN_IF_ERROR(ValidChildren(*listed, path, &children));
    // With nothing to wait for, the directory is finished at once.
    if (children.empty()) return FinishDirectory(dir, path, done);
    // The entry is held until its completion has run.
    auto remaining = std::make_shared<std::atomic<size_t>>(children.size());
    Completion child_done = MakeCompletion([this, entry, &dir, path, done, remaining]() -> Error {
      if (remaining->fetch_sub(1) != 1) return Error();
      return FinishDirectory(dir, path, done);
    });
    for (const auto& child : children) {
      const EntryInfo& info = child->info();
      std::string child_path = ChildPath(path, info.name);
      auto job = [this, child, child_path, child_done] {
        return CopyEntry(child, child_path, child_done);
      };
      // Only listed children count as enqueued. The root therefore appears in restored_dir_count
      // but not in enqueued_dir_count.
      if (dynamic_cast<const Directory*>(child.get()) != nullptr) {
        stats_.enqueued_dir_count++;
        queue_.PushFront(std::move(job));
        continue;
      }
      if (dynamic_cast<const Symlink*>(child.get()) != nullptr) {
        stats_.enqueued_symlink_count++;
      } else {
        stats_.enqueued_file_count++;
        stats_.enqueued_total_file_size += info.size;
      }
      queue_.PushBack(std::move(job));
    }
    return Error();
  }

  // The children whose names can be written. The others are each an error
  // of their own: counted when errors are ignored, else the first ends the
  // restore before anything of the directory is queued.
  Error ValidChildren(const std::vector<std::shared_ptr<const Entry>>& listed,
                      const std::string& path, std::vector<std::shared_ptr<const Entry>>* valid) {
    // Names are checked against the output's own rules. With case-insensitive rules,
    // CaseCollisions marks the clashing names and each marked name is refused.
    const NameRules rules = output_.TargetNameRules();
    std::vector<std::string_view> names;
    for (const auto& e : listed) names.push_back(e->info().name);
    std::vector<bool> collides =
        rules.case_insensitive ? CaseCollisions(names) : std::vector<bool>(names.size(), false);
    for (size_t i = 0; i < listed.size(); ++i) {
      Error err = CheckEntryName(names[i], rules);
      if (err.ok() && collides[i]) {
        err = Error::New(kInvalidEntryName,
                         StrCat("invalid entry name ", Quote(names[i]),
                                ": another entry of the directory differs only in letter case"));
      }
      if (err.ok()) {
        valid->push_back(listed[i]);
        continue;
      }
      // Each refused child is settled with a no-op completion because it was never counted among
      // the directory's remaining children.
      RETURN_IF_ERROR(Settle(err.Wrap("copy directory contents"),
                             ChildPath(path, std::string(names[i])),
                             MakeCompletion([] { return Error(); })));
    }
    return Error();
  }

  // Runs the output's finishing step after the directory's last child, then settles with the
  // directory's own done, which continues up to its parent.
  Error FinishDirectory(const Directory& dir, const std::string& path, const Completion& done) {
    return Settle(output_.FinishDirectory(ctx_, path, dir).Wrap("finish directory"), path, done);
  }

  // A copy of the caller's context; output and options stay references to the caller's objects.
  const Context ctx_;
  Output& output_;
  const Options& options_;
  AtomicStats stats_;
  // Declared after stats_ and options_, which its Report callback reads, so those are built before
  // the queue and destroyed after it.
  Queue queue_;
};

}  // namespace

// Each call uses a fresh Copier, so counters and the queue start empty.
Result<Stats> RestoreEntry(const Context& ctx, Output& output,
                           const std::shared_ptr<const Entry>& root, const Options& options) {
  Copier copier(ctx, output, options);
  return copier.Run(root);
}

}  // namespace tavro::restore
