// A snapshot as a read-only file tree: directories load their listing on
// first use and keep it until Close; files open their object; symlinks
// read theirs as the target text. Entries may be used from several tasks.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/context.h"
#include "tavro/object/manager.h"
#include "tavro/snapshot/dir_entry.h"
#include "tavro/snapshot/manifest.h"

namespace tavro::snapshot::snapshotfs {

using velmora::Context;

inline constexpr velmora::ErrorKind kEntryNotFound{"entry not found"};

// Listings are written by whoever holds the repository key, so a folder's
// listing may name one of the folders above it, and the tree would never
// end. Such a folder, and one nested deeper than kMaxFolderDepth, is an
// ErrorEntry with one of these kinds; the rest of its parent stays usable.
inline constexpr velmora::ErrorKind kFolderLoop{"folder is one of the folders above it"};
inline constexpr velmora::ErrorKind kFolderTooDeep{"folders nested too deeply"};
inline constexpr int kMaxFolderDepth = 2048;
// An entry its listing describes in a way that cannot be used (an object ID
// that does not parse, a name that is empty or repeated).
inline constexpr velmora::ErrorKind kMalformedEntry{"malformed directory entry"};

// A directory and the directories above it, innermost first.
struct FolderPath {
  object::ID id;
  int depth = 0;  // 0 for the walk's first directory
  std::shared_ptr<const FolderPath> parent;
};

// Kind flags added to an entry's mode.
inline constexpr uint32_t kModeDir = 1u << 31;
inline constexpr uint32_t kModeSymlink = 1u << 27;

enum class EntryKind { kDirectory, kFile, kSymlink, kError };

class Entry {
 public:
  virtual ~Entry() = default;
  EntryKind kind() const { return kind_; }
  const std::string& name() const { return entry_.name; }
  int64_t size() const { return entry_.size; }
  UTCTimestamp mod_time() const { return entry_.mtime; }
  uint32_t mode() const;
  uint32_t uid() const { return entry_.uid; }
  uint32_t gid() const { return entry_.gid; }
  const object::ID& object_id() const { return entry_.object_id; }
  const DirEntry& dir_entry() const { return entry_; }

 protected:
  Entry(EntryKind kind, object::ObjectManager* objects, DirEntry entry)
      : kind_(kind), objects_(objects), entry_(std::move(entry)) {}
  const EntryKind kind_;
  object::ObjectManager* const objects_;
  const DirEntry entry_;
};

using EntryPtr = std::shared_ptr<Entry>;

// The entry of the matching kind, found in the listing of the directory
// `parent` (null for a walk's first entry). Unknown types, malformed
// entries and folders that repeat one of `parent`'s path give an ErrorEntry.
// `own_mtime`: for a directory, the time the folder itself had (entries
// of a loaded listing show their subtree's latest time instead).
EntryPtr NewEntry(object::ObjectManager& objects, DirEntry entry,
                  const std::shared_ptr<const FolderPath>& parent = nullptr,
                  std::optional<UTCTimestamp> own_mtime = std::nullopt);

class Directory final : public Entry {
 public:
  Directory(object::ObjectManager* objects, DirEntry entry,
            std::shared_ptr<const FolderPath> parent = nullptr,
            std::optional<UTCTimestamp> own_mtime = std::nullopt)
      : Entry(EntryKind::kDirectory, objects, std::move(entry)),
        own_mod_time_(own_mtime.value_or(entry_.mtime)),
        path_(std::make_shared<const FolderPath>(
            FolderPath{entry_.object_id, parent ? parent->depth + 1 : 0, std::move(parent)})) {}
  // The folder's own modification time, which restore gives it back;
  // mod_time() of a listed folder is its subtree's latest.
  UTCTimestamp own_mod_time() const { return own_mod_time_; }
  // kEntryNotFound "entry not found" when absent.
  Result<EntryPtr> Child(const Context& ctx, std::string_view name);
  // The entries in the listing's order.
  Result<std::vector<EntryPtr>> Iterate(const Context& ctx);
  // The listing's summary, if it has one.
  Result<std::optional<DirectorySummary>> Summary(const Context& ctx);
  bool SupportsMultipleIterations() const { return true; }
  // Drops the loaded listing.
  void Close();

 private:
  struct Loaded {
    DirManifest listing;
    std::vector<UTCTimestamp> own_mtimes;  // of each entry, before the summary's
    std::unordered_map<std::string_view, size_t> by_name;
  };
  Result<std::shared_ptr<const Loaded>> Load(const Context& ctx);
  const UTCTimestamp own_mod_time_;
  const std::shared_ptr<const FolderPath> path_;  // this directory and those above
  std::mutex mu_;
  std::shared_ptr<const Loaded> loaded_;
};

class File final : public Entry {
 public:
  File(object::ObjectManager* objects, DirEntry entry)
      : Entry(EntryKind::kFile, objects, std::move(entry)) {}
  Result<std::unique_ptr<object::Reader>> Open(const Context& ctx) const;
};

class Symlink final : public Entry {
 public:
  Symlink(object::ObjectManager* objects, DirEntry entry)
      : Entry(EntryKind::kSymlink, objects, std::move(entry)) {}
  Result<std::string> Readlink(const Context& ctx) const;
  Error Resolve() const { return Error::New("Symlink.Resolve not implemented in Repofs"); }
};

class ErrorEntry final : public Entry {
 public:
  ErrorEntry(object::ObjectManager* objects, DirEntry entry, Error err)
      : Entry(EntryKind::kError, objects, std::move(entry)), error_(std::move(err)) {}
  const Error& error() const { return error_; }

 private:
  Error error_;
};

// The snapshot's root; "found snapshot manifest without a root object ID,
// manifest id: <id>".
Result<EntryPtr> SnapshotRoot(object::ObjectManager& objects, const Manifest& m);

// Walks `names` from `root`, skipping empty names.
Result<EntryPtr> GetNestedEntry(const Context& ctx, EntryPtr root,
                                const std::vector<std::string>& names);
// The entry at a "/"-separated path below the snapshot's root ("" or "/"
// is the root).
Result<EntryPtr> EntryAtPath(const Context& ctx, object::ObjectManager& objects, const Manifest& m,
                             std::string_view path);

// Calls `callback` for every entry of `dir`: "cannot iterate directory
// <q>", "callback failed on <q>".
Error IterateEntries(const Context& ctx, Directory& dir,
                     const std::function<Error(const Context&, const EntryPtr&)>& callback);

}  // namespace tavro::snapshot::snapshotfs
