/*
 * Presents a stored snapshot tree as restore entries. FromSnapshot picks a wrapper by the entry's
 * kind. Each wrapper is built from the EntryInfo that InfoOf derives, and keeps a shared pointer
 * to the snapshot entry for later reads. Files open an object reader on each Open and wrap it as a
 * FileStream, and symlinks forward Readlink. Directories read their listing only when Entries is
 * called, then map each child through FromSnapshot again, so the tree is wrapped one level at a
 * time. Error entries become plain Entry objects that carry only their info and error.
 */
#include "tavro/restore/snapshot_entry.h"

#include <utility>
#include <vector>

namespace tavro::restore {

namespace {

namespace sfs = snapshot::snapshotfs;

// Copies the listing fields into an EntryInfo and maps the snapshot kind onto the restore type. An
// error entry becomes kUnknown and carries the error of the ErrorEntry that kind kError marks.
EntryInfo InfoOf(const sfs::Entry& e) {
  const snapshot::DirEntry& d = e.dir_entry();
  EntryInfo info;
  info.name = d.name;
  info.type_text = d.type;
  switch (e.kind()) {
    case sfs::EntryKind::kDirectory:
      info.type = EntryType::kDirectory;
      break;
    case sfs::EntryKind::kFile:
      info.type = EntryType::kFile;
      break;
    case sfs::EntryKind::kSymlink:
      info.type = EntryType::kSymlink;
      break;
    case sfs::EntryKind::kError:
      info.type = EntryType::kUnknown;
      info.error = static_cast<const sfs::ErrorEntry&>(e).error();
      break;
  }
  // Only the bits in kModeStoredMask are passed on; any other bits in the stored mode are dropped.
  info.mode = d.mode & snapshot::kModeStoredMask;
  info.size = d.size;
  info.mtime = d.mtime;
  // A folder gets its own time back, not the newest time found below it.
  if (e.kind() == sfs::EntryKind::kDirectory) {
    info.mtime = static_cast<const sfs::Directory&>(e).own_mod_time();
  }
  info.uid = d.uid;
  info.gid = d.gid;
  return info;
}

// Adapts an object reader to the restore FileStream interface; it owns the reader, and Read and
// Length forward to it unchanged.
class ObjectStream : public FileStream {
 public:
  explicit ObjectStream(std::unique_ptr<object::Reader> reader) : reader_(std::move(reader)) {}
  Result<size_t> Read(char* dst, size_t n) override { return reader_->Read(dst, n); }
  int64_t Length() const override { return reader_->Length(); }

 private:
  std::unique_ptr<object::Reader> reader_;
};

class SnapshotFile : public File {
 public:
  explicit SnapshotFile(std::shared_ptr<sfs::File> file)
      : File(InfoOf(*file)), file_(std::move(file)) {}
  // Each call opens a new object reader. A failure to open is returned unchanged as this call's
  // error.
  Result<std::unique_ptr<FileStream>> Open(const Context& ctx) const override {
    ASSIGN_OR_RETURN(std::unique_ptr<object::Reader> reader, file_->Open(ctx));
    return std::unique_ptr<FileStream>(std::make_unique<ObjectStream>(std::move(reader)));
  }

 private:
  std::shared_ptr<sfs::File> file_;
};

class SnapshotSymlink : public Symlink {
 public:
  explicit SnapshotSymlink(std::shared_ptr<sfs::Symlink> link)
      : Symlink(InfoOf(*link)), link_(std::move(link)) {}
  Result<std::string> Readlink(const Context& ctx) const override { return link_->Readlink(ctx); }

 private:
  std::shared_ptr<sfs::Symlink> link_;
};

class SnapshotDirectory : public Directory {
 public:
  explicit SnapshotDirectory(std::shared_ptr<sfs::Directory> dir)
      : Directory(InfoOf(*dir)), dir_(std::move(dir)) {}
  Result<std::vector<std::shared_ptr<const Entry>>> Entries(const Context& ctx) const override {
    ASSIGN_OR_RETURN(std::vector<sfs::EntryPtr> listed, dir_->Iterate(ctx));
    // A restore lists each directory once and keeps the directory until all
    // of its subtree is written, which the queue reaches only after opening
    // every directory: a cached listing would hold a second copy of the
    // whole tree's entries.
    dir_->Close();
    std::vector<std::shared_ptr<const Entry>> out;
    out.reserve(listed.size());
    // Children are only wrapped here; a child directory's listing is not read until its own
    // Entries call.
    for (const sfs::EntryPtr& e : listed) out.push_back(FromSnapshot(e));
    return out;
  }

 private:
  std::shared_ptr<sfs::Directory> dir_;
};

}  // namespace

// Error entries leave the switch and become a plain Entry holding only InfoOf's fields. So would a
// kind value that no case names.
std::shared_ptr<const Entry> FromSnapshot(const sfs::EntryPtr& entry) {
  switch (entry->kind()) {
    case sfs::EntryKind::kDirectory:
      return std::make_shared<SnapshotDirectory>(std::static_pointer_cast<sfs::Directory>(entry));
    case sfs::EntryKind::kFile:
      return std::make_shared<SnapshotFile>(std::static_pointer_cast<sfs::File>(entry));
    case sfs::EntryKind::kSymlink:
      return std::make_shared<SnapshotSymlink>(std::static_pointer_cast<sfs::Symlink>(entry));
    case sfs::EntryKind::kError:
      break;
  }
  return std::make_shared<Entry>(InfoOf(*entry));
}

}  // namespace tavro::restore
