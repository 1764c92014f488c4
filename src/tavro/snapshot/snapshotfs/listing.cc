/*
 * Builds directory listings and stores them as objects. DirManifestBuilder takes entries and
 * failures from concurrent tasks under one mutex and folds each into a running subtree summary.
 * Build then sorts and finishes the listing. WriteDirManifest encodes a listing into a new object
 * with prefix "k", and ReadDirManifest opens such an object, reads it and decodes it.
 */
#include "tavro/snapshot/snapshotfs/listing.h"

#include <algorithm>

#include "common/strings.h"

namespace tavro::snapshot::snapshotfs {

using velmora::StrCat;

// A subdirectory adds its whole summary but not itself, because each directory counts itself in
// Build. A subdirectory with no summary, or an entry of another type, changes only the latest
// modification time.
void DirManifestBuilder::AddEntry(DirEntry entry) {
  std::lock_guard lock(mu_);
  DirectorySummary& s = summary_;
  s.max_mod_time = std::max(s.max_mod_time, entry.mtime);
  if (entry.type == kTypeDirectory) {
    if (const auto& sub = entry.summary) {
      s.total_file_count += sub->total_file_count;
      s.total_file_size += sub->total_file_size;
      s.total_dir_count += sub->total_dir_count;
      s.total_symlink_count += sub->total_symlink_count;
      s.num_failed += sub->num_failed;
      s.num_ignored_errors += sub->num_ignored_errors;
      s.failed_entries.insert(s.failed_entries.end(), sub->failed_entries.begin(),
                              sub->failed_entries.end());
      s.max_mod_time = std::max(s.max_mod_time, sub->max_mod_time);
    }
  } else if (entry.type == kTypeFile) {
    s.total_file_count++;
    s.total_file_size += entry.size;
  } else if (entry.type == kTypeSymlink) {
    s.total_symlink_count++;
  }
  entries_.push_back(std::move(entry));
}

// The record is kept for ignored and fatal failures alike, with err.text() as its message.
void DirManifestBuilder::AddFailedEntry(std::string_view path, bool is_ignored, const Error& err) {
  std::lock_guard lock(mu_);
  if (is_ignored) {
    summary_.num_ignored_errors++;
  } else {
    summary_.num_failed++;
  }
  summary_.failed_entries.push_back({std::string(path), err.text()});
}

// The stable sort keeps the insertion order of records that share a path. Only the record list is
// cut; num_failed and num_ignored_errors keep their full counts. Entries and records are sorted in
// place, so the builder itself is changed.
DirManifest DirManifestBuilder::Build(UTCTimestamp dir_mod_time,
                                      std::string_view incomplete_reason) {
  std::lock_guard lock(mu_);
  auto& failed = summary_.failed_entries;
  std::stable_sort(
      failed.begin(), failed.end(),
      [](const EntryWithError& a, const EntryWithError& b) { return a.path < b.path; });
  if (failed.size() > kMaxFailedEntries) failed.resize(kMaxFailedEntries);
  SortEntries(entries_);
  DirManifest m;
  m.summary = summary_;
  // The increment applies to the copy, not to summary_, so each Build call counts this directory
  // once. For example, a directory holding one file gives 1 file and 1 dir.
  m.summary->total_dir_count++;
  // With no entries there is no modification time to take the maximum of, so the directory's own
  // time is used.
  if (entries_.empty()) m.summary->max_mod_time = dir_mod_time;
  m.summary->incomplete_reason = incomplete_reason;
  m.entries = entries_;
  return m;
}

// Only the source's lock is taken; the copy is new and not yet shared.
std::unique_ptr<DirManifestBuilder> DirManifestBuilder::Clone() const {
  auto copy = std::make_unique<DirManifestBuilder>();
  std::lock_guard lock(mu_);
  copy->summary_ = summary_;
  copy->entries_ = entries_;
  return copy;
}

// The compressor named for metadata is used for both the data and the index. Write and Finish
// errors are both wrapped as "unable to write directory".
Result<object::ID> WriteDirManifest(const Context& ctx, object::ObjectManager& objects,
                                    std::string_view relative_path, const DirManifest& listing,
                                    std::string_view metadata_compressor) {
  object::WriterOptions o;
  o.description = StrCat("DIR:", relative_path);
  o.prefix = "k";
  o.compressor = metadata_compressor;
  o.metadata_compressor = metadata_compressor;
  object::Writer w = objects.NewWriter(o);
  const std::string json = EncodeDirManifest(listing);
  RETURN_IF_ERROR_WRAP(w.Write(ctx, json), "unable to write directory");
  ASSIGN_OR_RETURN_WRAP(object::ID id, w.Finish(ctx), "unable to write directory");
  return id;
}

// Open and read errors are wrapped with the object ID; decode errors are returned as
// DecodeDirManifest gives them.
Result<DirManifest> ReadDirManifest(const Context& ctx, object::ObjectManager& objects,
                                    const object::ID& id) {
  ASSIGN_OR_RETURN_WRAP(auto reader, objects.Open(ctx, id),
                        StrCat("unable to open object: ", id.String()));
  ASSIGN_OR_RETURN_WRAP(std::string text, reader->ReadAll(),
                        StrCat("unable to read dir entries for: ", id.String()));
  return DecodeDirManifest(text);
}

}  // namespace tavro::snapshot::snapshotfs
