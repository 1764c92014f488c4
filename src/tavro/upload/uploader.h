// The uploader: turns one local folder (or file) into a snapshot. It walks
// the tree through the ignore rules, reuses the stored object of every file
// whose metadata equals the previous snapshot's entry without opening it,
// stores the other files through object writers, writes one listing per
// directory and returns the snapshot manifest (not yet saved).
//
// Work is shared by a fixed number of tasks: an entry goes to a worker only
// when one is free at that moment, else the task that found it does it.
// One Upload at a time per uploader; Cancel may be called from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/context.h"
#include "common/result.h"
#include "common/time.h"
#include "tavro/blob/clock.h"
#include "tavro/ignore/fs.h"
#include "tavro/ignore/policy.h"
#include "tavro/object/manager.h"
#include "tavro/policy/tree.h"
#include "tavro/snapshot/manifest.h"
#include "tavro/upload/progress.h"

namespace tavro::upload {

using velmora::Context;
using velmora::Error;
using velmora::Result;

inline constexpr std::chrono::minutes kMaxCheckpointInterval{45};
inline constexpr int64_t kDefaultParallelUploadAboveSize = int64_t(2) << 30;

inline constexpr std::string_view kIncompleteCanceled = "canceled";
inline constexpr std::string_view kIncompleteLimitReached = "limit reached";

struct UploaderOptions {
  Progress* progress = nullptr;      // null: nothing is reported
  int64_t max_upload_bytes = 0;      // stop after reading this many (0: no limit)
  double force_hash_percentage = 0;  // share of reusable files read anyway
  // Tasks reading at once; 0 or less: the policy's maxParallelFileReads,
  // else the processor count.
  int parallel_uploads = 0;
  bool fail_fast = false;  // cancel at the first error that is not ignored
  std::chrono::nanoseconds checkpoint_interval = kMaxCheckpointInterval;
  // Saves a checkpoint snapshot of what is stored so far (and flushes the
  // writer so it is readable); called every checkpoint_interval while an
  // upload runs. Empty: no checkpoints.
  std::function<Error(const Context&, const snapshot::Manifest&)> save_checkpoint;
  const ignore::FileSystem* fs = nullptr;  // null: the local file system
  blob::DebugLog log;
  std::function<velmora::Time()> clock;  // empty: the wall clock
};

class Uploader {
 public:
  Uploader(object::ObjectManager& objects, UploaderOptions options);
  ~Uploader();

  // Uploads `source_path`, whose policies are `policy` (null: the default
  // policy), reusing files of `previous` snapshots of the same source.
  // A cancelled run returns a manifest marked "canceled"; one that read
  // max_upload_bytes returns one marked "limit reached".
  Result<snapshot::Manifest> Upload(const Context& ctx, const std::string& source_path,
                                    std::shared_ptr<const policy::Tree> policy,
                                    const std::vector<snapshot::Manifest>& previous,
                                    const snapshot::SourceInfo& source);

  void Cancel() { canceled_ = true; }

  // Saves a checkpoint of the running upload now: every directory reached
  // so far with the files complete so far, and partial files under names
  // beginning ".checkpointed.", marked "checkpoint".
  Error CheckpointNow();

 private:
  struct Run;
  object::ObjectManager& objects_;
  UploaderOptions options_;
  std::atomic<bool> canceled_{false};

  std::mutex checkpoint_mu_;
  Run* run_ = nullptr;                        // the running upload
  const snapshot::Manifest* base_ = nullptr;  // its source and start time
};

// The ignore rules' view of a policy tree (null: the default policy).
std::shared_ptr<const ignore::IgnorePolicyTree> IgnoreTreeOf(const policy::Tree* tree);

// Stored mode bits of a file system's permission bits (setuid, setgid and
// sticky moved to their stored positions).
uint32_t StoredMode(uint32_t fs_mode);

}  // namespace tavro::upload
