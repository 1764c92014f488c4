/*
 * Turns directory listings into a read-only tree of entries and walks it. NewEntry makes one
 * DirEntry into a Directory, File, Symlink or ErrorEntry, checking a folder against the FolderPath
 * chain of the folders above it. A Directory reads its listing once under its mutex, keeps it
 * until Close, and makes fresh child entries on every Child or Iterate call, passing its own path_
 * down so each child's chain grows by one. EntryAtPath splits a path into names and GetNestedEntry
 * walks them from the manifest's root through Child, while files and symlinks read their bytes
 * through the ObjectManager that every entry borrows by pointer.
 */
#include "tavro/snapshot/snapshotfs/tree.h"

#include "common/strings.h"
#include "tavro/snapshot/snapshotfs/listing.h"

namespace tavro::snapshot::snapshotfs {

using velmora::Quote;
using velmora::StrCat;

// Only directories and symlinks get a kind flag ORed in; files and error entries return the stored
// mode bits unchanged.
uint32_t Entry::mode() const {
  switch (kind_) {
    case EntryKind::kDirectory:
      return entry_.mode | kModeDir;
    case EntryKind::kSymlink:
      return entry_.mode | kModeSymlink;
    default:
      return entry_.mode;
  }
}

namespace {

// Why `entry` of `parent`'s listing cannot be walked into; success when it can.
Error FolderError(const DirEntry& entry, const FolderPath* parent) {
  // A null parent means the first entry of a walk, which has nothing above it to repeat and depth
  // 0.
  if (parent == nullptr) return Error();
  // The child would have depth parent->depth + 1, so a parent at 2046 gives an allowed child at
  // 2047, and a parent at 2047 fails: depths 0 to 2047, i.e. 2048 levels. Checking depth first
  // also caps the loop walk below at 2048 steps.
  if (parent->depth + 1 >= kMaxFolderDepth) {
    return Error::New(kFolderTooDeep,
                      StrCat("folders nested more than ", kMaxFolderDepth, " levels deep"));
  }
  // Folders are compared by listing object ID, so the same listing reached under a different name
  // still counts as a loop.
  for (const FolderPath* p = parent; p != nullptr; p = p->parent.get()) {
    if (p->id == entry.object_id) {
      return Error::New(kFolderLoop, StrCat("folder listing ", entry.object_id.String(),
                                            " is also one of the folders above it"));
    }
  }
  return Error();
}

}  // namespace

EntryPtr NewEntry(object::ObjectManager& objects, DirEntry entry,
                  const std::shared_ptr<const FolderPath>& parent,
                  std::optional<UTCTimestamp> own_mtime) {
  // Decode problems recorded on the entry win over every other check, so such an entry is never
  // built as a real kind.
  if (!entry.malformed.empty()) {
    Error err = Error::New(kMalformedEntry, StrCat("malformed directory entry: ", entry.malformed));
    return std::make_shared<ErrorEntry>(&objects, std::move(entry), std::move(err));
  }
  const bool known =
      entry.type == kTypeDirectory || entry.type == kTypeFile || entry.type == kTypeSymlink;
  // Only the three usable kinds need an object ID; an unknown type without one falls through to
  // the unsupported-type error instead.
  if (known && entry.object_id.empty()) {
    Error err = Error::New(kMalformedEntry, "malformed directory entry: no object ID");
    return std::make_shared<ErrorEntry>(&objects, std::move(entry), std::move(err));
  }
  if (entry.type == kTypeDirectory) {
    if (Error err = FolderError(entry, parent.get()); err.failed()) {
      return std::make_shared<ErrorEntry>(&objects, std::move(entry), std::move(err));
    }
    return std::make_shared<Directory>(&objects, std::move(entry), parent, own_mtime);
  }
  if (entry.type == kTypeFile) return std::make_shared<File>(&objects, std::move(entry));
  if (entry.type == kTypeSymlink) return std::make_shared<Symlink>(&objects, std::move(entry));
  // This error carries no kMalformedEntry kind, which the malformed-entry test relies on to tell
  // it apart.
  return std::make_shared<ErrorEntry>(&objects, std::move(entry),
                                      Error::New("unknown or unsupported entry type"));
}

Result<std::shared_ptr<const Directory::Loaded>> Directory::Load(const Context& ctx) {
  // The lock is held across the whole read, so concurrent first callers wait and the listing is
  // read once; a failed read leaves loaded_ empty and the next call tries again.
  std::lock_guard lock(mu_);
  if (loaded_) return loaded_;
  ASSIGN_OR_RETURN(DirManifest listing, ReadDirManifest(ctx, *objects_, entry_.object_id));
  auto loaded = std::make_shared<Loaded>();
  loaded->listing = std::move(listing);
  loaded->own_mtimes.reserve(loaded->listing.entries.size());
  for (DirEntry& e : loaded->listing.entries) {
    // A folder's own time is kept beside its summary; a listing written
    // with the summary alone has only that time to give.
    loaded->own_mtimes.push_back(e.mtime != 0 || !e.summary ? e.mtime : e.summary->max_mod_time);
    // A subdirectory shows its subtree's size and latest time.
    if (e.IsDirectory() && e.summary) {
      e.size = e.summary->total_file_size;
      e.mtime = e.summary->max_mod_time;
    }
  }
  // The map's keys are views into the names held by listing.entries, valid only while this Loaded
  // lives and its entries vector is left unchanged; emplace keeps the first index when a name
  // repeats.
  const auto& entries = loaded->listing.entries;
  loaded->by_name.reserve(entries.size());
  for (size_t i = 0; i < entries.size(); i++) loaded->by_name.emplace(entries[i].name, i);
  loaded_ = loaded;
  return loaded_;
}

Result<EntryPtr> Directory::Child(const Context& ctx, std::string_view name) {
  // Holding the returned shared_ptr keeps the listing alive even if Close runs meanwhile.
  ASSIGN_OR_RETURN(auto loaded, Load(ctx));
  auto it = loaded->by_name.find(name);
  if (it == loaded->by_name.end()) return Error::New(kEntryNotFound);
  // A new entry is made on every call, and path_ makes this directory the parent in the child's
  // loop and depth checks.
  return NewEntry(*objects_, loaded->listing.entries[it->second], path_,
                  loaded->own_mtimes[it->second]);
}

Result<std::vector<EntryPtr>> Directory::Iterate(const Context& ctx) {
  ASSIGN_OR_RETURN(auto loaded, Load(ctx));
  std::vector<EntryPtr> out;
  out.reserve(loaded->listing.entries.size());
  const auto& entries = loaded->listing.entries;
  for (size_t i = 0; i < entries.size(); i++) {
    out.push_back(NewEntry(*objects_, entries[i], path_, loaded->own_mtimes[i]));
  }
  return out;
}

Result<std::optional<DirectorySummary>> Directory::Summary(const Context& ctx) {
  ASSIGN_OR_RETURN(auto loaded, Load(ctx));
  // This is the loaded listing's own summary, not the one copied into this directory's entry by
  // its parent.
  return loaded->listing.summary;
}

void Directory::Close() {
  std::lock_guard lock(mu_);
  // Callers that already hold a Loaded keep it; the next Load reads the listing again.
  loaded_.reset();
}

Result<std::unique_ptr<object::Reader>> File::Open(const Context& ctx) const {
  ASSIGN_OR_RETURN_WRAP(auto reader, objects_->Open(ctx, entry_.object_id),
                        StrCat("unable to open object: ", entry_.object_id.String()));
  return reader;
}

Result<std::string> Symlink::Readlink(const Context& ctx) const {
  ASSIGN_OR_RETURN_WRAP(auto reader, objects_->Open(ctx, entry_.object_id),
                        StrCat("unable to open object: ", entry_.object_id.String()));
  // The whole object is read as the link target text.
  ASSIGN_OR_RETURN_WRAP(std::string target, reader->ReadAll(),
                        StrCat("unable to read object: ", entry_.object_id.String()));
  return target;
}

Result<EntryPtr> SnapshotRoot(object::ObjectManager& objects, const Manifest& m) {
  if (m.RootObjectID().empty()) {
    return Error::New(
        StrCat("found snapshot manifest without a root object ID, manifest id: ", m.id));
  }
  // No parent is passed, so the root starts a fresh FolderPath at depth 0.
  return NewEntry(objects, *m.root_entry);
}

Result<EntryPtr> GetNestedEntry(const Context& ctx, EntryPtr root,
                                const std::vector<std::string>& names) {
  EntryPtr current = std::move(root);
  for (const std::string& name : names) {
    // Skipping empty names makes leading, trailing and doubled slashes harmless.
    if (name.empty()) continue;
    // Anything that is not a Directory, including an ErrorEntry, stops the walk here.
    auto* dir = dynamic_cast<Directory*>(current.get());
    if (!dir) {
      return Error::New(kEntryNotFound,
                        StrCat("entry not found ", Quote(name), ": parent is not a directory"));
    }
    auto child = dir->Child(ctx, name);
    if (child.failed()) return child.error().Wrap("error reading directory");
    if (!*child) return Error::New(kEntryNotFound, StrCat("entry not found: ", Quote(name)));
    current = std::move(*child);
  }
  return current;
}

Result<EntryPtr> EntryAtPath(const Context& ctx, object::ObjectManager& objects, const Manifest& m,
                             std::string_view path) {
  ASSIGN_OR_RETURN(EntryPtr root, SnapshotRoot(objects, m));
  std::vector<std::string> names;
  size_t start = 0;
  // Using <= yields a trailing empty piece: "sub/deep" gives {"sub","deep"}, "" gives {""} and "/"
  // gives {"",""}, both of which reach the root once empties are skipped.
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    names.emplace_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  return GetNestedEntry(ctx, std::move(root), names);
}

Error IterateEntries(const Context& ctx, Directory& dir,
                     const std::function<Error(const Context&, const EntryPtr&)>& callback) {
  auto entries = dir.Iterate(ctx);
  if (entries.failed()) {
    return entries.error().Wrap(StrCat("cannot iterate directory ", Quote(dir.name())));
  }
  for (const EntryPtr& e : *entries) {
    // Cancellation is checked before each callback, so a cancelled walk stops between entries
    // rather than mid-callback.
    RETURN_IF_ERROR(ctx.Err());
    Error err = callback(ctx, e);
    if (err.failed()) return err.Wrap(StrCat("callback failed on ", Quote(e->name())));
  }
  return Error();
}

}  // namespace tavro::snapshot::snapshotfs
