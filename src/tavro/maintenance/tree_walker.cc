/*
 * Walks a snapshot tree of entries, calling the entry callback on each and descending into
 * directories. Process starts from a root and skips any object ID already queued anywhere in the
 * walk, so shared subtrees are visited once. Each directory hands its children to idle helper
 * threads when it can and otherwise runs them inline, then waits for all of them before closing.
 * Errors from callbacks, error entries and unreadable directories are counted under `mu_`, and Err
 * sums them up. New starts the helpers; Close, also run by the destructor, lets them finish the
 * queued jobs and joins them.
 */
#include "tavro/maintenance/tree_walker.h"

#include "common/strings.h"

namespace tavro::maintenance {

using snapshot::snapshotfs::Directory;
using snapshot::snapshotfs::EntryKind;
using snapshot::snapshotfs::EntryPtr;
using velmora::StrCat;

Result<std::unique_ptr<TreeWalker>> TreeWalker::New(const Context& ctx, TreeWalkerOptions options) {
  (void)ctx;
  // By default, 4 threads per core, with at least one core assumed. On 8 cores that is 32, so 31
  // helpers, because the caller's thread does work too.
  if (options.parallelism <= 0) {
    options.parallelism = 4 * std::max(1u, std::thread::hardware_concurrency());
  }
  // Zero means stop at the first error.
  if (options.max_errors == 0) options.max_errors = 1;
  std::unique_ptr<TreeWalker> w(new TreeWalker(std::move(options)));
  for (int i = 1; i < w->options_.parallelism; i++) {
    w->helpers_.emplace_back([p = w.get()] { p->HelperLoop(); });
  }
  return w;
}

TreeWalker::TreeWalker(TreeWalkerOptions options) : options_(std::move(options)) {}

TreeWalker::~TreeWalker() { Close(); }

void TreeWalker::Close() {
  {
    std::lock_guard lock(mu_);
    closing_ = true;
  }
  work_.notify_all();
  // A helper returns only once the queue is empty, so jobs already queued run before the join
  // ends.
  for (std::thread& t : helpers_) t.join();
  helpers_.clear();
}

void TreeWalker::HelperLoop() {
  std::unique_lock lock(mu_);
  for (;;) {
    idle_++;
    work_.wait(lock, [&] { return closing_ || !jobs_.empty(); });
    idle_--;
    // Reached with `closing_` set and no jobs, since the wait ends only on one of the two.
    if (jobs_.empty()) return;  // closing
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    job();
    lock.lock();
  }
}

bool TreeWalker::TryHandOff(std::function<void()> job) {
  {
    std::lock_guard lock(mu_);
    // Jobs already waiting claim the idle helpers first.
    if (closing_ || idle_ <= static_cast<int>(jobs_.size())) return false;
    jobs_.push_back(std::move(job));
  }
  work_.notify_one();
  return true;
}

void TreeWalker::Report(const std::string& path, const Error& err) {
  std::lock_guard lock(mu_);
  error_count_++;
  // Every error is counted, but at most `max_errors` are kept, and at least one.
  if (static_cast<int>(errors_.size()) < std::max(options_.max_errors, 1)) {
    errors_.push_back(err.Wrap(StrCat("error processing ", path)));
  }
}

bool TreeWalker::TooManyErrors() const {
  std::lock_guard lock(mu_);
  // A negative `max_errors` never stops the walk.
  return options_.max_errors > 0 && error_count_ >= options_.max_errors;
}

Error TreeWalker::Err() const {
  std::lock_guard lock(mu_);
  if (error_count_ == 0) return Error();
  // A single error keeps its path. With more, only the count is returned.
  if (error_count_ == 1) return errors_.front();
  return Error::New(StrCat("encountered ", error_count_, " errors"));
}

Error TreeWalker::Process(const Context& ctx, const EntryPtr& entry, const std::string& path) {
  if (entry->object_id().empty()) return Error::New("entry does not have ObjectID");
  // A root whose ID was already queued is not walked again. The result is OK, not the errors
  // gathered so far.
  if (!queued_.Put(entry->object_id())) return Error();
  ProcessEntry(ctx, entry, path);
  // Errors are walker-wide, so this includes errors from earlier Process calls.
  return Err();
}

void TreeWalker::ProcessEntry(const Context& ctx, const EntryPtr& entry, const std::string& path) {
  if (options_.entry_callback) {
    if (Error err = options_.entry_callback(ctx, entry, path); err.failed()) {
      Report(path, err);
      return;
    }
  }
  if (entry->kind() == EntryKind::kError) {
    Report(path, static_cast<const snapshot::snapshotfs::ErrorEntry&>(*entry).error());
    return;
  }
  if (entry->kind() != EntryKind::kDirectory) return;
  auto dir = std::static_pointer_cast<Directory>(entry);
  auto children = dir->Iterate(ctx);
  if (children.failed()) {
    Report(path, children.error().Wrap("error reading directory"));
    return;
  }
  // Children handed to helpers, waited for before leaving the directory.
  struct Pending {
    std::mutex mu;
    std::condition_variable done;
    int count = 0;
  };
  // Shared so each job keeps the counter alive through its final unlock, even after the waiting
  // thread has moved on.
  auto pending = std::make_shared<Pending>();
  for (const EntryPtr& child : *children) {
    // No more children are queued once the error limit is reached or the context is cancelled;
    // those already started are still waited for.
    if (TooManyErrors() || ctx.Err().failed()) break;
    if (child->object_id().empty()) {
      Report(StrCat(path, "/", child->name()), Error::New("entry does not have ObjectID"));
      continue;
    }
    // Put is false for an ID already queued anywhere in the walk, so a subtree shared by several
    // directories is visited once.
    if (!queued_.Put(child->object_id())) continue;
    std::string child_path = StrCat(path, "/", child->name());
    {
      std::lock_guard lock(pending->mu);
      // Counted before the handoff, so a fast job cannot bring the count to zero while children
      // are still being queued.
      pending->count++;
    }
    auto job = [this, ctx, child, child_path, pending] {
      ProcessEntry(ctx, child, child_path);
      std::lock_guard lock(pending->mu);
      if (--pending->count == 0) pending->done.notify_all();
    };
    if (!TryHandOff(job)) job();
  }
  std::unique_lock lock(pending->mu);
  // The directory is closed only after all of its children have finished.
  pending->done.wait(lock, [&] { return pending->count == 0; });
  dir->Close();
}

}  // namespace tavro::maintenance
