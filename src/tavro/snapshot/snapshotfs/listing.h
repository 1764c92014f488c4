// Directory listings as objects: built entry by entry while a directory is
// read, written with prefix "k", and read back.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.h"
#include "tavro/object/manager.h"
#include "tavro/snapshot/dir_entry.h"

namespace tavro::snapshot::snapshotfs {

using velmora::Context;
using velmora::Error;
using velmora::Result;

// Collects a directory's entries and its subtree's summary. Thread-safe:
// entries may be added from several tasks.
class DirManifestBuilder {
 public:
  DirManifestBuilder() = default;

  // Adds an entry and its share of the summary (a subdirectory's summary,
  // a file's size, a symlink).
  void AddEntry(DirEntry entry);
  // Counts a failure (ignored or fatal) and records it.
  void AddFailedEntry(std::string_view path, bool is_ignored, const Error& err);
  // The listing: entries sorted, the summary counting this directory, its
  // failure records sorted by path and cut to the first 10.
  DirManifest Build(UTCTimestamp dir_mod_time, std::string_view incomplete_reason);
  std::unique_ptr<DirManifestBuilder> Clone() const;

 private:
  mutable std::mutex mu_;
  DirectorySummary summary_;
  std::vector<DirEntry> entries_;
};

// Writes `listing` (description "DIR:" + `relative_path`, prefix "k",
// `metadata_compressor` for data and index). "unable to write directory".
Result<object::ID> WriteDirManifest(const Context& ctx, object::ObjectManager& objects,
                                    std::string_view relative_path, const DirManifest& listing,
                                    std::string_view metadata_compressor);

// Reads and decodes a listing: "unable to open object: <id>", "unable to
// read dir entries for: <id>", "unable to parse directory object", "invalid
// directory stream type".
Result<DirManifest> ReadDirManifest(const Context& ctx, object::ObjectManager& objects,
                                    const object::ID& id);

}  // namespace tavro::snapshot::snapshotfs
