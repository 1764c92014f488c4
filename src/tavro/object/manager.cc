/*
 * Implements the write handle, the chunked reader and the manager. A Writer forwards to a pooled
 * ObjectWriter lease. A Reader keeps a seek table of contiguous entries, finds the entry for a
 * position by binary search, and holds one chunk at a time, fetched through
 * ObjectManager::ReadDirect. Open reads a direct ID's data at once. For an indirect ID, Open only
 * loads the index, which LoadIndex reads by calling Open on the index object, so multi-level IDs
 * recurse. Concatenate and CollectContents reuse LoadIndex to rebase entries or to walk backing
 * contents.
 */
#include "tavro/object/manager.h"

#include <algorithm>

#include "common/strings.h"
#include "tavro/compression/errors.h"
#include "tavro/compression/registry.h"
#include "tavro/content/manager/errors.h"
#include "tavro/object/errors.h"
#include "tavro/object/writer.h"

namespace tavro::object {

using velmora::StrCat;
namespace gather = velmora::gather;

// --- Writer -------------------------------------------------------------

Writer::Writer(velmora::ObjectPool<ObjectWriter>::Lease impl) : impl_(std::move(impl)) {}

// The current writer is closed before its lease is replaced, so its ObjectWriter::Close runs
// first.
Writer& Writer::operator=(Writer&& other) noexcept {
  Close();
  impl_ = std::move(other.impl_);
  return *this;
}

Writer::~Writer() { Close(); }

void Writer::Close() {
  if (!impl_) return;
  impl_->Close();
  // Clearing the lease makes later Close calls, from the destructor or move-assignment, return at
  // the check above.
  impl_ = velmora::ObjectPool<ObjectWriter>::Lease();  // back to the pool
}

Error Writer::Write(const Context& ctx, std::string_view data) { return impl_->Write(ctx, data); }

// Pieces are written in order. The first failing piece stops the loop, and pieces before it stay
// written.
Error Writer::Write(const Context& ctx, const gather::Bytes& data) {
  for (std::string_view piece : data.Chunks()) RETURN_IF_ERROR(impl_->Write(ctx, piece));
  return Error();
}

Result<ID> Writer::Checkpoint(const Context& ctx) { return impl_->Checkpoint(ctx); }
Result<ID> Writer::Finish(const Context& ctx) { return impl_->Finish(ctx); }

// --- Reader -------------------------------------------------------------

namespace {

// Entries are contiguous: the last one starting at or before `pos` holds
// it. Returns entries.size() when `pos` comes before the first.
size_t EntryAt(const std::vector<IndirectEntry>& entries, int64_t pos) {
  // upper_bound finds the first entry whose start exceeds pos, and the entry before it holds pos.
  // With starts 0 and 4194304, pos 5000000 gives index 1, and pos -1 gives the size() sentinel. A
  // pos past the end still maps to the last entry, so callers check the stream length first.
  auto it = std::upper_bound(entries.begin(), entries.end(), pos,
                             [](int64_t p, const IndirectEntry& e) { return p < e.start; });
  return it == entries.begin() ? entries.size() : static_cast<size_t>(it - entries.begin()) - 1;
}

}  // namespace

Reader::Reader(ObjectManager* manager, Context ctx, ID id, std::vector<IndirectEntry> entries)
    : manager_(manager),
      ctx_(std::move(ctx)),
      id_(id),
      entries_(std::move(entries)),
      length_(StreamLength(entries_)) {}

Error Reader::Load(size_t chunk) {
  // The loaded state is cleared before reading, so a failed read never leaves a stale chunk marked
  // as loaded.
  loaded_ = SIZE_MAX;
  chunk_reader_ = gather::BytesReader(gather::Bytes());
  const IndirectEntry& e = entries_[chunk];
  // Passing e.length makes ReadDirect fail on a chunk whose stored size differs from its index
  // entry.
  RETURN_IF_ERROR_WRAP(
      manager_->ReadDirect(ctx_, e.object, e.length, &chunk_),
      StrCat("error reading chunk ", chunk, " at offset ", e.start, " of object ", id_.String()));
  loaded_ = chunk;
  chunk_reader_ = gather::BytesReader(chunk_.View());
  return Error();
}

Result<size_t> Reader::Read(char* dst, size_t n) {
  size_t total = 0;
  while (total < n && position_ < length_) {
    size_t chunk = loaded_;
    // The held chunk is reused while position_ stays inside it. Otherwise the covering entry is
    // looked up and loaded.
    if (chunk == SIZE_MAX || position_ < entries_[chunk].start ||
        position_ >= entries_[chunk].start + entries_[chunk].length) {
      chunk = EntryAt(entries_, position_);
      RETURN_IF_ERROR(Load(chunk));
    }
    const IndirectEntry& e = entries_[chunk];
    const int64_t offset = position_ - e.start;
    // The seek happens on every pass, because Seek can move position_ and load a chunk without
    // positioning chunk_reader_.
    chunk_reader_.Seek(offset);
    size_t want =
        static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(n - total), e.length - offset));
    size_t got = chunk_reader_.Read(dst + total, want);
    // A zero return before the stream ends means the chunk ran short, so it is reported instead of
    // looping forever.
    if (got == 0)
      return Error::New(StrCat("error reading chunk ", chunk, " of object ", id_.String()));
    total += got;
    position_ += static_cast<int64_t>(got);
  }
  return total;
}

Result<int64_t> Reader::Seek(int64_t offset, Whence whence) {
  int64_t target = offset;
  if (whence == Whence::kCurrent) target += position_;
  if (whence == Whence::kEnd) target += length_;
  auto invalid = [&] {
    return Error::New(kInvalidSeek, StrCat("invalid seek ", offset, " ", static_cast<int>(whence),
                                           ": can't find chunk for offset ", target));
  };
  if (target < 0) return invalid();
  // Targets at or past the end clamp to length_ without loading anything. This includes every
  // non-negative target on an empty stream.
  if (target >= length_) {
    position_ = length_;
    return position_;
  }
  const size_t chunk = EntryAt(entries_, target);
  if (chunk == entries_.size()) return invalid();
  // The chunk is loaded at seek time, so read errors surface here. The offset within the chunk is
  // applied by the next Read.
  if (chunk != loaded_) RETURN_IF_ERROR(Load(chunk));
  position_ = target;
  return position_;
}

Result<std::string> Reader::ReadAll() {
  // The buffer is sized for the remaining bytes and trimmed to what Read actually delivered.
  std::string out(static_cast<size_t>(length_ - position_), '\0');
  size_t at = 0;
  while (at < out.size()) {
    ASSIGN_OR_RETURN(size_t got, Read(out.data() + at, out.size() - at));
    if (got == 0) break;
    at += got;
  }
  out.resize(at);
  return out;
}

// --- ObjectManager --------------------------------------------------------

Result<std::unique_ptr<ObjectManager>> ObjectManager::Create(ContentStore* store,
                                                             std::string_view splitter,
                                                             ManagerOptions options) {
  // An empty name selects kLegacyAlgorithm, which the tests show as "FIXED".
  std::string name(splitter.empty() ? splitter::kLegacyAlgorithm : splitter);
  // Unknown names fail here with the factory's error, before any manager exists.
  RETURN_IF_ERROR(splitter::GetFactory(name));
  return std::unique_ptr<ObjectManager>(
      new ObjectManager(store, std::move(name), std::move(options)));
}

ObjectManager::ObjectManager(ContentStore* store, std::string default_splitter,
                             ManagerOptions options)
    : store_(store),
      default_splitter_(std::move(default_splitter)),
      options_(std::move(options)),
      writers_([this] { return std::make_unique<ObjectWriter>(this); }) {}

ObjectManager::~ObjectManager() = default;

void ObjectManager::Log(std::string_view line) const {
  if (options_.log) options_.log(line);
}

Writer ObjectManager::NewWriter(const WriterOptions& options) {
  // Start runs on every lease, whether the writer is fresh or recycled from the pool.
  auto lease = writers_.Take();
  lease->Start(options);
  return Writer(std::move(lease));
}

Error ObjectManager::ReadDirect(const Context& ctx, const ID& id, int64_t expected_length,
                                gather::WriteBuffer* out) {
  auto cid = id.ContentID();
  // Only direct IDs carry a content ID. An indirect ID, or one with an empty content ID, is
  // malformed here.
  if (!cid || cid->empty()) {
    return Error::New(kMalformedObjectID,
                      StrCat("not a direct object ID: ", velmora::Quote(id.String())));
  }
  gather::WriteBuffer stored;
  // Uncompressed data goes straight into `out`. Compressed data is first read into `stored` and
  // then decompressed into `out`.
  Error err = store_->GetContent(ctx, *cid, id.compressed() ? &stored : out);
  // A missing content becomes kObjectNotFound, which CollectContents and PrefetchBackingContents
  // can skip.
  if (err.Is(content::manager::kContentNotFound)) {
    return Error::New(kObjectNotFound, StrCat("content ", cid->String(), " not found"));
  }
  if (err.failed()) return err.Wrap(StrCat("unexpected content error reading ", cid->String()));
  if (id.compressed()) {
    out->Reset();
    Error d = compression::DecompressByHeader(*out, stored.View());
    if (d.failed()) {
      return d.Wrap(compression::kDecompressionFailed,
                    StrCat("decompression error in ", cid->String()));
    }
  }
  // Open passes -1 to skip this check. Reader::Load passes the entry's length.
  if (expected_length >= 0 && out->Length() != expected_length) {
    return Error::New(kUnexpectedChunkLength, StrCat("unexpected chunk length ", out->Length(),
                                                     ", expected ", expected_length));
  }
  return Error();
}

Result<std::unique_ptr<Reader>> ObjectManager::Open(const Context& ctx, const ID& id) {
  if (id.empty()) return Error::New(kMalformedObjectID, "empty object ID");
  if (id.indirection() > 0) {
    // Only the index is read now. Chunks are fetched lazily by Reader::Read and Seek.
    ASSIGN_OR_RETURN(auto entries, LoadIndex(ctx, id));
    return std::unique_ptr<Reader>(new Reader(this, ctx, id, std::move(entries)));
  }
  gather::WriteBuffer data;
  RETURN_IF_ERROR(ReadDirect(ctx, id, -1, &data));
  // A direct object becomes a one-entry table whose data is already in hand. It is marked loaded
  // so the first Read does not fetch it again.
  std::vector<IndirectEntry> entries{{0, data.Length(), id}};
  std::unique_ptr<Reader> r(new Reader(this, ctx, id, std::move(entries)));
  r->chunk_ = std::move(data);
  r->loaded_ = 0;
  r->chunk_reader_ = gather::BytesReader(r->chunk_.View());
  return r;
}

Result<std::vector<IndirectEntry>> ObjectManager::LoadIndex(const Context& ctx, const ID& id) {
  // IndexObjectID removes one level, for example "IIx..." to "Ix...". Opening that ID therefore
  // recurses until a direct index content is reached.
  ASSIGN_OR_RETURN(auto reader, Open(ctx, *id.IndexObjectID()));
  ASSIGN_OR_RETURN(std::string text, reader->ReadAll());
  return DecodeIndirectIndex(text);
}

Result<ID> ObjectManager::WriteIndex(const Context& ctx, const std::vector<IndirectEntry>& entries,
                                     WriterOptions options) {
  WriterOptions o;
  // The index is written as an ordinary stream, so a long index can itself be split and indexed.
  // Its chunks use the metadata compressor.
  o.description = "LIST(" + options.description + ")";
  o.prefix = options.prefix.empty() ? std::string(content::kPrefixIndirect) : options.prefix;
  o.compressor = options.metadata_compressor;
  o.metadata_compressor = options.metadata_compressor;
  Writer w = NewWriter(o);
  RETURN_IF_ERROR_WRAP(w.Write(ctx, EncodeIndirectIndex(entries)),
                       "unable to write indirect object index");
  ASSIGN_OR_RETURN_WRAP(ID index, w.Finish(ctx), "unable to write indirect object index");
  return ID::IndirectTo(index);
}

Result<ID> ObjectManager::Concatenate(const Context& ctx, const std::vector<ID>& ids,
                                      std::string_view compressor) {
  if (ids.empty()) return Error::New(kEmptyObjectList);
  // A single object is returned unchanged, so no new index is written.
  if (ids.size() == 1) return ids[0];
  std::vector<IndirectEntry> all;
  int64_t total = 0;
  for (const ID& id : ids) {
    const std::string appending = "error appending " + id.String();
    // Indexed inputs contribute their chunk entries shifted by the running total, so the chunks
    // are shared rather than copied. In the tests, a 10 MiB first object makes the next entry
    // start at 10485760.
    if (id.indirection() > 0) {
      auto entries = LoadIndex(ctx, id);
      if (entries.failed()) {
        return entries.error().Wrap("error reading index of " + id.String()).Wrap(appending);
      }
      for (IndirectEntry e : *entries) {
        e.start += total;
        all.push_back(e);
      }
      total += StreamLength(*entries);
    } else {
      // A direct input is opened, which reads its data, only to learn its length.
      auto r = Open(ctx, id);
      if (r.failed()) return r.error().Wrap("error opening " + id.String()).Wrap(appending);
      all.push_back({total, (*r)->Length(), id});
      total += (*r)->Length();
    }
  }
  Log(StrCat("concatenated ", all.size(), " entries, total object length: ", total));
  WriterOptions o;
  o.description = "CONCATENATED INDEX";
  o.prefix = std::string(content::kPrefixIndirect);
  o.compressor = std::string(compressor);
  o.metadata_compressor = std::string(compressor);
  Writer w = NewWriter(o);
  RETURN_IF_ERROR_WRAP(w.Write(ctx, EncodeIndirectIndex(all)), "error writing concatenated index");
  ASSIGN_OR_RETURN_WRAP(ID index, w.Finish(ctx), "error writing concatenated index");
  return ID::IndirectTo(index);
}

Error ObjectManager::CollectContents(const Context& ctx, const ID& id, bool verify,
                                     std::vector<content::ID>* out) {
  // For an indirect ID, the index object's own contents are collected first, and then each entry's
  // contents.
  if (auto index = id.IndexObjectID()) {
    Error err = CollectContents(ctx, *index, verify, out);
    // Without verify, the error is returned unwrapped for the caller's kObjectNotFound check.
    if (err.failed()) return verify ? err.Wrap("unable to read index") : err;
    // The index is read again here, after its contents were walked above.
    ASSIGN_OR_RETURN(auto entries, LoadIndex(ctx, id));
    for (const IndirectEntry& e : entries) {
      Error entry = CollectContents(ctx, e.object, verify, out);
      // Without verify, missing chunks are skipped and any other error stops the walk. With
      // verify, every failure stops it.
      if (entry.failed() && (verify || !entry.Is(kObjectNotFound))) return entry;
    }
    return Error();
  }
  // Without verify, a direct object's content is listed without checking that it exists.
  const content::ID cid = *id.ContentID();
  if (verify) {
    auto info = store_->ContentInfo(ctx, cid);
    if (info.failed()) return info.error().Wrap("error getting content info for " + cid.String());
  }
  out->push_back(cid);
  return Error();
}

Result<std::vector<content::ID>> ObjectManager::VerifyObject(const Context& ctx, const ID& id) {
  std::vector<content::ID> ids;
  RETURN_IF_ERROR(CollectContents(ctx, id, /*verify=*/true, &ids));
  // Sorting and removing adjacent duplicates lists a content shared by many chunks, such as a
  // repeated zero chunk, only once.
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

Result<std::vector<content::ID>> ObjectManager::PrefetchBackingContents(const Context& ctx,
                                                                        const std::vector<ID>& ids,
                                                                        std::string_view hint) {
  std::vector<content::ID> contents;
  for (const ID& id : ids) {
    Error err = CollectContents(ctx, id, /*verify=*/false, &contents);
    // Missing objects are skipped. Any other failure aborts before prefetching.
    if (err.failed() && !err.Is(kObjectNotFound)) return err;
  }
  std::sort(contents.begin(), contents.end());
  contents.erase(std::unique(contents.begin(), contents.end()), contents.end());
  return store_->PrefetchContents(ctx, contents, hint);
}

}  // namespace tavro::object
