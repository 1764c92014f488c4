#include "tavro/backup/backup_source.h"

#include "tavro/policy/store.h"
#include "tavro/repo/repository.h"
#include "tavro/upload/checkpoint_keeper.h"

namespace tavro::backup {

Result<SourceOutcome> BackupSource(const Context& ctx, snapshot::Session& session,
                                   const std::string& path, const snapshot::SourceInfo& source,
                                   const SourceOptions& options) {
  repo::Repository& repo = session.writer().repository();
  ASSIGN_OR_RETURN(auto tree, policy::TreeForSourceWithOverride(ctx, session.manifests(), source));
  ASSIGN_OR_RETURN(auto previous,
                   snapshot::FindPreviousManifests(ctx, session.manifests(), source));
  // A long backup keeps a checkpoint snapshot, so that maintenance
  // elsewhere does not collect what it has stored so far.
  upload::CheckpointKeeper checkpoints(session);
  upload::UploaderOptions uo;
  uo.progress = options.progress;
  uo.parallel_uploads = options.parallel_uploads;
  uo.checkpoint_interval = options.checkpoint_interval;
  uo.save_checkpoint = [&checkpoints](const Context& c, const snapshot::Manifest& m) {
    return checkpoints.Save(c, m);
  };
  upload::Uploader uploader(session.objects(), uo);
  ASSIGN_OR_RETURN(snapshot::Manifest m, uploader.Upload(ctx, path, tree, previous, source));
  // A stopped upload yields a manifest marked incomplete; it is not a
  // snapshot of the source.
  RETURN_IF_ERROR(ctx.Err());
  m.description = options.description;
  m.tags = options.tags;

  SourceOutcome out;
  // Only a complete previous snapshot can stand for the source: an
  // incomplete one would leave the folder without a whole snapshot.
  if (options.skip_unchanged && !previous.empty() && previous[0].incomplete_reason.empty() &&
      m.incomplete_reason.empty() && previous[0].RootObjectID() == m.RootObjectID()) {
    RETURN_IF_ERROR(checkpoints.Finish(ctx));
    out.manifest = previous[0];
    out.unchanged = true;
    return out;
  }
  ASSIGN_OR_RETURN(std::string id, snapshot::SaveSnapshot(ctx, session.manifests(), m));
  RETURN_IF_ERROR(checkpoints.Finish(ctx));
  m.id = id;
  out.manifest = std::move(m);
  if (!options.apply_retention) return out;
  auto verdicts = policy::ApplyRetentionPolicy(ctx, session.manifests(), source, true, repo.Now());
  if (verdicts.failed()) {
    out.retention = verdicts.error();
    return out;
  }
  for (const auto& v : *verdicts) out.expired += v.expired ? 1 : 0;
  return out;
}

}  // namespace tavro::backup
