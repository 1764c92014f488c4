/*
 * Buffers new and rewritten contents into pending packs, one per pack prefix, and turns each pack
 * and then an index of its entries into blobs in storage. A content is hashed, compressed when
 * that helps and encrypted before the exclusive lock is taken; it is then appended to its prefix's
 * pending pack. A full pack leaves the pending list for a background upload, and a pack whose
 * upload fails waits on a failed list that later writes and flushes retry. Uploaded entries
 * collect until Flush writes them as index blobs under a session whose marker blob must still
 * exist at commit. `mu_` guards the pack lists and entries; Lookup must run under it, and every
 * mutation first waits for a running flush to finish.
 */
#include "tavro/content/manager/write_manager.h"

#include <algorithm>
#include <mutex>
#include <span>
#include <utility>
#include <vector>

#include "common/strings.h"
#include "tavro/blob/errors.h"
#include "tavro/compression/decision.h"
#include "tavro/content/index/builder.h"
#include "tavro/content/iv.h"
#include "tavro/content/manager/errors.h"
#include "tavro/content/manager/write_manager_pack.h"
#include "tavro/content/pack/ids.h"
#include "tavro/content/pack/layout.h"

namespace tavro::content::manager {

using velmora::StrCat;
namespace gather = velmora::gather;

namespace {

// The digest holds only the hash part of the ID, so the content IV built from it is the same for a
// given hash whatever the prefix.
hashing::Digest DigestOf(const ID& id) {
  hashing::Digest d;
  std::string_view h = id.Hash();
  d.length = static_cast<uint8_t>(h.size());
  std::copy(h.begin(), h.end(), d.bytes);
  return d;
}

Error NotFound() { return Error::New(kContentNotFound); }

// The stored bytes of `info` from a pack's bytes in memory, which start
// `pack_bytes_offset` bytes into the pack.
Result<std::string> StoredBytes(const gather::Bytes& pack_bytes, int64_t pack_bytes_offset,
                                const Info& info) {
  // If the content starts before the bytes in memory, `b` stays empty and the length check fails.
  // For example, with `pack_bytes_offset` 1000, `pack_offset` 1200 and length 50, bytes 200 to 249
  // of `pack_bytes` are taken, and a buffer that ends earlier gives a short slice and the error.
  gather::Bytes b;
  if (info.pack_offset >= pack_bytes_offset) {
    b = pack_bytes.Slice(static_cast<size_t>(info.pack_offset - pack_bytes_offset),
                         info.packed_length);
  }
  if (b.Length() != info.packed_length) {
    return Error::New(StrCat("error appending pending content data to buffer: ", b.Length(), " of ",
                             info.packed_length, " bytes at offset ", info.pack_offset));
  }
  return b.ToString();
}

}  // namespace

// The first forced flush is due one interval after construction, and the activity clock starts now
// so that no pause is seen at once.
WriteManager::WriteManager(SharedManager* shared, WriterOptions options)
    : shared_(shared),
      options_(std::move(options)),
      skew_check_(options_.clock_skew_check),
      verify_invariants_(options_.verify_invariants) {
  next_forced_flush_ = shared_->Now() + kForcedFlushInterval;
  last_activity_ = shared_->Now();
}

WriteManager::~WriteManager() = default;

void WriteManager::Log(std::string_view line) const {
  if (options_.log) options_.log(line);
}

// Refreshes only when automatic refresh is on and the shared manager reports a refresh as due;
// otherwise it does nothing.
Error WriteManager::MaybeRefresh(const Context& ctx) {
  if (!auto_refresh_ || !shared_->RefreshDue()) return Error();
  RETURN_IF_ERROR_WRAP(shared_->Refresh(ctx), "error refreshing indexes");
  return Error();
}

// A gap of at least `kSuspendThreshold` since the last write or flush marks the reused committed
// contents for a check at the next index flush, since others may have removed them during the
// pause. It takes its own mutex because callers may hold `mu_` shared or not at all.
void WriteManager::NoteActivity() {
  std::lock_guard lock(dedup_mu_);
  Time now = shared_->Now();
  if (now - last_activity_ >= kSuspendThreshold) recheck_deduplicated_ = true;
  last_activity_ = now;
}

// Called while `mu_` is held only shared, so `dedup_mu_` guards the set against other readers.
void WriteManager::NoteDeduplicated(const ID& id) {
  std::lock_guard lock(dedup_mu_);
  deduplicated_.insert(id);
}

// Pending packs are keyed by prefix and must be searched by ID; the writing and failed lists are
// keyed by pack ID. A pack that is uploaded leaves both lists, so this returns null and reads of
// it go to storage.
std::shared_ptr<WriteManager::Pack> WriteManager::PackInMemory(std::string_view pack_id) const {
  for (const auto& [prefix, p] : pending_) {
    if (p->id == pack_id) return p;
  }
  if (auto it = writing_.find(pack_id); it != writing_.end()) return it->second;
  if (auto it = failed_.find(pack_id); it != failed_.end()) return it->second;
  return nullptr;
}

// Collects every copy of `id` from pending, writing and failed packs, uploaded-but-unindexed
// entries and the committed index, and keeps the greatest by InfoGreaterThan. Only the committed
// copy is flagged as committed. The caller must hold `mu_`, shared or exclusive.
Result<std::optional<WriteManager::Found>> WriteManager::Lookup(const ID& id) const {
  std::optional<Found> best;
  auto consider = [&](const Info& info, bool committed) {
    if (!best || InfoGreaterThan(info, best->info)) best = Found{info, nullptr, committed};
  };
  for (const auto* packs : {&pending_, &writing_, &failed_}) {
    for (const auto& [key, p] : *packs) {
      if (auto it = p->items.find(id); it != p->items.end()) consider(it->second, false);
    }
  }
  if (auto it = written_.find(id); it != written_.end()) consider(it->second, false);
  // Read under the same lock as the entries above: a flush commits this
  // writer's entries and only then clears them, so a committed set read
  // before the lock could miss a deletion the flush just moved there.
  Info committed;
  ASSIGN_OR_RETURN(bool found, shared_->Committed()->GetInfo(id, &committed));
  if (found) consider(committed, true);
  // The winner is served from memory only when its own pack is still held here.
  if (best) best->in_memory = PackInMemory(best->info.pack_blob_id);
  return best;
}

// The committed index is already consulted by Lookup; the shared manager's answer is asked outside
// the lock when nothing is found here.
Result<bool> WriteManager::IndexNames(const ID& id) const {
  {
    std::shared_lock lock(mu_);
    ASSIGN_OR_RETURN(auto found, Lookup(id));
    if (found) return true;
  }
  return shared_->IndexNames(id);
}

// Bytes before `in_memory_from` were moved to the spool, and the rest are in memory. A pending
// pack uses its live spooled count and buffer; a pack that left pending uses the snapshot from
// that moment, since its upload may spool more. For example, with 3 MiB spooled, a content at
// offset 2 MiB is read from the spool and one at 3.5 MiB from the buffer at 0.5 MiB.
Result<std::string> WriteManager::InMemoryBytes(const Found& found) const {
  const Pack& p = *found.in_memory;
  const int64_t in_memory_from = p.left_pending ? p.frozen_offset : p.spooled;
  if (found.info.pack_offset < in_memory_from) {
    gather::WriteBuffer spooled;
    RETURN_IF_ERROR_WRAP(p.spool->Read(found.info.pack_offset, found.info.packed_length, &spooled),
                         StrCat("error reading pending content data of pack ", p.id));
    return spooled.View().ToString();
  }
  return StoredBytes(p.left_pending ? p.frozen : p.data.View(), in_memory_from, found.info);
}

// Hashes the plaintext with the current hash function and forms the ID from the prefix and the
// digest. If a live copy exists in a pack that is not missing, nothing is written and the ID is
// returned; otherwise the content goes to a pending pack.
Result<ID> WriteManager::WriteContent(const Context& ctx, const gather::Bytes& data,
                                      std::string_view prefix, compression::HeaderID compressor) {
  // Failed packs are retried before anything else so that a write does not stack onto a backlog of
  // unsent packs.
  NoteActivity();
  RETURN_IF_ERROR(RetryFailedPacksIfAny(ctx));
  RETURN_IF_ERROR(ValidatePrefix(prefix));
  ASSIGN_OR_RETURN(auto t, shared_->transforms().Current(ctx));
  ASSIGN_OR_RETURN_WRAP(hashing::Digest digest, t->HashFunc().Sum(data.Chunks()), "invalid hash");
  ASSIGN_OR_RETURN_WRAP(ID id, ID::FromHash(prefix, digest.str()), "invalid hash");
  RETURN_IF_ERROR(MaybeRefresh(ctx));

  std::optional<Info> previous;
  bool flush_due = false;
  {
    std::shared_lock lock(mu_);
    ASSIGN_OR_RETURN(auto found, Lookup(id));
    // A deleted copy, or a copy whose pack the shared manager reports missing, is written again
    // rather than reused.
    if (found && !found->info.deleted && !shared_->PackMissing(found->info.pack_blob_id)) {
      stats_.deduplicated_contents++;
      stats_.deduplicated_bytes += data.Length();
      // Only reuse of a committed copy is recorded, since only that copy can vanish through others
      // while this session is open.
      if (found->committed) NoteDeduplicated(id);
      return id;
    }
    // The found copy, even a deleted one, gives the base for a strictly later timestamp.
    if (found) previous = found->info;
    // Read under the lock because the deadline is reset by flushes under the exclusive lock.
    flush_due = shared_->Now() >= next_forced_flush_;
  }
  // Flush takes `mu_` exclusively, so it runs only after the shared lock is released.
  if (flush_due) RETURN_IF_ERROR_WRAP(Flush(ctx), "unable to flush old pending writes");
  // `only_if_absent` makes AddSealed repeat the reuse check under the exclusive lock.
  return AddToPack(ctx, id, data, compressor, /*deleted=*/false, previous, /*only_if_absent=*/true);
}

// Keeps the new entry's timestamp strictly later than `previous`. With now 100 and previous 100 it
// gives 101; with previous 105 it gives 106; with now 110 and previous 105 it gives 110.
int64_t WriteManager::NextTimestamp(const std::optional<Info>& previous) const {
  int64_t now = shared_->Now().UnixSeconds();
  if (previous && now <= previous->timestamp_seconds) return previous->timestamp_seconds + 1;
  return now;
}

Result<ID> WriteManager::AddToPack(const Context& ctx, const ID& id, const gather::Bytes& plaintext,
                                   compression::HeaderID compressor, bool deleted,
                                   std::optional<Info> previous, bool only_if_absent) {
  ASSIGN_OR_RETURN(format::MutableParameters params,
                   shared_->transforms().Format().GetMutableParameters(ctx));
  ASSIGN_OR_RETURN(auto t, shared_->transforms().Current(ctx));

  // Compression and encryption run before the lock. The compressed form is
  // kept only when shorter than the plaintext, so it is written into the
  // block that receives the sealed plaintext when it is not kept: an
  // incompressible content needs one block, not two. The sealed bytes go
  // into the pack as they are, not copied.
  const auto& encryptor = t->Encryptor();
  const size_t length = static_cast<size_t>(plaintext.Length());
  size_t sealed_length = encryptor.EncryptedLength(length);
  // Left uninitialised: compression and encryption write what is used.
  gather::Block sealed =
      gather::NewBlock(std::max(sealed_length, length + compression::kCompressIntoSlack));
  const std::string quoted = "\"" + id.String() + "\"";
  ASSIGN_OR_RETURN_WRAP(compression::CompressionOutcome outcome,
                        compression::CompressContent(
                            {compressor, params.index_version, id.HasPrefix()}, plaintext,
                            std::span(sealed.get(), length + compression::kCompressIntoSlack)),
                        "unable to encrypt " + quoted);
  const std::string iv(ContentIV(DigestOf(id)));
  // Compression kept a shorter form, which lies in the old block. The block stays alive as
  // `compressed` while a new block of the smaller sealed length receives the ciphertext.
  if (outcome.header_id != compression::kNoCompression) {
    sealed_length = encryptor.EncryptedLength(static_cast<size_t>(outcome.stored.Length()));
    gather::Block compressed = std::exchange(sealed, gather::NewBlock(sealed_length));
    RETURN_IF_ERROR_WRAP(
        encryptor.EncryptTo(outcome.stored.Chunks(), iv,
                            std::span(reinterpret_cast<uint8_t*>(sealed.get()), sealed_length)),
        "unable to encrypt " + quoted);
  } else {
    // Compression was not kept, so the plaintext is encrypted into the same block, over whatever
    // compression left there.
    RETURN_IF_ERROR_WRAP(
        encryptor.EncryptTo(plaintext.Chunks(), iv,
                            std::span(reinterpret_cast<uint8_t*>(sealed.get()), sealed_length)),
        "unable to encrypt " + quoted);
  }

  Info entry;
  entry.content_id = id;
  // Lengths are stored as 32-bit fields in the entry.
  entry.original_length = static_cast<uint32_t>(plaintext.Length());
  entry.packed_length = static_cast<uint32_t>(sealed_length);
  entry.compression_header_id = outcome.header_id;
  entry.format_version = static_cast<uint8_t>(params.version);
  entry.deleted = deleted;
  // The pack buffer is filled by a callback so that AddSealed sets the offset and appends the
  // bytes in one step under the lock.
  return AddSealed(
      ctx, params, entry,
      [&](gather::WriteBuffer& data) {
        // Small contents are copied so a pack of many of them stays a few
        // chunks.
        constexpr size_t kAdoptFrom = 64 << 10;
        // With the 64 KiB threshold, a 100 KiB content hands its block to the pack buffer, while a
        // 4 KiB content is copied into it.
        if (sealed_length >= kAdoptFrom) {
          data.Adopt(std::move(sealed), sealed_length);
        } else {
          data.Write(sealed.get(), sealed_length);
        }
      },
      std::move(previous), only_if_absent);
}

// Appends one already-sealed content to its prefix's pending pack under the exclusive lock.
// `entry` comes with its lengths, compression and format version, and pack, offset and timestamp
// are set here. When `only_if_absent` is set, a live copy that appeared since the caller's check
// ends the call without writing.
Result<ID> WriteManager::AddSealed(const Context& ctx, const format::MutableParameters& params,
                                   Info entry,
                                   const std::function<void(gather::WriteBuffer&)>& write,
                                   std::optional<Info> previous, bool only_if_absent) {
  const ID& id = entry.content_id;
  Lock lock(mu_);
  ASSIGN_OR_RETURN(auto found, Lookup(id));
  if (found && only_if_absent && !found->info.deleted &&
      !shared_->PackMissing(found->info.pack_blob_id)) {
    stats_.deduplicated_contents++;
    stats_.deduplicated_bytes += entry.original_length;
    return id;  // another thread stored it meanwhile
  }
  // The newest known copy, whether found now or passed in, sets the floor for the new timestamp.
  if (found && (!previous || InfoGreaterThan(found->info, *previous))) previous = found->info;
  RETURN_IF_ERROR(WaitNotFlushing(ctx, lock));
  if (!failed_.empty()) {
    RETURN_IF_ERROR_WRAP(RetryFailedPacks(ctx, lock), "error writing previously failed pack");
    // Retrying releases the lock, so a flush may have started meanwhile and is waited out again.
    RETURN_IF_ERROR(WaitNotFlushing(ctx, lock));
  }
  // Packs are split by the pack prefix derived from the ID, so contents with different prefixes go
  // to different pending packs.
  ASSIGN_OR_RETURN_WRAP(std::shared_ptr<Pack> pack, PendingPackLocked(ctx, pack::PackPrefixFor(id)),
                        "unable to create pending pack");
  entry.pack_blob_id = pack->id;
  entry.timestamp_seconds = NextTimestamp(previous);
  // Taken before `write` appends, so the offset points at the content's first byte.
  entry.pack_offset = static_cast<uint32_t>(pack->Length());
  write(pack->data);
  pack->items[id] = entry;
  revision_++;
  stats_.written_contents++;
  stats_.written_bytes += entry.original_length;

  SpoolLocked(*pack);
  CheckInvariantsLocked();
  // A pack reaching `max_pack_size` leaves the pending list, so the next content with this prefix
  // starts a new pack.
  if (pack->Length() >= params.max_pack_size) {
    MoveToWritingLocked(pack);
    StartPackUpload(ctx, pack, lock);
    // StartPackUpload returns with the lock released, and the wait below needs it held.
    lock.lock();
    // Backpressure: a writer that fills packs faster than they upload
    // waits here rather than piling up packs in memory.
    RETURN_IF_ERROR(
        ctx.Wait(changed_, lock, [&] { return background_uploads_ <= kMaxBackgroundPackUploads; }));
  }
  return id;
}

// The count rises under the lock before the task starts, so Flush and the backpressure wait see
// the upload at once. The lock is released before the start, and the task takes `mu_` again only
// after WritePack, to decrease the count and wake waiters.
void WriteManager::StartPackUpload(const Context& ctx, const std::shared_ptr<Pack>& pack,
                                   Lock& lock) {
  background_uploads_++;
  lock.unlock();
  uploads_.Start([this, ctx, pack] {
    // A failure leaves the pack on the failed list, retried by the next
    // write or flush; nothing is lost, so it is only logged here.
    Error err = WritePack(ctx, pack);
    if (err.failed()) Log("background pack upload failed: " + err.text());
    Lock done(mu_);
    background_uploads_--;
    changed_.notify_all();
  });
}

// Blocks until every background upload started by AddSealed has finished, whatever its outcome.
Error WriteManager::WaitForPackUploads(const Context& ctx) {
  Lock lock(mu_);
  return ctx.Wait(changed_, lock, [&] { return background_uploads_ == 0; });
}

// Must be called with `mu_` held. `frozen` and `frozen_offset` record what readers may use, since
// WritePack may spool further bytes and append the index afterwards.
void WriteManager::MoveToWritingLocked(const std::shared_ptr<Pack>& pack) {
  pending_.erase(pack->prefix);
  pack->frozen = pack->data.Share();
  pack->frozen_offset = pack->spooled;
  pack->left_pending = true;
  writing_[pack->id] = pack;
}

// For example, a 900 KiB buffer stays in memory and a 1.2 MiB buffer goes to the spool; without a
// spool the whole pack stays in memory.
void WriteManager::SpoolLocked(Pack& pack) {
  // Written out a piece at a time rather than per content: small contents
  // would cost a system call each.
  constexpr size_t kSpoolPiece = 1 << 20;
  if (!pack.spool || pack.data.Length() < kSpoolPiece) return;
  Error err = pack.MoveToSpool();
  // Nothing is lost: the bytes stay in memory and go out with the next
  // piece or when the pack is written.
  if (err.failed()) Log("unable to spool pack " + pack.id + ": " + err.text());
}

// The session comes first because new pack IDs include the session ID. An existing pending pack
// for the prefix is reused; a new one starts with the repository format bytes and is registered as
// pending.
Result<std::shared_ptr<WriteManager::Pack>> WriteManager::PendingPackLocked(
    const Context& ctx, std::string_view prefix) {
  RETURN_IF_ERROR(EnsureSessionLocked(ctx));
  if (auto it = pending_.find(prefix); it != pending_.end()) return it->second;
  ASSIGN_OR_RETURN(std::string format_bytes,
                   shared_->transforms().Format().RepositoryFormatBytes(ctx));
  auto p = std::make_shared<Pack>();
  p->prefix = std::string(prefix);
  p->id = pack::NewPackID(prefix, session_->id);
  auto spool = shared_->storage().NewSpool(ctx, p->id);
  if (spool.ok()) {
    p->spool = std::move(*spool);
  } else {
    // Not fatal: the pack is then held in memory and written whole.
    Log("unable to start a spool for pack " + p->id + ": " + spool.error().text());
  }
  pack::StartPack(&p->data, format_bytes);
  pending_[p->prefix] = p;
  return p;
}

// A first call opens a session and writes its marker; if the marker fails, the session is dropped,
// so the next call starts afresh. Later calls write a newer marker once
// `kSessionCheckpointInterval` has passed since the last one.
Error WriteManager::EnsureSessionLocked(const Context& ctx) {
  Time now = shared_->Now();
  if (!session_) {
    Session s;
    s.id = pack::NewSessionID(now);
    s.start_time = now;
    session_ = s;
    Error err = WriteMarkerLocked(ctx);
    if (err.failed()) session_.reset();
    return err;
  }
  if (now - session_->checkpoint_time >= kSessionCheckpointInterval) {
    RETURN_IF_ERROR(WriteMarkerLocked(ctx));
  }
  return Error();
}

// Stores a marker recording the session's start and this checkpoint. Older markers whose deletion
// fails for a reason other than absence stay listed, and the index flush deletes them at commit.
// The newest marker is always last in the list.
Error WriteManager::WriteMarkerLocked(const Context& ctx) {
  ASSIGN_OR_RETURN(auto t, shared_->transforms().Current(ctx));
  Time now = shared_->Now();
  pack::SessionInfo info{session_->id, session_->start_time, now, options_.user_name,
                         options_.host_name};
  ASSIGN_OR_RETURN(std::string marker, pack::WriteSessionMarker(ctx, shared_->storage(), *t, info));
  session_->checkpoint_time = now;
  // The older markers go only after a newer one is stored, so a marker
  // exists at every moment.
  std::vector<std::string> kept;
  for (const std::string& old : session_->marker_ids) {
    Error err = shared_->storage().DeleteBlob(ctx, old);
    if (err.failed() && !err.Is(blob::kBlobNotFound)) kept.push_back(old);
  }
  kept.push_back(marker);
  session_->marker_ids = std::move(kept);
  // Compares the local clock with the storage's modification time of the marker just written. The
  // difference is taken as a magnitude, so either direction counts. The marker and checkpoint time
  // are already updated when the skew error is returned.
  if (skew_check_) {
    ASSIGN_OR_RETURN(blob::Metadata m, shared_->storage().GetMetadata(ctx, marker));
    Time local = shared_->Now();
    auto skew = local - m.timestamp;
    if (skew < decltype(skew)::zero()) skew = -skew;
    if (skew > kMaxClockSkew) {
      return Error::New(
          kClockSkew,
          StrCat("clock skew detected: local clock is out of sync with modTime by more than "
                 "allowed 5m0s (local: ",
                 local.Rfc3339Utc(), " modTime: ", m.timestamp.Rfc3339Utc(),
                 " skew: ", std::chrono::duration_cast<std::chrono::seconds>(skew).count(), "s)"));
    }
  }
  return Error();
}

// Blocks on `changed_` until `flushing_` is clear; Flush notifies when it clears the flag.
Error WriteManager::WaitNotFlushing(const Context& ctx, Lock& lock) {
  return ctx.Wait(changed_, lock, [&] { return !flushing_; });
}

// Runs without `mu_` and uploads one pack, then updates the lists under the lock. A pack whose
// items were all removed uploads nothing and simply leaves the lists. On failure the pack goes to
// the failed list; on success its entries join the set awaiting the index flush, and its buffers
// are dropped.
Error WriteManager::WritePack(const Context& ctx, const std::shared_ptr<Pack>& pack) {
  Error err = [&]() -> Error {
    ASSIGN_OR_RETURN(format::MutableParameters params,
                     shared_->transforms().Format().GetMutableParameters(ctx));
    ASSIGN_OR_RETURN(auto t, shared_->transforms().Current(ctx));
    index::Builder entries;
    for (const auto& [id, info] : pack->items) entries.Add(info);
    if (entries.empty()) return Error();
    // A retried pack already has its local index appended, and `finished` keeps it from being
    // appended twice.
    if (!pack->finished) {
      RETURN_IF_ERROR(
          pack::FinishPack(&pack->data, entries, params.index_version, *t, pack->spooled));
      pack->finished = true;
    }
    // Readers of a pack that left the pending list use `frozen` and the
    // spool's first `frozen_offset` bytes, so the rest may move meanwhile.
    Error put;
    int64_t length = 0;
    if (pack->spool) {
      // Moves the remaining buffered bytes, with the index, into the spool, so the spool holds the
      // whole pack before it is put.
      put = pack->MoveToSpool();
      length = pack->spool->Length();
      if (put.ok()) put = shared_->storage().PutSpool(ctx, pack->id, *pack->spool, {});
    } else {
      gather::Bytes bytes = pack->data.View();
      length = static_cast<int64_t>(bytes.Length());
      put = shared_->storage().PutBlob(ctx, pack->id, bytes, {});
    }
    if (put.failed()) {
      return put.Wrap(StrCat("can't save pack data blob ", pack->id))
          .Wrap("error writing pack file");
    }
    stats_.uploaded_packs++;
    if (options_.on_upload) options_.on_upload(length);
    return Error();
  }();

  Lock lock(mu_);
  writing_.erase(pack->id);
  failed_.erase(pack->id);
  if (err.failed()) {
    // `any_failed_` is what RetryFailedPacksIfAny reads without the lock.
    failed_[pack->id] = pack;
    any_failed_ = true;
    changed_.notify_all();
    return err.Wrap("error writing pack");
  }
  for (const auto& [id, info] : pack->items) {
    // An ID already waiting for the index flush keeps whichever entry PickWinner chooses.
    auto [it, added] = written_.try_emplace(id, info);
    if (!added) it->second = PickWinner(it->second, info);
  }
  // The bytes are stored; reads now go to the storage.
  pack->data = gather::WriteBuffer();
  pack->frozen = gather::Bytes();
  pack->spool.reset();
  CheckInvariantsLocked();
  changed_.notify_all();
  return Error();
}

// Retries failed packs only when some are recorded, waiting first for any flush in progress.
Error WriteManager::RetryFailedPacksIfAny(const Context& ctx) {
  // Read without the lock: every write asks, and a pack that fails just
  // after is retried by the next write or the flush.
  if (!any_failed_) return Error();
  Lock lock(mu_);
  RETURN_IF_ERROR(WaitNotFlushing(ctx, lock));
  RETURN_IF_ERROR_WRAP(RetryFailedPacks(ctx, lock), "error writing previously failed pack");
  return Error();
}

// Moves every failed pack back to the writing list, uploads them with the lock released, and locks
// again; WritePack puts any that fail back on the failed list. The first error ends the call.
// Otherwise the loop repeats for packs that failed meanwhile, such as background uploads.
Error WriteManager::RetryFailedPacks(const Context& ctx, Lock& lock) {
  while (!failed_.empty()) {
    std::vector<std::shared_ptr<Pack>> packs;
    for (auto& [id, p] : failed_) {
      writing_[id] = p;
      packs.push_back(p);
    }
    failed_.clear();
    any_failed_ = false;
    lock.unlock();
    Error first;
    for (const auto& p : packs) {
      Error err = WritePack(ctx, p);
      if (err.failed() && first.ok()) first = err;
    }
    lock.lock();
    if (first.failed()) return first;
  }
  return Error();
}

// Uploads every pack held here and then writes the index of all uploaded entries. `flushing_`
// holds back writes and deletions for the whole call, and it is cleared with a notification on
// success or error.
Error WriteManager::Flush(const Context& ctx) {
  NoteActivity();
  Lock lock(mu_);
  RETURN_IF_ERROR(WaitNotFlushing(ctx, lock));
  flushing_ = true;
  Error err = [&]() -> Error {
    // An upload still running may fail after the retry: wait for them all
    // and retry again, or its contents would miss this flush's index.
    for (;;) {
      RETURN_IF_ERROR_WRAP(RetryFailedPacks(ctx, lock), "error writing previously failed pack");
      RETURN_IF_ERROR(ctx.Wait(changed_, lock, [&] { return writing_.empty(); }));
      if (failed_.empty()) break;
    }
    std::vector<std::shared_ptr<Pack>> packs;
    // MoveToWritingLocked removes the pack from `pending_`, so this loop empties the map.
    while (!pending_.empty()) {
      packs.push_back(pending_.begin()->second);
      MoveToWritingLocked(packs.back());
    }
    if (!packs.empty()) {
      lock.unlock();
      Error first;
      for (const auto& p : packs) {
        Error e = WritePack(ctx, p);
        if (e.failed() && first.ok()) first = e;
      }
      lock.lock();
      // Failed packs stay on the failed list, so the entries of the packs that succeeded wait in
      // `written_` for the next flush.
      if (first.failed()) return first.Wrap("error writing pending content");
    }
    return FlushIndexes(ctx, lock);
  }();
  flushing_ = false;
  changed_.notify_all();
  return err;
}

// Writes `written_` as index blobs of the current session and commits it by deleting its markers.
// While index flushes are disabled or nothing is waiting, only the forced-flush deadline moves. On
// success the entries, session and reuse record are cleared; on error they stay for the next
// flush.
Error WriteManager::FlushIndexes(const Context& ctx, Lock& lock) {
  if (index_flush_disabled_ > 0) {
    Log("not flushing index because flushes are currently disabled");
    next_forced_flush_ = shared_->Now() + kForcedFlushInterval;
    return Error();
  }
  if (written_.empty()) {
    next_forced_flush_ = shared_->Now() + kForcedFlushInterval;
    return Error();
  }
  RETURN_IF_ERROR(EnsureSessionLocked(ctx));
  // Copied so that the marker list used outside the lock cannot change meanwhile.
  const Session session = *session_;
  // The entries are not copied: the flushing flag holds every change back,
  // so they stay as they are while the lock is released for the uploads.
  std::vector<const Info*> entries;
  entries.reserve(written_.size());
  for (const auto& [id, info] : written_) entries.push_back(&info);
  bool recheck = false;
  std::vector<ID> deduplicated;
  {
    std::lock_guard dedup(dedup_mu_);
    recheck = recheck_deduplicated_;
    // The reuse list is copied only when a long pause was seen, since only then is it checked.
    if (recheck) deduplicated.assign(deduplicated_.begin(), deduplicated_.end());
  }
  ASSIGN_OR_RETURN(format::MutableParameters params,
                   shared_->transforms().Format().GetMutableParameters(ctx));

  lock.unlock();
  Error err = [&]() -> Error {
    // Both checks run before any index blob is written, so a refused session leaves no index
    // naming its packs.
    RETURN_IF_ERROR(CheckSessionAlive(ctx, session));
    if (recheck) RETURN_IF_ERROR(CheckDeduplicated(ctx, deduplicated));
    // Index blobs hold the index alone: the random suffix is for the local
    // index a pack ends with, whose bytes would otherwise repeat.
    ASSIGN_OR_RETURN_WRAP(std::vector<gather::Bytes> shards,
                          index::BuildShards(std::move(entries), params.index_version,
                                             /*stable=*/true, kMaxIndexShardSize),
                          "unable to build pack index");
    ASSIGN_OR_RETURN_WRAP(std::vector<blob::Metadata> blobs,
                          shared_->index_blobs().WriteIndexBlobs(ctx, shards, session.id),
                          "error writing index blob");
    for (const blob::Metadata& m : blobs) {
      stats_.uploaded_index_blobs++;
      if (options_.on_upload) options_.on_upload(m.length);
    }
    // The markers are deleted only after the index blobs are stored. A failed deletion ends the
    // call before the blobs are registered, and the entries stay for the next flush.
    for (const std::string& marker : session.marker_ids) {
      Error del = shared_->storage().DeleteBlob(ctx, marker);
      if (del.failed() && !del.Is(blob::kBlobNotFound)) {
        return del.Wrap(StrCat("failed to delete session marker ", marker))
            .Wrap("unable to commit session");
      }
    }
    return shared_->AddOwnIndexBlobs(blobs, shards);
  }();
  lock.lock();
  if (err.failed()) return err;
  written_.clear();
  session_.reset();
  {
    std::lock_guard dedup(dedup_mu_);
    deduplicated_.clear();
    recheck_deduplicated_ = false;
  }
  next_forced_flush_ = shared_->Now() + kForcedFlushInterval;
  return Error();
}

// Only the newest marker is checked; every session has one, because WriteMarkerLocked always
// appends the marker it stored.
Error WriteManager::CheckSessionAlive(const Context& ctx, const Session& session) {
  const std::string& marker = session.marker_ids.back();
  auto m = shared_->storage().GetMetadata(ctx, marker);
  if (m.ok()) return Error();
  if (m.error().Is(blob::kBlobNotFound)) {
    return Error::New(kSessionMarkerRemoved,
                      StrCat("session marker ", marker,
                             " was removed before the session's index was written; its packs may "
                             "have been deleted, so the session is not committed"));
  }
  return m.error().Wrap("unable to check session marker");
}

// Refreshes first so that deletions by others are seen. Each reused ID must still be in the
// committed index and not deleted.
Error WriteManager::CheckDeduplicated(const Context& ctx, const std::vector<ID>& ids) {
  RETURN_IF_ERROR_WRAP(shared_->Refresh(ctx), "error refreshing indexes");
  auto committed = shared_->Committed();
  Info info;
  for (const ID& id : ids) {
    ASSIGN_OR_RETURN(bool found, committed->GetInfo(id, &info));
    if (!found || info.deleted) {
      return Error::New(kDeduplicatedContentMissing,
                        StrCat("content ", id.String(),
                               " that this session reused before a long pause is no longer in "
                               "the repository"));
    }
  }
  return Error();
}

// The winning copy is found under the shared lock. In-memory bytes are copied out there and
// decoded after the lock is released; otherwise the content is read from storage. A deleted copy
// counts as not found unless `include_deleted` is set.
Error WriteManager::GetContent(const Context& ctx, const ID& id, gather::WriteBuffer* out,
                               bool include_deleted) {
  out->Reset();
  RETURN_IF_ERROR(MaybeRefresh(ctx));
  Info info;
  std::optional<std::string> stored;
  {
    std::shared_lock lock(mu_);
    ASSIGN_OR_RETURN(auto found, Lookup(id));
    if (!found || (found->info.deleted && !include_deleted)) return NotFound();
    info = found->info;
    if (found->in_memory) {
      ASSIGN_OR_RETURN(std::string bytes, InMemoryBytes(*found));
      stored = std::move(bytes);
    }
  }
  if (stored) return shared_->DecodeContent(ctx, info, *stored, out);
  return shared_->ReadContent(ctx, info, out);
}

Result<std::string> WriteManager::GetContent(const Context& ctx, const ID& id) {
  gather::WriteBuffer out;
  RETURN_IF_ERROR(GetContent(ctx, id, &out));
  return out.ToString();
}

// Returns the winning entry even when it is a deletion.
Result<Info> WriteManager::ContentInfo(const Context& ctx, const ID& id) {
  RETURN_IF_ERROR(MaybeRefresh(ctx));
  std::shared_lock lock(mu_);
  ASSIGN_OR_RETURN(auto found, Lookup(id));
  if (!found) return NotFound();
  return found->info;
}

// A live copy in this prefix's pending pack is dropped outright. Any other copy still present then
// receives a deletion entry in the pending pack, made from that copy with a strictly later
// timestamp. It fails with not found only when there was no copy at all.
Error WriteManager::DeleteContent(const Context& ctx, const ID& id) {
  RETURN_IF_ERROR(MaybeRefresh(ctx));
  Lock lock(mu_);
  RETURN_IF_ERROR(WaitNotFlushing(ctx, lock));
  const std::string_view prefix = pack::PackPrefixFor(id);
  bool dropped = false;
  if (auto pit = pending_.find(prefix); pit != pending_.end()) {
    auto& items = pit->second->items;
    // Only an entry that lives in this very pending pack is dropped; an entry that refers to
    // another pack, as a deletion entry does, stays.
    if (auto it = items.find(id);
        it != items.end() && !it->second.deleted && it->second.pack_blob_id == pit->second->id) {
      // Its bytes stay in the buffer, unreferenced.
      items.erase(it);
      dropped = true;
      revision_++;
    }
  }
  // An older copy elsewhere (stored, or committed by anyone) would win
  // again without a deletion entry of its own.
  ASSIGN_OR_RETURN(auto found, Lookup(id));
  if (!found) return dropped ? Error() : NotFound();
  // Already deleted: a second deletion entry would add nothing.
  if (found->info.deleted) return Error();
  Info deletion = found->info;
  deletion.deleted = true;
  deletion.timestamp_seconds = NextTimestamp(found->info);
  ASSIGN_OR_RETURN_WRAP(std::shared_ptr<Pack> pack, PendingPackLocked(ctx, prefix),
                        "unable to create pending pack");
  pack->items[id] = deletion;
  revision_++;
  CheckInvariantsLocked();
  return Error();
}

// Decodes the winning copy and stores its plaintext again with the same compressor and a later
// timestamp, whether or not a copy already exists. Undelete clears the deleted flag and returns
// early for a live content; rewrite keeps the flag as it is.
Error WriteManager::StoreAgain(const Context& ctx, const ID& id, bool undelete) {
  RETURN_IF_ERROR(MaybeRefresh(ctx));
  Info info;
  std::optional<std::string> stored;
  {
    std::shared_lock lock(mu_);
    ASSIGN_OR_RETURN(auto found, Lookup(id));
    if (!found) return NotFound();
    if (undelete && !found->info.deleted) return Error();
    info = found->info;
    if (found->in_memory) {
      ASSIGN_OR_RETURN(std::string bytes, InMemoryBytes(*found));
      stored = std::move(bytes);
    }
  }
  gather::WriteBuffer plain;
  Error err = stored ? shared_->DecodeContent(ctx, info, *stored, &plain)
                     : shared_->ReadContent(ctx, info, &plain, SharedManager::CacheUse::kBypass);
  RETURN_IF_ERROR_WRAP(err, "unable to get content data and info");
  bool deleted = undelete ? false : info.deleted;
  RETURN_IF_ERROR(AddToPack(ctx, id, plain.View(), info.compression_header_id, deleted, info,
                            /*only_if_absent=*/false));
  return Error();
}

Error WriteManager::UndeleteContent(const Context& ctx, const ID& id) {
  return StoreAgain(ctx, id, /*undelete=*/true);
}

Error WriteManager::RewriteContent(const Context& ctx, const ID& id) {
  return StoreAgain(ctx, id, /*undelete=*/false);
}

// Stores again the sealed bytes of `info` that the caller read. The bytes are copied as they are
// when the current encryptor opens them and its tag covers all of them; otherwise they are decoded
// and sealed again. The deleted flag and timestamp base come from the current winner, not from
// `info`.
Error WriteManager::RewriteStoredContent(const Context& ctx, const Info& info,
                                         std::string_view stored) {
  const ID& id = info.content_id;
  const std::string where = StrCat("content ", id.String(), " in pack ", info.pack_blob_id,
                                   " at offset ", info.pack_offset);
  if (stored.size() != info.packed_length) {
    return Error::New(StrCat("unable to rewrite ", where, ": ", stored.size(), " bytes read of ",
                             info.packed_length));
  }
  RETURN_IF_ERROR(MaybeRefresh(ctx));
  Info current;
  {
    std::shared_lock lock(mu_);
    ASSIGN_OR_RETURN(auto found, Lookup(id));
    if (!found) return NotFound();
    current = found->info;
  }
  // Decoded and sealed again: what the sealing's tag does not cover.
  auto seal_again = [&]() -> Error {
    gather::WriteBuffer plain;
    RETURN_IF_ERROR_WRAP(shared_->DecodeContent(ctx, info, stored, &plain),
                         StrCat("unable to rewrite ", where));
    RETURN_IF_ERROR(AddToPack(ctx, id, plain.View(), info.compression_header_id, current.deleted,
                              current, /*only_if_absent=*/false));
    return Error();
  };
  // A content with a nonzero encryption key ID is always decoded and sealed again.
  if (info.encryption_key_id != 0) return seal_again();
  ASSIGN_OR_RETURN(format::MutableParameters params,
                   shared_->transforms().Format().GetMutableParameters(ctx));
  ASSIGN_OR_RETURN(auto t, shared_->transforms().Current(ctx));
  const encryption::Encryptor& sealer = t->Encryptor();
  // Only the verdict of the decryption is used; the buffer is kept per
  // thread as a pack's contents come one after another.
  thread_local std::vector<uint8_t> scratch;
  if (scratch.size() < stored.size()) scratch.resize(stored.size());
  auto opened =
      sealer.DecryptTo(stored, ContentIV(DigestOf(id)), std::span(scratch.data(), stored.size()));
  if (opened.failed()) {
    return opened.error().Wrap(
        kInvalidChecksum, StrCat("invalid checksum of ", where, " length ", info.packed_length));
  }
  // The tag covers every stored byte only when nothing but the sealing's
  // own overhead was added; error correction adds parity that a repaired
  // shard would carry over damaged.
  if (*opened + sealer.Overhead() != stored.size()) return seal_again();
  // Lengths, compression and format version stay those of these bytes.
  Info entry = info;
  entry.deleted = current.deleted;
  RETURN_IF_ERROR(AddSealed(
      ctx, params, entry, [&](gather::WriteBuffer& data) { data.Write(stored); }, current,
      /*only_if_absent=*/false));
  return Error();
}

// A counter, so nested disables need as many enables before index flushes run again.
void WriteManager::DisableIndexFlush() {
  Lock lock(mu_);
  index_flush_disabled_++;
}

void WriteManager::EnableIndexFlush() {
  Lock lock(mu_);
  // Never goes below zero, so an unmatched enable has no effect.
  if (index_flush_disabled_ > 0) index_flush_disabled_--;
}

Error WriteManager::Refresh(const Context& ctx) { return shared_->Refresh(ctx); }

// Refreshes after compacting so that reads see the compacted index set.
Error WriteManager::CompactIndexes(const Context& ctx, const indexblob::CompactOptions& options) {
  RETURN_IF_ERROR(shared_->index_blobs().Compact(ctx, options));
  return shared_->Refresh(ctx);
}

// Runs only when invariant checks are enabled, and it only logs; it changes nothing and never
// fails. Entries in packs must name their own pack unless deleted, and uploaded entries must name
// a pack and a format version unless deleted.
void WriteManager::CheckInvariantsLocked() const {
  if (!verify_invariants_) return;
  auto check = [&](const Info& info, const Pack* pack) {
    if (info.timestamp_seconds == 0) Log("content has no timestamp: " + info.content_id.String());
    if (pack && !info.deleted && info.pack_blob_id != pack->id) {
      Log(StrCat("content ", info.content_id.String(), " is not in its pack ", pack->id));
    }
    if (!pack && !info.deleted && (info.pack_blob_id.empty() || info.format_version == 0)) {
      Log("content has no pack or format version: " + info.content_id.String());
    }
  };
  for (const auto* packs : {&pending_, &writing_, &failed_}) {
    for (const auto& [key, p] : *packs) {
      for (const auto& [id, info] : p->items) check(info, p.get());
    }
  }
  for (const auto& [id, info] : written_) check(info, nullptr);
}

}  // namespace tavro::content::manager
