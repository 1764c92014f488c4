/*
 * Implements ContentStore by forwarding each call unchanged to the content write manager.
 * GetContent is the one call that adds an argument: the read_deleted_ flag fixed at construction,
 * which decides whether contents marked deleted can still be read.
 */
#include "tavro/object/content_store.h"

#include "tavro/content/manager/write_manager.h"

namespace tavro::object {

Result<content::ID> WriteManagerStore::WriteContent(const Context& ctx,
                                                    const velmora::gather::Bytes& data,
                                                    std::string_view prefix,
                                                    compression::HeaderID compressor) {
  return manager_->WriteContent(ctx, data, prefix, compressor);
}

Error WriteManagerStore::GetContent(const Context& ctx, const content::ID& id,
                                    velmora::gather::WriteBuffer* out) {
  // read_deleted_ decides whether a content marked deleted is still returned rather than reported
  // missing.
  return manager_->GetContent(ctx, id, out, read_deleted_);
}

Result<content::Info> WriteManagerStore::ContentInfo(const Context& ctx, const content::ID& id) {
  return manager_->ContentInfo(ctx, id);
}

Result<std::vector<content::ID>> WriteManagerStore::PrefetchContents(
    const Context& ctx, const std::vector<content::ID>& ids, std::string_view hint) {
  return manager_->PrefetchContents(ctx, ids, hint);
}

}  // namespace tavro::object
