// Walking, verifying, prefetching and recovering contents.
#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>
#include <unordered_set>

#include "common/parallel.h"
#include "common/strings.h"
#include "tavro/blob/errors.h"
#include "tavro/blob/helpers.h"
#include "tavro/content/manager/write_manager.h"
#include "tavro/content/manager/write_manager_pack.h"
#include "tavro/content/pack/ids.h"
#include "tavro/content/pack/layout.h"

namespace tavro::content::manager {

using velmora::RunParallel;
using velmora::StrCat;
namespace gather = velmora::gather;

namespace {

// Calls `callback` for batches of entries on up to `parallelism` threads;
// the first failure stops the walk.
class ParallelCalls {
 public:
  // The thread count is raised to at least 1. The callback is held by reference, so it must
  // outlive this object.
  ParallelCalls(int parallelism, const IterateCallback& callback)
      : parallelism_(std::max(parallelism, 1)), callback_(callback) {}

  // With one thread the callback runs at once, so entries reach it in walk order. Otherwise
  // entries gather into batches of kBatch and run when a batch fills. The caller must call Drain
  // at the end, or the last partial batch is never delivered.
  Error Add(Info info) {
    if (parallelism_ == 1) return callback_(info);
    batch_.push_back(std::move(info));
    if (batch_.size() >= kBatch) return Drain();
    return Error();
  }

  // Runs the batch on up to parallelism_ threads, in no fixed order. The first failure is kept
  // under `mu`, and the stop flag handed to RunParallel is raised. The batch is cleared even on
  // failure.
  Error Drain() {
    std::atomic<bool> stop{false};
    std::mutex mu;
    Error first;
    RunParallel(parallelism_, batch_.size(), stop, [&](size_t i) {
      Error err = callback_(batch_[i]);
      if (err.failed()) {
        std::lock_guard lock(mu);
        if (first.ok()) first = err;
        stop = true;
      }
    });
    batch_.clear();
    return first;
  }

 private:
  static constexpr size_t kBatch = 4096;
  int parallelism_;
  const IterateCallback& callback_;
  std::vector<Info> batch_;
};

}  // namespace

// Merges the entries held in pending, writing and failed packs with written_. PickWinner keeps one
// entry per identifier, so a content present in two places, such as a stored copy in written_ and
// a newer deletion in a pending pack, yields only the winner. The result is a std::map, ordered by
// identifier, which the merge in IterateContents needs.
std::map<ID, Info> WriteManager::UncommittedEntriesLocked(const index::IDRange& range) const {
  // Filtered before copying: listing the few manifest contents must not
  // copy every entry of a large backup.
  std::map<ID, Info> out;
  auto add = [&](const Info& info) {
    if (!range.Contains(info.content_id)) return;
    auto [it, added] = out.try_emplace(info.content_id, info);
    if (!added) it->second = PickWinner(it->second, info);
  };
  for (const auto* packs : {&pending_, &writing_, &failed_}) {
    for (const auto& [key, p] : *packs) {
      for (const auto& [id, info] : p->items) add(info);
    }
  }
  for (const auto& [id, info] : written_) add(info);
  return out;
}

// Merge-joins two sorted streams: the committed set's cursor and this writer's uncommitted
// winners, copied under a shared lock that is released before any callback runs. For example,
// committed {A, C} and local {B, C} give A (committed), B (local) and C (PickWinner of both).
Error WriteManager::IterateContents(const Context& ctx, const IterateOptions& options,
                                    const IterateCallback& callback) {
  RETURN_IF_ERROR(MaybeRefresh(ctx));
  std::map<ID, Info> local;
  {
    std::shared_lock lock(mu_);
    local = UncommittedEntriesLocked(options.range);
  }
  auto committed = shared_->Committed();
  auto cursor = committed->Scan(options.range);
  ParallelCalls calls(options.parallelism, callback);
  auto emit = [&](const Info& info) -> Error {
    RETURN_IF_ERROR(ctx.Err());
    // Deleted entries are filtered only after the winner is chosen, so a local deletion hides a
    // committed live entry.
    if (info.deleted && !options.include_deleted) return Error();
    return calls.Add(info);
  };

  auto next_local = local.begin();
  index::InfoRef ref;
  ASSIGN_OR_RETURN(bool more, cursor->Next(&ref));
  while (more || next_local != local.end()) {
    // Takes the committed entry when it is smaller, or when the local entries are used up.
    if (more && (next_local == local.end() || ref.content_id < next_local->first)) {
      RETURN_IF_ERROR(emit(ref.ToInfo()));
      ASSIGN_OR_RETURN(more, cursor->Next(&ref));
    } else if (more && ref.content_id == next_local->first) {
      Info c = ref.ToInfo();
      RETURN_IF_ERROR(emit(PickWinner(c, next_local->second)));
      ASSIGN_OR_RETURN(more, cursor->Next(&ref));
      ++next_local;
    } else {
      RETURN_IF_ERROR(emit(next_local->second));
      ++next_local;
    }
  }
  // Delivers the last partial batch. This step is needed even when the loop ended normally.
  return calls.Drain();
}

// Groups every entry by pack blob. The walk uses one thread, so the map needs no lock. Packs are
// then handed over in pack-id order, each with its entry list moved out.
Error WriteManager::IteratePacks(const Context& ctx, const IteratePacksOptions& options,
                                 const IteratePacksCallback& callback) {
  std::map<std::string, std::vector<Info>> packs;
  IterateOptions walk;
  walk.include_deleted = options.include_deleted;
  RETURN_IF_ERROR(IterateContents(ctx, walk, [&](const Info& info) {
    packs[info.pack_blob_id].push_back(info);
    return Error();
  }));
  for (auto& [id, contents] : packs) {
    RETURN_IF_ERROR(ctx.Err());
    RETURN_IF_ERROR(callback(PackContents{id, std::move(contents)}));
  }
  return Error();
}

// Deleted entries count as references, so a pack whose contents are all deleted is not reported as
// unreferenced.
Error WriteManager::IterateUnreferencedPacks(const Context& ctx, std::vector<std::string> prefixes,
                                             int parallelism, const blob::ListCallback& callback) {
  std::unordered_set<std::string> referenced;
  IterateOptions walk;
  walk.include_deleted = true;
  RETURN_IF_ERROR_WRAP(IterateContents(ctx, walk,
                                       [&](const Info& info) {
                                         referenced.insert(info.pack_blob_id);
                                         return Error();
                                       }),
                       "error iterating contents");
  // For example, with prefixes "p" and "q" and parallelism 8, there are fewer prefixes than
  // threads. Each prefix is then split by one hex digit, giving 32 listings from "p0" to "qf".
  if (prefixes.empty()) prefixes.assign(pack::kPackPrefixes.begin(), pack::kPackPrefixes.end());
  parallelism = std::max(parallelism, 1);
  if (static_cast<int>(prefixes.size()) < parallelism) {
    std::vector<std::string> split;
    for (const std::string& p : prefixes) {
      for (char c : std::string_view("0123456789abcdef")) split.push_back(p + c);
    }
    prefixes = std::move(split);
  }
  // Only the callback runs under the lock, which keeps the one-thread-at-a-time rule. The
  // `referenced` set is only read by then.
  std::mutex mu;
  return blob::IterateAllPrefixesInParallel(ctx, parallelism, shared_->storage(), prefixes,
                                            [&](const blob::Metadata& m) {
                                              if (referenced.count(m.blob_id)) return Error();
                                              std::lock_guard lock(mu);
                                              return callback(m);
                                            });
}

Result<std::map<std::string, pack::SessionInfo>> WriteManager::ListActiveSessions(
    const Context& ctx) {
  ASSIGN_OR_RETURN(auto t, shared_->transforms().Current(ctx));
  return pack::ListActiveSessions(ctx, shared_->storage(), *t);
}

// Contents that are missing, deleted, or still in a pack in memory are skipped. Lookup errors are
// treated as not found. The returned identifiers follow the order of `ids` and do not depend on
// whether the fetches below succeed.
Result<std::vector<ID>> WriteManager::PrefetchContents(const Context& ctx,
                                                       const std::vector<ID>& ids,
                                                       std::string_view hint) {
  std::vector<Info> found;
  {
    std::shared_lock lock(mu_);
    for (const ID& id : ids) {
      auto f = Lookup(id);
      if (f.ok() && *f && !(*f)->info.deleted && !(*f)->in_memory) found.push_back((*f)->info);
    }
  }
  std::vector<ID> out;
  for (const Info& info : found) out.push_back(info.content_id);
  if (hint == "none") return out;

  // By default a whole pack is fetched when at least 2 of its wanted contents sum to 5000000
  // bytes. For example, three 2 MB contents (6 MB) fetch the pack, while one 10 MB content is read
  // alone. "contents" never fetches whole packs; "blobs" always does.
  size_t min_count = 2;
  int64_t min_bytes = 5000000;
  if (hint == "contents") {
    min_count = SIZE_MAX;
  } else if (hint == "blobs") {
    min_count = 0;
    min_bytes = 0;
  }
  std::map<std::string, std::vector<const Info*>> by_pack;
  // The pointers into `found` stay valid because `found` is not changed after this point.
  for (const Info& info : found) by_pack[info.pack_blob_id].push_back(&info);
  struct Job {
    std::string pack;           // a whole pack blob
    const Info* one = nullptr;  // or one content
  };
  std::vector<Job> jobs;
  for (const auto& [pack_id, infos] : by_pack) {
    int64_t bytes = 0;
    for (const Info* i : infos) bytes += i->packed_length;
    if (infos.size() >= min_count && bytes >= min_bytes) {
      jobs.push_back({pack_id, nullptr});
    } else {
      for (const Info* i : infos) jobs.push_back({"", i});
    }
  }
  std::atomic<bool> stop{false};
  // Fetches run on five threads. Failures are only logged, and a cancelled context makes the
  // remaining jobs return at once.
  RunParallel(5, jobs.size(), stop, [&](size_t i) {
    const Job& job = jobs[i];
    if (ctx.Done()) return;
    if (job.one == nullptr) {
      Error err = shared_->PrefetchPack(ctx, job.pack);
      if (err.failed()) {
        // The first character of the pack id chooses the wording, metadata or data.
        Log(StrCat(job.pack.substr(0, 1) == pack::kMetadataPackPrefix
                       ? "error prefetching metadata blob: "
                       : "error prefetching data blob: ",
                   err.text()));
      }
      return;
    }
    gather::WriteBuffer ignored;
    Error err = shared_->ReadContent(ctx, *job.one, &ignored);
    if (err.failed()) Log("error prefetching content: " + err.text());
  });
  return out;
}

// Collects the live entries in the range, then makes one metadata call per distinct pack. Each
// thread writes its own slot of pack_lengths, so the map is filled afterwards on one thread. A
// pack whose metadata fails keeps -1, and its contents are skipped.
Error WriteManager::VerifyContents(const Context& ctx, const VerifyOptions& options) {
  std::vector<Info> contents;
  IterateOptions walk;
  walk.range = options.range;
  RETURN_IF_ERROR(IterateContents(ctx, walk, [&](const Info& info) {
    contents.push_back(info);
    return Error();
  }));
  // Pack lengths, each asked once.
  std::map<std::string, int64_t> lengths;
  for (const Info& i : contents) lengths[i.pack_blob_id] = -1;
  std::vector<std::string> packs;
  for (const auto& [id, len] : lengths) packs.push_back(id);
  std::mutex mu;
  std::vector<std::string> problems;
  auto report = [&](std::string problem) {
    std::lock_guard lock(mu);
    problems.push_back(std::move(problem));
  };
  std::atomic<bool> stop{false};
  std::vector<int64_t> pack_lengths(packs.size(), -1);
  RunParallel(options.parallelism, packs.size(), stop, [&](size_t i) {
    auto m = shared_->storage().GetMetadata(ctx, packs[i]);
    if (m.ok()) {
      pack_lengths[i] = m->length;
    } else {
      report(StrCat("pack ", packs[i], ": ", m.error().text()));
    }
  });
  for (size_t i = 0; i < packs.size(); ++i) lengths[packs[i]] = pack_lengths[i];

  // Every nth content is read back. A read_fraction of 0.25 gives every = 4 (indexes 0, 4, 8 and
  // so on), 0.3 gives 3, and 1 or more gives 1. Zero or less reads nothing.
  const size_t every = options.read_fraction <= 0
                           ? 0
                           : static_cast<size_t>(1 / std::min(options.read_fraction, 1.0));
  RunParallel(options.parallelism, contents.size(), stop, [&](size_t i) {
    const Info& info = contents[i];
    int64_t len = lengths[info.pack_blob_id];
    if (len < 0) return;  // reported with its pack
    // The check is done in 64-bit arithmetic. A truncated pack fails it without any read.
    if (int64_t(info.pack_offset) + info.packed_length > len) {
      report(StrCat("content ", info.content_id.String(), " lies beyond the end of pack ",
                    info.pack_blob_id, " (offset ", info.pack_offset, ", length ",
                    info.packed_length, ", pack length ", len, ")"));
      return;
    }
    if (every == 0 || i % every != 0) return;
    gather::WriteBuffer plain;
    // Reading bypasses the cache, so a good cached copy cannot hide a damaged stored pack.
    Error err = shared_->ReadContent(ctx, info, &plain, SharedManager::CacheUse::kBypass);
    if (err.failed()) report(StrCat("content ", info.content_id.String(), ": ", err.text()));
  });
  RETURN_IF_ERROR(ctx.Err());
  if (problems.empty()) return Error();
  // Sorting makes the reported first problem the same however the threads ran.
  std::sort(problems.begin(), problems.end());
  return Error::New(StrCat("verification found ", problems.size(), " problem(s) in ",
                           contents.size(), " contents; first: ", problems.front()));
}

// Reads the pack's local index with the current transforms. With `commit`, the entries become part
// of the next index flush.
Result<std::vector<Info>> WriteManager::RecoverIndexFromPackBlob(const Context& ctx,
                                                                 std::string_view pack_blob_id,
                                                                 int64_t length, bool commit) {
  ASSIGN_OR_RETURN(auto t, shared_->transforms().Current(ctx));
  ASSIGN_OR_RETURN(
      std::vector<Info> entries,
      pack::RecoverLocalIndex(ctx, shared_->storage(), pack_blob_id, length, *t, options_.log));
  if (commit) RETURN_IF_ERROR(CommitRecoveredEntries(ctx, entries));
  return entries;
}

// Empty input returns before a session is opened. Otherwise the call waits out any running flush,
// so that flush's fixed state is not changed. It opens a session if needed and merges each entry
// with PickWinner against written_. Bumping revision_ makes Revision() change.
Error WriteManager::CommitRecoveredEntries(const Context& ctx, const std::vector<Info>& entries) {
  if (entries.empty()) return Error();
  Lock lock(mu_);
  RETURN_IF_ERROR(WaitNotFlushing(ctx, lock));
  RETURN_IF_ERROR(EnsureSessionLocked(ctx));
  for (const Info& info : entries) {
    auto [it, added] = written_.try_emplace(info.content_id, info);
    if (!added) it->second = PickWinner(it->second, info);
  }
  revision_++;
  return Error();
}

}  // namespace tavro::content::manager
