/*
 * Runs a format check before the wrapped storage's reads, stats, writes and deletions, and
 * forwards each call unchanged only when the check passes. Check compares the format manager's
 * refresh count with the last count that passed; only when they differ does it fetch the required
 * features and the upgrade lock intent again, so a format that stays loaded is checked once rather
 * than on every call.
 */
#include "tavro/repo/feature_check.h"

#include "tavro/repo/errors.h"

namespace tavro::repo {

const std::vector<std::string>& SupportedFeatures() {
  // Nothing beyond the base format: any feature a repository declares as
  // required is one this client would mishandle.
  static const std::vector<std::string> features;
  return features;
}

Error FeatureCheckStorage::Check(const Context& ctx) {
  const int64_t loaded = format_->RefreshCount();
  if (checked_refresh_.load() == loaded) return Error();
  ASSIGN_OR_RETURN(auto required, format_->RequiredFeatures(ctx));
  RETURN_IF_ERROR(format::CheckRequiredFeatures(required, SupportedFeatures(), nullptr));
  ASSIGN_OR_RETURN(auto intent, format_->UpgradeLockIntent(ctx));
  // An intent that exists but is not locked at the current time lets the call through.
  if (intent && intent->IsLocked(velmora::Time::Now())) return Error::New(kUpgradeInProgress);
  // Recorded only after both checks pass, so a failed check is repeated on the next call instead
  // of being remembered as passed.
  checked_refresh_ = loaded;
  return Error();
}

Error FeatureCheckStorage::DeleteBlob(const Context& ctx, std::string_view id) {
  RETURN_IF_ERROR(Check(ctx));
  return inner_->DeleteBlob(ctx, id);
}

Error FeatureCheckStorage::GetBlob(const Context& ctx, std::string_view id, int64_t offset,
                                   int64_t length, velmora::gather::WriteBuffer* output) {
  RETURN_IF_ERROR(Check(ctx));
  return inner_->GetBlob(ctx, id, offset, length, output);
}

Result<blob::Metadata> FeatureCheckStorage::GetMetadata(const Context& ctx, std::string_view id) {
  RETURN_IF_ERROR(Check(ctx));
  return inner_->GetMetadata(ctx, id);
}

Error FeatureCheckStorage::PutBlob(const Context& ctx, std::string_view id,
                                   const velmora::gather::Bytes& data,
                                   const blob::PutOptions& opts) {
  RETURN_IF_ERROR(Check(ctx));
  return inner_->PutBlob(ctx, id, data, opts);
}

Error FeatureCheckStorage::PutSpool(const Context& ctx, std::string_view id, blob::Spool& spool,
                                    const blob::PutOptions& opts) {
  RETURN_IF_ERROR(Check(ctx));
  return inner_->PutSpool(ctx, id, spool, opts);
}

}  // namespace tavro::repo
