// Checkpoint snapshots of a running upload, kept in the repository.
//
// Until a backup saves its snapshot, nothing in the repository refers to
// what it has stored, and maintenance run by another device collects such
// contents once they are old enough. A long backup therefore stores a
// checkpoint snapshot now and then: each is stored by the same flush that
// stores the deletion of the one it replaces, so one is always there; after
// the final snapshot is saved, Finish deletes the last.
#pragma once

#include <mutex>
#include <string>

#include "common/context.h"
#include "common/error.h"
#include "tavro/snapshot/manifest.h"
#include "tavro/snapshot/snapshots.h"

namespace tavro::upload {

class CheckpointKeeper {
 public:
  explicit CheckpointKeeper(snapshot::Session& session) : session_(session) {}

  // For UploaderOptions::save_checkpoint: saves `checkpoint`, deletes the
  // previous one and flushes the session's writer.
  velmora::Error Save(const velmora::Context& ctx, const snapshot::Manifest& checkpoint);

  // Deletes the remaining checkpoint; the deletion is stored with the
  // writer's next flush.
  velmora::Error Finish(const velmora::Context& ctx);

 private:
  snapshot::Session& session_;
  std::mutex mu_;
  std::string last_id_;
};

}  // namespace tavro::upload
