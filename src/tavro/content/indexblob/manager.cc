/*
 * Turns plaintext indexes into encrypted blobs and back, and builds the older manager on top of
 * that. Each Codec call fetches the repository's current transforms when it runs, so sealing,
 * opening and the overhead handed to the index parser all follow whatever transforms are current
 * at that moment. Write seals and then stores. OpenIndex downloads and decrypts through Read, then
 * parses through OpenPlain, with an owner pointer keeping the plaintext alive for as long as the
 * index is used. CompactInto chains OpenIndex, one index builder and Write to merge several blobs
 * into one named set. LegacyManager names flush shards, keeps only complete sets when listing, and
 * its Compact reports success without doing anything.
 */
#include "tavro/content/indexblob/manager.h"

#include "common/random.h"
#include "tavro/blob/helpers.h"
#include "tavro/content/index/builder.h"
#include "tavro/content/indexblob/crypto.h"
#include "tavro/content/indexblob/names.h"

namespace tavro::content::indexblob {

Result<std::pair<std::string, std::string>> Codec::Seal(const Context& ctx,
                                                        const velmora::gather::Bytes& plaintext,
                                                        std::string_view prefix,
                                                        std::string_view suffix) const {
  // Transforms are looked up on every call rather than kept in the Codec, so a change of current
  // transforms takes effect on the next seal.
  ASSIGN_OR_RETURN(auto t, transforms_->Current(ctx));
  ASSIGN_OR_RETURN(EncryptedBlob sealed, EncryptBlob(*t, plaintext, prefix, suffix));
  return std::make_pair(std::move(sealed.blob_id), std::move(sealed.data));
}

Result<blob::Metadata> Codec::Write(const Context& ctx, const velmora::gather::Bytes& plaintext,
                                    std::string_view prefix, std::string_view suffix) const {
  ASSIGN_OR_RETURN(auto sealed, Seal(ctx, plaintext, prefix, suffix));
  return blob::PutBlobAndGetMetadata(ctx, *storage_, sealed.first,
                                     velmora::gather::Bytes::FromView(sealed.second), {});
}

Result<std::string> Codec::Read(const Context& ctx, std::string_view blob_id) const {
  velmora::gather::WriteBuffer buf;
  // Any storage error, a missing blob included, is returned as it is, before the transforms are
  // even fetched.
  RETURN_IF_ERROR(storage_->GetBlob(ctx, blob_id, 0, -1, &buf));
  ASSIGN_OR_RETURN(auto t, transforms_->Current(ctx));
  return DecryptBlob(*t, buf.ToString(), blob_id);
}

Result<std::shared_ptr<const index::Index>> Codec::OpenIndex(const Context& ctx,
                                                             std::string_view blob_id) const {
  ASSIGN_OR_RETURN(std::string plain, Read(ctx, blob_id));
  // The plaintext moves into a shared string, so the view and the owner passed on both refer to
  // one buffer that lives as long as the returned index holds the owner.
  auto owned = std::make_shared<const std::string>(std::move(plain));
  return OpenPlain(ctx, blob_id, *owned, owned);
}

Result<std::shared_ptr<const index::Index>> Codec::OpenPlain(
    const Context& ctx, std::string_view blob_id, std::string_view plain,
    std::shared_ptr<const void> owner) const {
  ASSIGN_OR_RETURN(auto t, transforms_->Current(ctx));
  // The current encryptor's overhead is narrowed to 32 bits for the parser, and any parse failure
  // is wrapped with the blob id.
  ASSIGN_OR_RETURN_WRAP(
      auto opened,
      index::Open(plain, std::move(owner), static_cast<uint32_t>(t->Encryptor().Overhead())),
      "unable to open index blob " + std::string(blob_id));
  return opened;
}

Result<int> Codec::IndexVersion(const Context& ctx) const {
  ASSIGN_OR_RETURN(format::MutableParameters p, transforms_->Format().GetMutableParameters(ctx));
  return p.index_version;
}

Result<std::vector<blob::Metadata>> Codec::CompactInto(const Context& ctx,
                                                       const std::vector<std::string>& inputs,
                                                       std::string_view prefix) const {
  index::Builder builder;
  for (const std::string& id : inputs) {
    ASSIGN_OR_RETURN(auto opened, OpenIndex(ctx, id));
    // Every entry of every input goes into the one builder, and returning an empty Error keeps the
    // iteration going. A failure while opening or iterating any input ends the compaction before
    // anything is written.
    RETURN_IF_ERROR(opened->Iterate(index::IDRange::All(), [&](const index::InfoRef& e) {
      builder.Add(e.ToInfo());
      return Error();
    }));
  }
  ASSIGN_OR_RETURN(int version, IndexVersion(ctx));
  // No shard holds more than kMaxEntriesPerShard entries, so 20 million merged entries yield at
  // least two shards.
  ASSIGN_OR_RETURN(auto shards, builder.BuildShards(version, true, kMaxEntriesPerShard));
  if (shards.empty()) {
    // Inputs without entries still leave a (empty) set behind, so the
    // compaction is seen as done and not attempted forever.
    velmora::gather::WriteBuffer empty;
    RETURN_IF_ERROR(index::WriteIndex({}, version, &empty));
    shards.push_back(empty.Share());
  }
  // One random part for all shards, so they form one set.
  ASSIGN_OR_RETURN(std::string random, velmora::RandomBytes(8));
  // Eight random bytes become 16 hex digits. With three shards this gives "s<16 hex>-c3", and the
  // count is fixed before any write, so readers treat the set as complete only once all three
  // exist.
  std::string suffix = CompactionSuffix(random, shards.size());
  std::vector<blob::Metadata> written;
  for (const auto& shard : shards) {
    // Shards are written one at a time. If a later write fails, the earlier shards stay stored,
    // but their set stays incomplete and readers skip it.
    ASSIGN_OR_RETURN(blob::Metadata m, Write(ctx, shard, prefix, suffix));
    written.push_back(std::move(m));
  }
  return written;
}

Result<std::vector<blob::Metadata>> LegacyManager::WriteIndexBlobs(
    const Context& ctx, const std::vector<velmora::gather::Bytes>& shards,
    std::string_view session_id) {
  std::vector<blob::Metadata> written;
  // All shards of this flush share one suffix "<session>-c<K>", with K the number of shards passed
  // in.
  std::string suffix = FlushSuffix(session_id, shards.size());
  for (const auto& shard : shards) {
    ASSIGN_OR_RETURN_WRAP(blob::Metadata m, codec_.Write(ctx, shard, kLegacyIndexPrefix, suffix),
                          "error writing index blob");
    written.push_back(std::move(m));
  }
  return written;
}

Result<ActiveIndexBlobs> LegacyManager::ListActiveIndexBlobs(const Context& ctx) {
  ASSIGN_OR_RETURN(auto listed, blob::ListAllBlobs(ctx, codec_.storage(), kLegacyIndexPrefix));
  // The legacy marker sits under the same "n" prefix but is not an index, so it is removed before
  // blobs are grouped into sets.
  std::erase_if(listed, [](const blob::Metadata& m) { return m.blob_id == kLegacyMarkerBlobID; });
  ActiveIndexBlobs out;
  // Only members of complete sets are kept; the deletion watermark keeps its default value.
  out.blobs = CompleteSetBlobs(listed);
  return out;
}

Error LegacyManager::Compact(const Context&, const CompactOptions&) { return Error(); }

}  // namespace tavro::content::indexblob
