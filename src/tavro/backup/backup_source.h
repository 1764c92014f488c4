// The backup of one source: its policy tree and previous snapshots, an
// upload that keeps checkpoint snapshots, the unchanged test, saving the
// snapshot and applying the source's retention. The command line and the
// agent both back up through this.
#pragma once

#include <chrono>
#include <map>
#include <string>

#include "common/context.h"
#include "common/result.h"
#include "tavro/snapshot/manifest.h"
#include "tavro/snapshot/snapshots.h"
#include "tavro/upload/progress.h"
#include "tavro/upload/uploader.h"

namespace tavro::backup {

using velmora::Context;
using velmora::Error;
using velmora::Result;

struct SourceOptions {
  upload::Progress* progress = nullptr;  // null: nothing is reported
  // Tasks reading at once; 0 or less: the uploader's default.
  int parallel_uploads = 0;
  std::chrono::nanoseconds checkpoint_interval = upload::kMaxCheckpointInterval;
  std::string description;
  std::map<std::string, std::string> tags;
  // When the tree equals the latest complete snapshot's, nothing is saved
  // and that snapshot stands for the source.
  bool skip_unchanged = false;
  // Delete the snapshots of the source that retention no longer keeps.
  bool apply_retention = true;
};

struct SourceOutcome {
  // The saved snapshot (its id set), or the previous one when unchanged.
  snapshot::Manifest manifest;
  bool unchanged = false;
  int expired = 0;
  // The snapshot is saved even when retention fails.
  Error retention;
};

// Backs up the local `path` as `source` through the session's writer. The
// snapshot is saved into the session; the caller's flush stores it. A
// cancelled context fails with its error and saves nothing beyond the
// checkpoints already flushed.
Result<SourceOutcome> BackupSource(const Context& ctx, snapshot::Session& session,
                                   const std::string& path, const snapshot::SourceInfo& source,
                                   const SourceOptions& options);

}  // namespace tavro::backup
