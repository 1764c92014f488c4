/*
 * Builds a snapshot manifest from a local directory or single file. Upload stats the source and,
 * for a directory, calls Run::UploadDirectory, which iterates entries through the ignoring view
 * and hands each one to ProcessEntry, on a pool worker when one is free or inline otherwise. After
 * every entry finishes, it writes one listing per directory. Files whose metadata matches a
 * previous snapshot's entry reuse that object; other files are copied through object writers, and
 * large ones are split into parts and then concatenated. Each running writer and directory
 * registers a callback in a CheckpointRegistry chained up to the root, so CheckpointNow, called
 * from a ticker thread, can assemble a partial tree while run_ and base_ are published under
 * checkpoint_mu_.
 */
#include "tavro/upload/uploader.h"

#include <condition_variable>
#include <mutex>
#include <random>
#include <thread>

#include "common/random.h"
#include "common/scope_exit.h"
#include "common/strings.h"
#include "tavro/ignore/errors.h"
#include "tavro/ignore/ignoring_directory.h"
#include "tavro/object/writer.h"
#include "tavro/snapshot/snapshotfs/listing.h"
#include "tavro/snapshot/snapshotfs/tree.h"
#include "tavro/upload/worker_pool.h"

namespace tavro::upload {

using snapshot::DirEntry;
using snapshot::snapshotfs::DirManifestBuilder;
using velmora::StrCat;

namespace {

// Marks an entry that was stopped rather than failed: ReportError drops it once the run is
// stopped, and ProcessEntry never turns it into a fatal error.
inline constexpr velmora::ErrorKind kCanceled{"canceled when copying data"};
// A directory that could not be listed: reported under the directory
// error policy instead of failing its parent.
inline constexpr velmora::ErrorKind kDirectoryRead{"error reading directory"};

// Each read asks for at most 1 MiB, so a cancel or a reached limit ends a file within one buffer.
constexpr size_t kCopyBufferSize = 1 << 20;

// Copies only the file-selection fields of the effective policy; the other policy sections play no
// part in what is ignored.
ignore::IgnorePolicy IgnorePolicyOf(const policy::Policy& p) {
  ignore::IgnorePolicy out;
  out.ignore_rules = p.files.ignore;
  out.no_parent_ignore = p.files.no_parent_ignore;
  out.dot_ignore_files = p.files.ignore_dot_files;
  out.no_parent_dot_files = p.files.no_parent_dot_files;
  out.ignore_cache_dirs = p.files.ignore_cache_dirs;
  out.max_file_size = p.files.max_file_size;
  out.one_file_system = p.files.one_file_system;
  return out;
}

// Returns 16 random bytes as 32 hex characters; if the random source fails, it encodes a fixed
// 16-byte fallback instead of returning an error.
std::string RandomName() {
  auto b = velmora::RandomBytes(16);
  return velmora::HexEncode(b.ok() ? *b : std::string(16, '\0'));
}

}  // namespace

// The policy is computed before the null check, so a null tree still yields one leaf node.
// Children are mirrored by name, recursively, each holding its own effective policy.
std::shared_ptr<const ignore::IgnorePolicyTree> IgnoreTreeOf(const policy::Tree* tree) {
  auto node = std::make_shared<ignore::IgnorePolicyTree>();
  node->policy = IgnorePolicyOf(policy::EffectivePolicyOf(tree));
  if (!tree) return node;
  node->inherited = tree->inherited();
  for (const auto& [name, child] : tree->children()) {
    node->children[name] = IgnoreTreeOf(child.get());
  }
  return node;
}

// Keeps the rwx bits and moves the special bits to their stored flags; file-type bits above 07777
// are dropped. Example: 0104755 becomes 0755 with kModeSetuid set, and 0100644 becomes 0644.
uint32_t StoredMode(uint32_t fs_mode) {
  uint32_t m = fs_mode & 0777;
  if (fs_mode & 04000) m |= snapshot::kModeSetuid;
  if (fs_mode & 02000) m |= snapshot::kModeSetgid;
  if (fs_mode & 01000) m |= snapshot::kModeSticky;
  return m;
}

// What is in progress below one directory, for checkpoints: each running
// file writer and subdirectory registers a callback that returns an entry
// for what it has stored so far (none yet: nullopt).
class CheckpointRegistry {
 public:
  using Callback = std::function<Result<std::optional<DirEntry>>()>;

  // Keeps a callback registered for its lifetime.
  class Registration {
   public:
    // Add returns this as a prvalue, so it needs no copy or move. The registry must outlive it,
    // since the destructor removes the id.
    Registration(CheckpointRegistry& reg, uint64_t id) : reg_(reg), id_(id) {}
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    ~Registration() { reg_.Remove(id_); }

   private:
    CheckpointRegistry& reg_;
    const uint64_t id_;
  };

  // `name` is what an error of the callback is reported under.
  [[nodiscard]] Registration Add(std::string name, Callback cb) {
    std::lock_guard lock(mu_);
    // Ids only increase, so map order equals registration order, and RunInto runs callbacks in
    // that order.
    const uint64_t id = next_id_++;
    callbacks_.emplace(id, Named{std::move(name), std::move(cb)});
    return Registration(*this, id);
  }

  // Runs every callback into `builder`; entries that are not directories
  // get a name that can never be taken for a complete file.
  Error RunInto(DirManifestBuilder& builder) {
    // The callbacks are copied under the lock and run without it, so slow checkpoint writes never
    // block Add or Remove. A callback removed meanwhile may still run from the copy, which is why
    // callbacks keep their state alive through shared pointers.
    std::map<uint64_t, Named> callbacks;
    {
      std::lock_guard lock(mu_);
      callbacks = callbacks_;
    }
    for (auto& [id, named] : callbacks) {
      auto entry = named.callback();
      // The first failing callback ends the run; later callbacks are not called.
      if (entry.failed()) return entry.error().Wrap(StrCat("error checkpointing ", named.name));
      if (!*entry) continue;
      DirEntry e = std::move(**entry);
      // Example: "a.bin" becomes ".checkpointed.a.bin.<32 hex>". Directories keep their names
      // because their listings are written with the "checkpoint" reason.
      if (!e.IsDirectory()) e.name = StrCat(".checkpointed.", e.name, ".", RandomName());
      builder.AddEntry(std::move(e));
    }
    return Error();
  }

 private:
  // `name` is used only to label an error of `callback`.
  struct Named {
    std::string name;
    Callback callback;
  };

  void Remove(uint64_t id) {
    std::lock_guard lock(mu_);
    callbacks_.erase(id);
  }

  // Guards next_id_ and callbacks_.
  std::mutex mu_;
  uint64_t next_id_ = 0;
  std::map<uint64_t, Named> callbacks_;
};

// A file writer shared between the task copying into it and checkpoints.
struct GuardedWriter {
  // Guards the other three fields: writes, checkpoints and Finish never overlap.
  std::mutex mu;
  object::Writer writer;
  // Bytes written to this writer so far, reported as the size of a partial entry.
  int64_t copied = 0;
  // Set before Finish, so any later checkpoint of this writer yields nothing.
  bool finished = false;
};

// The state of one Upload.
struct Uploader::Run {
  Uploader& up;
  const Context& ctx;
  const ignore::FileSystem& fs;
  Progress& progress;
  // Created with one worker fewer than the task count, because the calling thread also processes
  // entries.
  std::unique_ptr<WorkerPool> pool;
  // The top of the checkpoint chain. Only the root directory or the single source file registers
  // here, which is why Checkpoint expects at most one entry.
  CheckpointRegistry root_registry;

  // Bytes read by all tasks together, compared with max_upload_bytes.
  std::atomic<int64_t> bytes_read{0};
  // Once set it stays set, and Stopped then ends every copy loop and directory iteration.
  std::atomic<bool> limit_reached{false};
  std::atomic<int64_t> total_file_size{0}, excluded_total_file_size{0};
  std::atomic<int32_t> file_count{0}, cached_files{0}, non_cached_files{0}, dir_count{0},
      excluded_file_count{0}, excluded_dir_count{0}, ignored_error_count{0}, error_count{0};
  // ForceHash draws from several workers at once, so the generator is locked.
  std::mutex rng_mu;
  std::mt19937_64 rng{std::random_device{}()};

  bool Stopped() const { return up.canceled_ || limit_reached || ctx.Done(); }
  // The limit is checked first and wins over a cancel; an empty result means the run completed.
  std::string_view IncompleteReason() const {
    if (limit_reached) return kIncompleteLimitReached;
    if (up.canceled_ || ctx.Done()) return kIncompleteCanceled;
    return "";
  }
  void Log(std::string_view line) const {
    if (up.options_.log) up.options_.log(line);
  }

  // Counts and reports a failed entry; nothing when the run was stopped and
  // the failure is the stop itself.
  void ReportError(std::string_view path, const Error& err, bool ignored,
                   DirManifestBuilder& builder) {
    // After a stop, entries that merely saw kCanceled are neither counted nor listed as failed;
    // other errors still are.
    if (Stopped() && err.Is(kCanceled)) return;
    (ignored ? ignored_error_count : error_count)++;
    progress.Error(path, err, ignored);
    builder.AddFailedEntry(path, ignored, err);
    // Only errors that are not ignored can cancel the run under fail_fast.
    if (up.options_.fail_fast && !ignored) up.Cancel();
  }

  bool ForceHash() {
    // Example: with 10, a uniform draw in [0, 100) below 10 forces about one reusable file in ten
    // to be read; 100 or more always forces it, and 0 or less never draws.
    if (up.options_.force_hash_percentage <= 0) return false;
    std::lock_guard lock(rng_mu);
    return std::uniform_real_distribution<double>(0, 100)(rng) < up.options_.force_hash_percentage;
  }

  // Reads `path` (from `offset`, `length` bytes or to the end when
  // negative) into one object; returns it and the bytes stored.
  Result<std::pair<object::ID, int64_t>> StoreFileData(
      const std::string& path, const ignore::Entry& e, std::string_view name, int64_t offset,
      int64_t length, const policy::Policy& effective, int64_t size_hint, CheckpointRegistry& reg) {
    ASSIGN_OR_RETURN_WRAP(auto file, fs.Open(path), "unable to open file");
    // Part 0 reads from the start, so it needs no seek.
    if (offset > 0) RETURN_IF_ERROR(file->Seek(offset));
    object::WriterOptions wo;
    wo.description = StrCat("FILE:", name);
    wo.compressor = effective.compression.CompressorForFile(name, size_hint);
    wo.metadata_compressor = effective.metadata_compression.MetadataCompressor();
    wo.splitter = effective.splitter.SplitterForFile();
    wo.async_writes = 1;
    // Shared with the checkpoint callback, which a RunInto copy may run after this function
    // returns; `e` and `name` are captured by value for the same reason.
    auto guarded = std::make_shared<GuardedWriter>();
    guarded->writer = up.objects_.NewWriter(wo);
    // A checkpoint records the chunks complete so far under a name that
    // marks the file as partial.
    auto registration =
        reg.Add(std::string(name),
                [this, guarded, e, name = std::string(name)]() -> Result<std::optional<DirEntry>> {
                  // Returns nothing once Finish has begun, or when the writer has no complete
                  // chunk yet (empty id).
                  std::lock_guard lock(guarded->mu);
                  if (guarded->finished) return std::optional<DirEntry>();
                  ASSIGN_OR_RETURN(object::ID id, guarded->writer.Checkpoint(ctx));
                  if (id.empty()) return std::optional<DirEntry>();
                  DirEntry d = EntryOf(e, snapshot::kTypeFile);
                  d.name = name;
                  d.object_id = id;
                  d.size = guarded->copied;
                  return std::optional<DirEntry>(std::move(d));
                });

    // One buffer per thread, reused for every file that thread copies; after its first use, resize
    // allocates nothing.
    thread_local std::string buffer;
    buffer.resize(kCopyBufferSize);
    int64_t copied = 0;
    // A negative length reads until Read returns 0, so data appended after the stat is stored too.
    while (length < 0 || copied < length) {
      if (Stopped()) return Error::New(kCanceled);
      size_t want = kCopyBufferSize;
      // Example: with length 5 MiB and 4.5 MiB copied, want becomes 0.5 MiB.
      if (length >= 0) want = std::min<int64_t>(want, length - copied);
      ASSIGN_OR_RETURN(size_t got, file->Read(buffer.data(), want));
      // End of file: a file that shrank is stored with fewer bytes, and the returned count says
      // so.
      if (got == 0) break;
      {
        std::lock_guard lock(guarded->mu);
        RETURN_IF_ERROR(guarded->writer.Write(ctx, std::string_view(buffer.data(), got)));
        guarded->copied += got;
      }
      copied += got;
      // The atomic add returns the new total. The limit uses ">", so exactly max_upload_bytes does
      // not trip it. Once tripped, this loop returns kCanceled on its next pass.
      int64_t total = bytes_read += got;
      progress.HashedBytes(got);
      if (up.options_.max_upload_bytes > 0 && total > up.options_.max_upload_bytes) {
        limit_reached = true;
      }
    }
    // Setting finished under the lock stops a concurrent checkpoint from racing Finish.
    std::lock_guard lock(guarded->mu);
    guarded->finished = true;
    ASSIGN_OR_RETURN_WRAP(object::ID id, guarded->writer.Finish(ctx), "unable to get result");
    return std::make_pair(id, copied);
  }

  // Metadata only; the caller fills object_id, and a stored file also overwrites size.
  DirEntry EntryOf(const ignore::Entry& e, std::string_view type) const {
    DirEntry d;
    d.name = e.name;
    d.type = std::string(type);
    d.mode = StoredMode(e.mode);
    d.size = e.size;
    d.mtime = e.mtime;
    d.uid = e.uid;
    d.gid = e.gid;
    return d;
  }

  Result<DirEntry> UploadFile(const std::string& path, const ignore::Entry& e, std::string_view rel,
                              const policy::Policy& effective, CheckpointRegistry& reg) {
    progress.HashingFile(rel);
    DirEntry d = EntryOf(e, snapshot::kTypeFile);
    // Defaults to 2 GiB. A value of 0 or less disables splitting.
    const int64_t limit =
        effective.upload.parallel_upload_above_size.value_or(kDefaultParallelUploadAboveSize);
    // Both branches below assign this, so the placeholder error is never returned.
    Result<std::pair<object::ID, int64_t>> stored = Error::New("not stored");
    // Uses the size from the listing. Example: a 5 GiB file with the 2 GiB default goes to
    // StoreInParts.
    if (limit > 0 && e.size > limit) {
      stored = StoreInParts(path, e, effective, limit, reg);
    } else {
      stored = StoreFileData(path, e, e.name, 0, -1, effective, e.size, reg);
    }
    if (stored.failed()) {
      // A failed file is still closed in progress, with 0 bytes; the counters move only on
      // success.
      progress.FinishedHashingFile(rel, 0);
      return stored.error();
    }
    // The entry records what was read, whatever the file grew or shrank to.
    d.object_id = stored->first;
    d.size = stored->second;
    file_count++;
    total_file_size += d.size;
    progress.FinishedHashingFile(rel, d.size);
    return d;
  }

  // A file above the parallel-upload size: parts read by free workers (or
  // this task), then joined into one object.
  Result<std::pair<object::ID, int64_t>> StoreInParts(const std::string& path,
                                                      const ignore::Entry& e,
                                                      const policy::Policy& effective,
                                                      int64_t limit, CheckpointRegistry& reg) {
    // Example: size 5 GiB and limit 2 GiB give 3 parts at offsets 0, 2 GiB and 4 GiB; the last
    // reads to the end. A size of exactly 4 GiB also gives 3 parts, the last reading nothing.
    const int64_t parts = e.size / limit + 1;
    // Each job writes only its own index, so results needs no lock.
    std::vector<Result<std::pair<object::ID, int64_t>>> results(parts, Error::New("not run"));
    WorkGroup group(*pool);
    for (int64_t i = 0; i < parts; ++i) {
      const int64_t len = i + 1 == parts ? -1 : limit;
      // The captured references stay valid because group.Wait returns before this function does.
      // Each part is named with RandomName, so partial parts are checkpointed under random names.
      auto job = [this, &results, &path, &effective, i, len, limit, &e, &reg] {
        results[i] = StoreFileData(path, e, RandomName(), i * limit, len, effective,
                                   len < 0 ? e.size : len, reg);
      };
      group.Add();
      // With no free worker, the part runs inline, so this task never waits on work queued behind
      // it. The last part's size hint is the whole file size.
      if (!pool->TryRun([&group, job] {
            job();
            group.Done();
          })) {
        job();
        group.Done();
      }
    }
    group.Wait();
    std::vector<Error> errors;
    std::vector<object::ID> ids;
    int64_t total = 0;
    // The ids keep part order, which the concatenation relies on. Every failed part is collected
    // and joined into one error.
    for (auto& r : results) {
      if (r.failed()) {
        errors.push_back(r.error());
      } else {
        ids.push_back(r->first);
        total += r->second;
      }
    }
    if (!errors.empty()) return Error::Join(errors).Wrap("error uploading parts");
    ASSIGN_OR_RETURN_WRAP(
        object::ID joined,
        up.objects_.Concatenate(ctx, ids, effective.metadata_compression.MetadataCompressor()),
        "concatenate");
    return std::make_pair(joined, total);
  }

  Result<DirEntry> UploadSymlink(const std::string& path, const ignore::Entry& e,
                                 const policy::Policy& effective) {
    // The link target text is the object content, and its length is the entry size. No content
    // compressor is set.
    ASSIGN_OR_RETURN_WRAP(std::string target, fs.ReadLink(path), "unable to read symlink");
    object::WriterOptions wo;
    wo.description = StrCat("SYMLINK:", e.name);
    wo.metadata_compressor = effective.metadata_compression.MetadataCompressor();
    object::Writer writer = up.objects_.NewWriter(wo);
    RETURN_IF_ERROR(writer.Write(ctx, target));
    DirEntry d = EntryOf(e, snapshot::kTypeSymlink);
    ASSIGN_OR_RETURN(d.object_id, writer.Finish(ctx));
    d.size = static_cast<int64_t>(target.size());
    return d;
  }

  // A previous entry that can stand for `e` unchanged.
  std::optional<DirEntry> Reusable(
      const ignore::Entry& e,
      const std::vector<std::shared_ptr<snapshot::snapshotfs::Directory>>& previous) {
    // Only regular files can be reused. The first previous snapshot whose child matches mtime,
    // stored mode, owner, size and has an object id wins; a failed lookup just tries the next one.
    if (e.type != ignore::EntryType::kFile) return std::nullopt;
    for (const auto& dir : previous) {
      auto child = dir->Child(ctx, e.name);
      if (child.failed()) continue;
      const DirEntry& p = (*child)->dir_entry();
      if (p.type == snapshot::kTypeFile && p.mtime == e.mtime && p.mode == StoredMode(e.mode) &&
          p.uid == e.uid && p.gid == e.gid && p.size == e.size && !p.object_id.empty()) {
        return p;
      }
    }
    return std::nullopt;
  }

  static std::vector<std::shared_ptr<snapshot::snapshotfs::Directory>> ChildDirectories(
      const Context& ctx,
      const std::vector<std::shared_ptr<snapshot::snapshotfs::Directory>>& previous,
      std::string_view name) {
    std::vector<std::shared_ptr<snapshot::snapshotfs::Directory>> out;
    // Identical subtrees from several previous snapshots share an object id, so each is searched
    // only once. The order of `previous` is kept.
    std::vector<std::string> seen;
    for (const auto& dir : previous) {
      auto child = dir->Child(ctx, name);
      if (child.failed() || (*child)->kind() != snapshot::snapshotfs::EntryKind::kDirectory) {
        continue;
      }
      std::string id = (*child)->object_id().String();
      if (std::find(seen.begin(), seen.end(), id) != seen.end()) continue;
      seen.push_back(id);
      out.push_back(std::static_pointer_cast<snapshot::snapshotfs::Directory>(*child));
    }
    return out;
  }

  // Processes one kept entry of a directory into `builder`.
  void ProcessEntry(ignore::IgnoringDirectory& parent, ignore::IgnoringDirectory* child_dir,
                    const ignore::Entry& e, const std::string& rel,
                    const std::shared_ptr<const policy::Tree>& node,
                    const std::vector<std::shared_ptr<snapshot::snapshotfs::Directory>>& previous,
                    DirManifestBuilder& builder, CheckpointRegistry& reg, Error* fatal) {
    // The parent's policy decides error handling for files and links. A directory's read error
    // uses the child's own policy.
    const policy::Policy& parent_policy = policy::EffectivePolicyOf(node.get());
    const bool ignore_file_errors = parent_policy.error_handling.ignore_file_errors.value_or(false);
    // The reused entry keeps the current listing's metadata but takes the object id from the
    // previous entry.
    if (!velmora::IsValidUtf8(e.name)) {
      // Listings hold names as UTF-8 text: such a name would come back
      // changed, and two of them could even become one.
      ReportError(rel, Error::New("the name is not valid UTF-8 and cannot be stored as it is"),
                  e.is_dir() ? parent_policy.error_handling.ignore_directory_errors.value_or(false)
                             : ignore_file_errors,
                  builder);
      return;
    }
    if (e.is_dir()) {
      auto child_node = node ? node->Child(e.name) : nullptr;
      const policy::Policy& child_policy = policy::EffectivePolicyOf(child_node.get());
      // The subdirectory is walked on this task; its own entries may go to workers.
      auto result = UploadDirectory(*child_dir, rel, child_node,
                                    ChildDirectories(ctx, previous, e.name), reg);
      if (result.ok()) {
        builder.AddEntry(std::move(*result));
      } else if (result.error().Is(kDirectoryRead)) {
        ReportError(rel, result.error(),
                    child_policy.error_handling.ignore_directory_errors.value_or(false), builder);
      } else if (!result.error().Is(kCanceled)) {
        *fatal = result.error().Wrap(StrCat("unable to process directory \"", e.name, "\""));
      }
      return;
    }
    // ForceHash is drawn only for files that could be reused.
    if (auto reused = Reusable(e, previous); reused && !ForceHash()) {
      cached_files++;
      total_file_size += e.size;
      progress.CachedFile(rel, e.size);
      DirEntry d = EntryOf(e, snapshot::kTypeFile);
      d.object_id = reused->object_id;
      builder.AddEntry(std::move(d));
      progress.FinishedFile(rel, Error());
      return;
    }
    const std::string path = parent.ChildPath(e.name);
    switch (e.type) {
      case ignore::EntryType::kSymlink: {
        auto d = UploadSymlink(path, e, parent_policy);
        if (d.ok()) {
          builder.AddEntry(std::move(*d));
        } else {
          ReportError(rel, d.error(), ignore_file_errors, builder);
        }
        return;
      }
      case ignore::EntryType::kFile: {
        non_cached_files++;
        auto child_node = node ? node->Child(e.name) : nullptr;
        // Files use their own policy node, so per-file compression and splitting apply.
        auto d = UploadFile(path, e, rel, policy::EffectivePolicyOf(child_node.get()), reg);
        progress.FinishedFile(rel, d.ok() ? Error() : d.error());
        if (d.ok()) {
          builder.AddEntry(std::move(*d));
        } else {
          ReportError(rel, d.error(), ignore_file_errors, builder);
        }
        return;
      }
      default:
        // Unknown types are skipped silently unless the policy sets ignore_unknown_types to false.
        if (parent_policy.error_handling.ignore_unknown_types.value_or(true)) return;
        ReportError(rel, Error::New("unknown or unsupported entry type"), ignore_file_errors,
                    builder);
        return;
    }
  }

  // The entry of a directory from `builder` and a listing written now.
  Result<DirEntry> WriteListing(const ignore::Entry& info, const std::string& rel,
                                DirManifestBuilder& builder, std::string_view incomplete,
                                const std::string& metadata_compressor) {
    // The summary's total file size becomes the directory entry's size, or 0 when there is no
    // summary.
    auto listing = builder.Build(info.mtime, incomplete);
    auto id =
        snapshot::snapshotfs::WriteDirManifest(ctx, up.objects_, rel, listing, metadata_compressor);
    if (id.failed()) return id.error().Wrap("error writing dir manifest");
    DirEntry d = EntryOf(info, snapshot::kTypeDirectory);
    d.object_id = *id;
    d.summary = listing.summary;
    d.size = listing.summary ? listing.summary->total_file_size : 0;
    return d;
  }

  // One checkpoint snapshot from the callbacks of the root.
  Error Checkpoint(const snapshot::Manifest& base) {
    // The root registry yields at most one entry: the root directory or the single file.
    DirManifestBuilder root;
    RETURN_IF_ERROR_WRAP(root_registry.RunInto(root), "running checkpointers");
    snapshot::DirManifest listing = root.Build(0, "");
    // Before anything is registered there is nothing to save, and that is not an error.
    if (listing.entries.empty()) return Error();
    if (listing.entries.size() > 1) {
      return Error::New(StrCat("produced more than one checkpoint: ", listing.entries.size()));
    }
    // The copy of base keeps the source and start time; only the root, end time and reason are
    // set.
    snapshot::Manifest m = base;
    m.root_entry = std::move(listing.entries[0]);
    m.end_time = (up.options_.clock ? up.options_.clock() : velmora::Time::Now()).UnixNanos();
    m.incomplete_reason = "checkpoint";
    RETURN_IF_ERROR_WRAP(up.options_.save_checkpoint(ctx, m), "error saving checkpoint snapshot");
    Log("checkpointed root");
    return Error();
  }

  Result<DirEntry> UploadDirectory(
      ignore::IgnoringDirectory& dir, const std::string& rel,
      const std::shared_ptr<const policy::Tree>& node,
      const std::vector<std::shared_ptr<snapshot::snapshotfs::Directory>>& previous,
      CheckpointRegistry& parent_reg) {
    // Counted at start, so a directory that later fails to list is still counted.
    dir_count++;
    progress.StartedDirectory(rel);
    const std::string metadata_compressor =
        policy::EffectivePolicyOf(node.get()).metadata_compression.MetadataCompressor();
    // Shared with this directory's checkpoint callback, which may still run
    // on the checkpoint task after the directory is done.
    auto shared_builder = std::make_shared<DirManifestBuilder>();
    auto children = std::make_shared<CheckpointRegistry>();
    DirManifestBuilder& builder = *shared_builder;
    CheckpointRegistry& reg = *children;
    // Registered under "name/" for errors; the registration ends when this function returns.
    auto registration = parent_reg.Add(
        StrCat(dir.info().name, "/"),
        [this, shared_builder, children, info = dir.info(), rel,
         metadata_compressor]() -> Result<std::optional<DirEntry>> {
          // Works on a clone, so a checkpoint never adds partial entries to the live builder.
          auto copy = shared_builder->Clone();
          RETURN_IF_ERROR_WRAP(children->RunInto(*copy), "error checkpointing children");
          ASSIGN_OR_RETURN(DirEntry d,
                           WriteListing(info, rel, *copy, "checkpoint", metadata_compressor));
          return std::optional<DirEntry>(std::move(d));
        });
    WorkGroup group(*pool);
    std::mutex fatal_mu;
    // Guarded by fatal_mu; only the first fatal error of any entry is kept.
    Error fatal;
    Error listed = dir.Iterate([&](const ignore::Entry& e) -> Error {
      // Returning kCanceled ends the iteration; the check below treats it as a stop, not a read
      // error.
      if (Stopped()) return Error::New(kCanceled);
      // Example: rel "." and name "a" give "a"; rel "a" and name "b" give "a/b".
      std::string child_rel = rel == "." ? e.name : StrCat(rel, "/", e.name);
      std::unique_ptr<ignore::IgnoringDirectory> child_dir;
      if (e.is_dir()) {
        // The view is not shared between tasks: open the child here.
        auto opened = dir.OpenDirectory(e.name);
        // A child that cannot be opened is reported, and the iteration continues with the next
        // entry.
        if (opened.failed()) {
          auto child_node = node ? node->Child(e.name) : nullptr;
          ReportError(child_rel, opened.error(),
                      policy::EffectivePolicyOf(child_node.get())
                          .error_handling.ignore_directory_errors.value_or(false),
                      builder);
          return Error();
        }
        child_dir = std::move(*opened);
      }
      auto job = [this, &dir, &node, &previous, &builder, &reg, &fatal_mu, &fatal, e,
                  child_rel = std::move(child_rel),
                  child = std::shared_ptr<ignore::IgnoringDirectory>(std::move(child_dir))] {
        Error err;
        ProcessEntry(dir, child.get(), e, child_rel, node, previous, builder, reg, &err);
        if (err.failed()) {
          std::lock_guard lock(fatal_mu);
          if (fatal.ok()) fatal = err;
        }
      };
      group.Add();
      auto run = [&group, job]() mutable {
        job();
        group.Done();
      };
      // With no free worker, the entry runs inline.
      if (!pool->TryRun(run)) run();
      return Error();
    });
    // Jobs reference builder, fatal and this frame, so all of them must finish before anything
    // returns.
    group.Wait();
    if (fatal.failed()) return fatal;
    // A read error writes no listing; kDirectoryRead tells the parent to report it. A canceled
    // directory still gets a listing, marked by IncompleteReason.
    if (listed.failed() && !listed.Is(kCanceled)) {
      progress.FinishedDirectory(rel);
      return listed.Wrap(kDirectoryRead, "error reading directory");
    }
    auto d = WriteListing(dir.info(), rel, builder, IncompleteReason(), metadata_compressor);
    progress.FinishedDirectory(rel);
    return d;
  }
};

namespace {

// Counts the files and bytes the upload will see, for progress estimates.
void Estimate(const std::string& path, std::shared_ptr<const ignore::IgnorePolicyTree> tree,
              const ignore::FileSystem& fs, const std::atomic<bool>& stop, Progress& progress) {
  // A separate walk with its own view. Every error is skipped, and symlinks and directories add
  // nothing to the counts.
  int64_t files = 0, bytes = 0;
  ignore::ViewOptions vo;
  vo.fs = &fs;
  // Held in a std::function so the lambda can call itself for subdirectories.
  std::function<void(ignore::IgnoringDirectory&)> walk = [&](ignore::IgnoringDirectory& dir) {
    auto count = [&](const ignore::Entry& e) -> Error {
      if (stop) return Error::New(kCanceled);
      if (e.is_dir()) {
        auto child = dir.OpenDirectory(e.name);
        if (child.ok()) walk(**child);
      } else if (e.type == ignore::EntryType::kFile) {
        files++;
        bytes += e.size;
      }
      return Error();
    };
    dir.Iterate(count).Ignore("an estimate counts what it can reach");
  };
  auto root = ignore::IgnoringDirectory::New(path, std::move(tree), vo);
  if (root.ok()) walk(**root);
  // A stopped estimate is not reported, since its counts are partial.
  if (!stop) progress.EstimatedDataSize(files, bytes);
}

}  // namespace

Uploader::Uploader(object::ObjectManager& objects, UploaderOptions options)
    : objects_(objects), options_(std::move(options)) {}

Uploader::~Uploader() = default;

Error Uploader::CheckpointNow() {
  // Checkpoint runs under the lock, and Upload takes the same lock to clear run_, so the Run
  // cannot vanish mid-checkpoint.
  std::lock_guard lock(checkpoint_mu_);
  if (!run_ || !options_.save_checkpoint) return Error::New("no upload is running");
  return run_->Checkpoint(*base_);
}

Result<snapshot::Manifest> Uploader::Upload(const Context& ctx, const std::string& source_path,
                                            std::shared_ptr<const policy::Tree> policy,
                                            const std::vector<snapshot::Manifest>& previous,
                                            const snapshot::SourceInfo& source) {
  if (options_.checkpoint_interval > kMaxCheckpointInterval) {
    return Error::New("checkpoint interval cannot be greater than 45m0s");
  }
  auto now = [this] { return options_.clock ? options_.clock() : velmora::Time::Now(); };
  const ignore::FileSystem& fs = options_.fs ? *options_.fs : ignore::LocalFileSystem();
  Progress silent;
  Progress& progress = options_.progress ? *options_.progress : silent;
  const policy::Policy& root_policy = policy::EffectivePolicyOf(policy.get());

  // Example: option 0 with the policy unset on an 8-core machine gives 8 tasks, 7 of them pool
  // workers. hardware_concurrency may return 0, hence the max with 1.
  int parallel = options_.parallel_uploads;
  if (parallel <= 0) parallel = root_policy.upload.max_parallel_file_reads.value_or(0);
  if (parallel <= 0) parallel = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));

  snapshot::Manifest m;
  m.source = source;
  m.start_time = now().UnixNanos();
  progress.UploadStarted();
  Run run{*this, ctx, fs, progress, std::make_unique<WorkerPool>(parallel - 1)};
  // Every return after UploadStarted reports UploadFinished.
  velmora::ScopeExit finished([&progress] { progress.UploadFinished(); });
  // A failed root passes its error through; otherwise the stats are read from the Run's atomics
  // once all work is done.
  auto finish = [&](Result<DirEntry> root) -> Result<snapshot::Manifest> {
    if (root.failed()) return root.error();
    m.root_entry = std::move(*root);
    m.end_time = now().UnixNanos();
    m.incomplete_reason = std::string(run.IncompleteReason());
    snapshot::Stats& st = m.stats;
    st.total_file_size = run.total_file_size;
    st.excluded_total_file_size = run.excluded_total_file_size;
    st.total_file_count = run.file_count;
    st.cached_files = run.cached_files;
    st.non_cached_files = run.non_cached_files;
    st.total_directory_count = run.dir_count;
    st.excluded_file_count = run.excluded_file_count;
    st.excluded_dir_count = run.excluded_dir_count;
    st.ignored_error_count = run.ignored_error_count;
    st.error_count = run.error_count;
    return m;
  };

  // No shadow copies on this system: "when-available" reads the live files.
  switch (root_policy.os_snapshots.volume_shadow_copy.value_or(policy::OSSnapshotMode::kNever)) {
    // Fails before anything is read.
    case policy::OSSnapshotMode::kAlways:
      return Error::New(
          "error creating OS file system snapshot: not supported on this operating system");
    case policy::OSSnapshotMode::kWhenAvailable:
      run.Log("OS file system snapshot failed (ignoring): not supported on this operating system");
      break;
    default:
      break;
  }

  auto root = fs.Stat(source_path);
  if (root.failed()) {
    return root.error().Wrap("unable to determine entry type");
  }
  if (root->type == ignore::EntryType::kFile) {
    // Registered in the root registry so checkpoints see it. With no listing, the summary is built
    // by hand.
    auto d = run.UploadFile(source_path, *root, ".", root_policy, run.root_registry);
    if (d.ok()) {
      snapshot::DirectorySummary sum;
      sum.total_file_count = 1;
      sum.total_file_size = d->size;
      sum.max_mod_time = d->mtime;
      d->summary = sum;
    }
    return finish(std::move(d));
  }
  if (!root->is_dir()) {
    // A link is backed up as a link inside a folder, never followed as the
    // source: say so, so that the user can name what it points to.
    return Error::New(StrCat("unsupported source: ", source_path,
                             root->type == ignore::EntryType::kSymlink
                                 ? " is a symbolic link; give the folder or file it points to"
                                 : " is neither a folder nor a regular file"));
  }

  std::vector<std::shared_ptr<snapshot::snapshotfs::Directory>> previous_dirs;
  // Only previous manifests with a directory root can supply reusable files; others are logged and
  // skipped.
  for (const snapshot::Manifest& p : previous) {
    if (p.root_entry && p.root_entry->IsDirectory()) {
      previous_dirs.push_back(
          std::make_shared<snapshot::snapshotfs::Directory>(&objects_, *p.root_entry));
    } else {
      run.Log("previous manifest root is not a directory");
    }
  }
  auto ignore_tree = IgnoreTreeOf(policy.get());
  ignore::ViewOptions vo;
  vo.fs = &fs;
  vo.log = options_.log;
  // Called from whichever task lists the directory, so the counters are atomics.
  vo.on_ignored.push_back(
      [&run](std::string_view path, const ignore::Entry& e, const ignore::IgnorePolicyTree&) {
        if (e.is_dir()) {
          run.excluded_dir_count++;
          run.progress.ExcludedDir(path);
        } else {
          run.excluded_file_count++;
          run.excluded_total_file_size += e.size;
          run.progress.ExcludedFile(path, e.size);
        }
      });
  auto dir = ignore::IgnoringDirectory::New(source_path, ignore_tree, vo);
  if (dir.failed()) {
    return dir.error().Wrap("unable to read directory");
  }
  std::atomic<bool> stop_estimate{false};
  std::thread estimator;
  // The estimate runs only when progress is reported, concurrently with the walk.
  if (progress.Enabled()) {
    estimator =
        std::thread([&] { Estimate(source_path, ignore_tree, fs, stop_estimate, progress); });
  }
  {
    std::lock_guard lock(checkpoint_mu_);
    // Published only for the walk; the early returns above never expose the Run to CheckpointNow.
    run_ = &run;
    base_ = &m;
  }
  std::mutex ticker_mu;
  std::condition_variable ticker_cv;
  bool walked = false;
  std::thread ticker;
  if (options_.save_checkpoint && options_.checkpoint_interval.count() > 0) {
    ticker = std::thread([&] {
      std::unique_lock lock(ticker_mu);
      // wait_for returns false on timeout, which triggers a checkpoint, and true once walked is
      // set, which ends the thread. The lock is released during the checkpoint so the walk can set
      // walked. A failed checkpoint cancels the upload.
      while (!ticker_cv.wait_for(lock, options_.checkpoint_interval, [&] { return walked; })) {
        lock.unlock();
        if (Error err = CheckpointNow(); err.failed()) {
          run.Log("error checkpointing: " + err.text());
          Cancel();
        }
        lock.lock();
      }
    });
  }
  auto result = run.UploadDirectory(**dir, ".", policy, previous_dirs, run.root_registry);
  {
    // Set under ticker_mu before the notify so the ticker cannot miss it; the join ensures no tick
    // runs after the walk.
    std::lock_guard lock(ticker_mu);
    walked = true;
  }
  ticker_cv.notify_all();
  if (ticker.joinable()) ticker.join();
  {
    std::lock_guard lock(checkpoint_mu_);
    run_ = nullptr;
    base_ = nullptr;
  }
  // The estimator reads locals of this frame, so it is stopped and joined before returning.
  stop_estimate = true;
  if (estimator.joinable()) estimator.join();
  // Only the root's own read error reaches here; it gets the source path and produces no manifest.
  if (result.failed() && result.error().Is(kDirectoryRead)) {
    // The root itself could not be listed.
    return finish(result.error().Wrap(StrCat("unable to read directory ", source_path)));
  }
  return finish(std::move(result));
}

}  // namespace tavro::upload
