#include "tavro/upload/checkpoint_keeper.h"

#include "tavro/repo/repository.h"

namespace tavro::upload {

using velmora::Context;
using velmora::Error;

Error CheckpointKeeper::Save(const Context& ctx, const snapshot::Manifest& checkpoint) {
  std::lock_guard lock(mu_);
  snapshot::Manifest m = checkpoint;
  ASSIGN_OR_RETURN(std::string id, snapshot::SaveSnapshot(ctx, session_.manifests(), m));
  // The new checkpoint and the previous one's deletion are stored by the
  // same flush, so readers see exactly one of them at any time.
  if (!last_id_.empty()) {
    RETURN_IF_ERROR_WRAP(session_.manifests().Delete(ctx, last_id_),
                         "error deleting previous checkpoint");
  }
  RETURN_IF_ERROR_WRAP(session_.writer().Flush(ctx), "error flushing checkpoint");
  last_id_ = std::move(id);
  return Error();
}

Error CheckpointKeeper::Finish(const Context& ctx) {
  std::lock_guard lock(mu_);
  if (last_id_.empty()) return Error();
  RETURN_IF_ERROR_WRAP(session_.manifests().Delete(ctx, last_id_), "error deleting checkpoint");
  last_id_.clear();
  return Error();
}

}  // namespace tavro::upload
