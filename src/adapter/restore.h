// Putting a file or folder of a snapshot back: into a chosen folder, or
// where this device backed it up from.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "adapter/repo.h"
#include "common/result.h"

namespace velmora::adapter {

// Progress and outcome of a restore.
struct RestoreStats {
  int64_t files = 0;    // files restored so far
  int64_t bytes = 0;    // bytes of restored files so far
  int64_t total = 0;    // bytes of all files queued
  int64_t skipped = 0;  // already there and unchanged
  int64_t errors = 0;   // entries that could not be restored
  std::string target;   // where the selection goes
  // "path: why" of the first entries that could not be restored.
  std::vector<std::string> error_texts;
};

inline constexpr size_t kMaxRestoreErrorTexts = 10;

struct RestoreRequest {
  std::string snapshot_id;
  std::string path;  // inside the snapshot; "\" or "/" between names
  // Receives the selection; empty: back where it was backed up from, which
  // only this device's snapshots offer.
  std::string target_folder;
  // Replace files and links already there; otherwise those of the same
  // size and time are left alone and others are counted as errors.
  bool overwrite = false;
  // Called with the counters at most ten times a second, from the restore's
  // tasks (never two at once). May be empty.
  std::function<void(const RestoreStats&)> progress;
};

// Where `request` restores the selection of snapshot `m` whose entry is
// named `entry_name`: the target folder joined with that name; for the
// whole snapshot, with the last name of the backed-up folder when it is a
// plain name, else the snapshot ID. Without a target folder: the folder
// it was backed up from, joined with the path ("geçersiz yol" when the
// snapshot is another device's or its folder is not an absolute local
// path).
Result<std::string> RestoreTarget(const RestoreRequest& request, const std::string& source_path,
                                  bool this_device, const std::string& entry_name);

// Restores with 4 tasks, each file under a temporary name until it is
// complete; entries that fail are counted and named in `error_texts`, and
// the rest goes on. Failures: those of FindEntry, "hedef klasör
// oluşturulamadı: %w", "geri yükleme: %w" (with the counters reached).
// Cancelling `ctx` stops it ("geri yükleme: " and the context's error).
// `*stats` always holds the latest counters.
Error Restore(const Context& ctx, Repo& repo, const RestoreRequest& request, RestoreStats* stats);

}  // namespace velmora::adapter
