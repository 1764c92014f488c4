/*
 * Serves one repository's committed content set and reads contents through its caches. Refresh
 * loads the committed set and AddOwnIndexBlobs adds index blobs this client just wrote;
 * RebuildView, under the exclusive lock, merges both into the view that Committed hands out and
 * bumps the revision. ReadContent fetches stored bytes from a cache or the storage, and
 * DecodeContent decrypts them with an IV taken from the content's hash, then decompresses them. A
 * blob-not-found read records the pack for PackMissing.
 */
#include "tavro/content/manager/shared_manager.h"

#include <cstdio>
#include <mutex>

#include "common/strings.h"
#include "tavro/blob/errors.h"
#include "tavro/compression/registry.h"
#include "tavro/content/iv.h"
#include "tavro/content/manager/errors.h"
#include "tavro/content/pack/ids.h"
#include "tavro/encryption/errors.h"

namespace tavro::content::manager {

using velmora::StrCat;
namespace gather = velmora::gather;

// Appends the three transform fields in hex so that one content stored in different ways gets
// separate cache entries; e.g. compression 0x1100, format 3, key 0 gives the suffix ".1100.3.0".
std::string CacheKey(const Info& info) {
  char tail[40];
  std::snprintf(tail, sizeof tail, ".%x.%x.%x", unsigned(info.compression_header_id),
                unsigned(info.format_version), unsigned(info.encryption_key_id));
  return info.content_id.String() + tail;
}

// The committed set reads index blobs through a codec built on the same storage and transforms.
SharedManager::SharedManager(SharedOptions options)
    : options_(std::move(options)),
      committed_(options_.index_blobs, indexblob::Codec(options_.storage, options_.transforms),
                 options_.committed) {}

Result<std::unique_ptr<SharedManager>> SharedManager::Open(const Context& ctx,
                                                           SharedOptions options) {
  // The constructor is private; Open hands out a manager only after a first Refresh succeeds, so
  // view_ is built before anyone can call Committed.
  std::unique_ptr<SharedManager> m(new SharedManager(std::move(options)));
  RETURN_IF_ERROR(m->Refresh(ctx));
  return m;
}

Error SharedManager::Refresh(const Context& ctx) {
  // The load runs outside mu_, so readers keep the previous view meanwhile; only the time stamp
  // and the view swap are locked.
  RETURN_IF_ERROR(committed_.Load(ctx));
  std::unique_lock lock(mu_);
  last_load_ = Now();
  RebuildView();
  return Error();
}

bool SharedManager::RefreshDue() const {
  std::shared_lock lock(mu_);
  // Measured on the manager's own clock, so a test with a settable clock makes a refresh due by
  // advancing it.
  return Now() - last_load_ >= indexblob::kCommittedRefreshInterval;
}

void SharedManager::RebuildView() {
  // Own blobs the load has now listed are dropped so their entries are not served twice; the rest
  // stay until a later load lists them.
  std::vector<std::string> loaded = committed_.BlobIDs();
  // Own blobs the listing now shows are served by the loaded set.
  for (const std::string& id : loaded) own_.erase(id);
  std::vector<std::shared_ptr<const index::Index>> parts;
  parts.push_back(committed_.View());
  for (const auto& [id, idx] : own_) parts.push_back(idx);
  // With no own blobs the loaded view is used directly, otherwise a merged index over all parts.
  // Replacing the pointer leaves views handed out earlier intact, since their holders share
  // ownership.
  view_ = parts.size() == 1 ? parts[0] : std::make_shared<index::Merged>(std::move(parts));
  // Bumped on every rebuild, even when the blob set came out the same.
  revision_++;
}

Error SharedManager::AddOwnIndexBlobs(const std::vector<blob::Metadata>& blobs,
                                      const std::vector<gather::Bytes>& shards) {
  // Each written blob must pair with its plaintext shard, element i with element i.
  if (blobs.size() != shards.size()) {
    return Error::New(StrCat("index blobs written: ", blobs.size(), ", shards: ", shards.size()));
  }
  auto t = transforms().Current(Context::Background());
  if (t.failed()) return t.error();
  auto overhead = static_cast<uint32_t>((*t)->Encryptor().Overhead());
  std::unique_lock lock(mu_);
  for (size_t i = 0; i < blobs.size(); ++i) {
    ASSIGN_OR_RETURN_WRAP(auto idx, index::OpenBytes(shards[i].ToString(), overhead),
                          "unable to add committed content");
    // Keyed by blob id, so adding the same blob again replaces its index.
    own_[blobs[i].blob_id] = std::move(idx);
  }
  RebuildView();
  return Error();
}

std::shared_ptr<const index::Index> SharedManager::Committed() const {
  std::shared_lock lock(mu_);
  // Returns a shared reference; a later rebuild swaps view_ but the caller's copy stays valid.
  return view_;
}

Result<bool> SharedManager::IndexNames(const ID& id) const {
  // Part pointers are copied under the shared lock and searched without it, so a slow Find does
  // not hold up writers waiting for mu_.
  std::vector<std::shared_ptr<const index::Index>> parts;
  {
    std::shared_lock lock(mu_);
    parts.push_back(committed_.View());
    for (const auto& [blob_id, idx] : own_) parts.push_back(idx);
  }
  index::InfoRef ref;
  for (const auto& part : parts) {
    if (!part) continue;
    const index::Index* raw = part.get();
    // A watermark view hides deletions behind the deletion watermark; searching its unfiltered
    // index makes those entries count as named too.
    if (auto* w = dynamic_cast<const indexblob::WatermarkView*>(raw)) raw = w->Unfiltered().get();
    ASSIGN_OR_RETURN(bool found, raw->Find(id, &ref));
    // Any part holding an entry for the identifier, live or deleted, answers true.
    if (found) return true;
  }
  return false;
}

cache::ContentCache* SharedManager::CacheFor(const Info& info) const {
  // Prefixed identifiers use the metadata cache, the rest the content cache; either may be null,
  // which means reading from the storage.
  return info.content_id.HasPrefix() ? options_.metadata_cache.get() : options_.content_cache.get();
}

Error SharedManager::DecodeContent(const Context& ctx, const Info& info, std::string_view stored,
                                   gather::WriteBuffer* out) const {
  if (info.encryption_key_id != 0) {
    return Error::New(kUnsupportedEncryptionKeyID,
                      StrCat("unsupported encryption key ID: ", int(info.encryption_key_id)));
  }
  ASSIGN_OR_RETURN(auto t, options_.transforms->Current(ctx));
  // The digest is rebuilt from the identifier's hash bytes because ContentIV takes the IV from a
  // digest: a 16-byte hash is used whole, a longer one only by its last 16 bytes.
  hashing::Digest digest;
  std::string_view hash = info.content_id.Hash();
  digest.length = static_cast<uint8_t>(hash.size());
  std::copy(hash.begin(), hash.end(), digest.bytes);
  // Sized to the stored length and trimmed to the count DecryptTo returns.
  std::string plain(stored.size(), '\0');
  auto n = t->Encryptor().DecryptTo(
      stored, ContentIV(digest), std::span(reinterpret_cast<uint8_t*>(plain.data()), plain.size()));
  if (n.failed()) {
    // Any decryption failure becomes kInvalidChecksum, which ReadContent uses to decide whether to
    // evict a cached copy and retry.
    return n.error().Wrap(kInvalidChecksum, StrCat("invalid checksum at ", info.pack_blob_id,
                                                   " offset ", info.pack_offset, " length ",
                                                   info.packed_length, "/", stored.size()));
  }
  plain.resize(*n);
  // Compression header 0 means the decrypted bytes are the plaintext.
  if (info.compression_header_id == 0) {
    out->Write(plain);
    return Error();
  }
  ASSIGN_OR_RETURN(const compression::Compressor* c,
                   compression::CompressorByHeaderID(info.compression_header_id));
  RETURN_IF_ERROR_WRAP(c->Decompress(*out, gather::Bytes::FromView(plain), true),
                       "error decompressing");
  return Error();
}

Error SharedManager::ReadContent(const Context& ctx, const Info& info, gather::WriteBuffer* out,
                                 CacheUse cache_use) {
  // Reset first so that the buffer holds only this content, even when a caller reuses it.
  out->Reset();
  if (info.encryption_key_id != 0) {
    return Error::New(kUnsupportedEncryptionKeyID,
                      StrCat("unsupported encryption key ID: ", int(info.encryption_key_id)));
  }
  // A bypassed read gets a null cache, which sends fetch straight to the storage and rules out the
  // evict-and-retry below.
  cache::ContentCache* cache = cache_use == CacheUse::kUse ? CacheFor(info) : nullptr;
  const std::string key = CacheKey(info);
  gather::WriteBuffer stored;
  auto fetch = [&]() -> Error {
    Error err = cache ? cache->GetContent(ctx, key, info.pack_blob_id, info.pack_offset,
                                          info.packed_length, &stored)
                      : storage().GetBlob(ctx, info.pack_blob_id, info.pack_offset,
                                          info.packed_length, &stored);
    if (err.failed()) {
      // A missing pack is remembered so a later write stores the content again instead of
      // deduplicating against lost bytes.
      if (err.Is(blob::kBlobNotFound)) NoteMissingPack(info.pack_blob_id);
      return err.Wrap(StrCat("error getting cached content from blob \"", info.pack_blob_id, "\""));
    }
    return Error();
  };
  RETURN_IF_ERROR(fetch());
  Error err = DecodeContent(ctx, info, stored.ToString(), out);
  // The retry happens at most once, only for a cached read failing with kInvalidChecksum; its
  // second result is returned whatever it is.
  if (err.failed() && cache && err.Is(kInvalidChecksum)) {
    // A damaged cached copy must not fail every later read: drop it and
    // read once more from the storage.
    cache->Evict(key, info.pack_blob_id);
    // Both buffers are cleared so the second fetch and decode do not append to the first attempt's
    // bytes.
    stored.Reset();
    out->Reset();
    RETURN_IF_ERROR(fetch());
    err = DecodeContent(ctx, info, stored.ToString(), out);
  }
  return err;
}

void SharedManager::NoteMissingPack(std::string_view pack_blob_id) {
  std::unique_lock lock(mu_);
  missing_packs_.emplace(pack_blob_id);
}

bool SharedManager::PackMissing(std::string_view pack_blob_id) const {
  std::shared_lock lock(mu_);
  // The empty test skips the lookup in the usual case of no missing packs.
  return !missing_packs_.empty() && missing_packs_.count(pack_blob_id) > 0;
}

Error SharedManager::PrefetchPack(const Context& ctx, std::string_view pack_blob_id) {
  // A pack whose first character is the metadata pack prefix goes to the metadata cache; with no
  // cache of that kind there is nothing to prefetch and the call succeeds.
  bool metadata = pack_blob_id.substr(0, 1) == pack::kMetadataPackPrefix;
  cache::ContentCache* cache =
      metadata ? options_.metadata_cache.get() : options_.content_cache.get();
  if (!cache) return Error();
  return cache->PrefetchBlob(ctx, pack_blob_id);
}

}  // namespace tavro::content::manager
