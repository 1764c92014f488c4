/*
 * Implements the manifest store over two maps: pending_, which holds unflushed entries, and
 * committed_, a merged view of every "m" content. Put, Delete and Replace only add entries to
 * pending_. Flush writes pending_ as one content and merges it into committed_. Every read calls
 * LoadLocked first, which rebuilds committed_ when the content manager's revision differs from the
 * one last loaded, retries when a content vanishes, and may then auto-compact. Lookups prefer
 * pending_ over committed_, and a deletion marker in either map hides its ID.
 */
#include "tavro/manifest/manager.h"

#include <algorithm>

#include "common/gather.h"
#include "common/json.h"
#include "common/random.h"
#include "common/scope_exit.h"
#include "common/strings.h"
#include "tavro/blob/errors.h"
#include "tavro/compression/registry.h"
#include "tavro/content/manager/errors.h"
#include "tavro/content/manager/write_manager.h"
#include "tavro/manifest/errors.h"
#include "tavro/repo/repository.h"

namespace tavro::manifest {

using velmora::Json;
using velmora::StrCat;
namespace gather = velmora::gather;

namespace {

// Every manifest content is written under this prefix, and loading walks only this prefix range.
constexpr std::string_view kContentPrefix = "m";
// The smallest time step. Adding it makes a marker or replacement strictly later than its target,
// so the newer entry wins Supersedes on time alone.
constexpr std::chrono::nanoseconds kTick{1};

// An empty want matches every entry, and labels of the entry that want does not name are ignored.
bool Matches(const Entry& e, const Labels& want) {
  for (const auto& [k, v] : want) {
    auto it = e.labels.find(k);
    if (it == e.labels.end() || it->second != v) return false;
  }
  return true;
}

EntryMetadata MetadataOf(const Entry& e) {
  return EntryMetadata{e.id, static_cast<int64_t>(e.data.size()), e.labels, e.modified};
}

Error NotFound(std::string_view id) {
  return Error::New(kNotFound, StrCat("manifest ", id, " not found"));
}

// Keeps `e` in `into` unless an entry there supersedes it.
void Merge(std::map<std::string, Entry, std::less<>>& into, Entry e) {
  auto it = into.find(e.id);
  if (it == into.end()) {
    std::string id = e.id;
    into.emplace(std::move(id), std::move(e));
  } else if (Supersedes(e, it->second)) {
    it->second = std::move(e);
  }
}

}  // namespace

velmora::Json ToJson(const EntryMetadata& m) {
  Json j = Json::object();
  j["id"] = m.id;
  j["length"] = m.length;
  j["labels"] = Json::object();
  for (const auto& [k, v] : m.labels) j["labels"][k] = v;
  j["mtime"] = m.mod_time.Rfc3339Utc();
  return j;
}

std::string PickLatestID(const std::vector<EntryMetadata>& list) {
  const EntryMetadata* pick = nullptr;
  for (const EntryMetadata& m : list) {
    // For example, two entries at the same time with IDs "a" and "b" give "b" in either list
    // order.
    if (!pick || m.mod_time > pick->mod_time || (m.mod_time == pick->mod_time && m.id > pick->id)) {
      pick = &m;
    }
  }
  return pick ? pick->id : "";
}

Manager::Manager(content::manager::WriteManager* contents, Options options)
    : contents_(contents),
      options_(std::move(options)),
      ignore_malformed_(options_.ignore_malformed.value_or(false)) {
  // A random tag tells apart the log lines of several stores. If randomness fails, the fixed tag
  // "manifests" is used.
  if (options_.debug.value_or(false)) {
    auto tag = velmora::RandomBytes(4);
    debug_tag_ = tag.ok() ? velmora::HexEncode(*tag) : "manifests";
  }
}

Manager::~Manager() = default;

std::shared_ptr<Manager> Manager::ForWriter(repo::Writer& writer, Options options) {
  repo::Repository& repo = writer.repository();
  // The store is writable only when the caller asks for it and the repository is not read-only.
  options.writable = options.writable && !repo.client_options().read_only;
  if (!options.ignore_malformed)
    options.ignore_malformed = repo.switches().ignore_malformed_manifests;
  if (!options.debug) options.debug = repo.switches().debug_manifests;
  if (!options.log && repo.log()) options.log = repo.log();
  auto m = std::make_shared<Manager>(&writer.Contents(), std::move(options));
  if (m->options_.writable) {
    // The hook captures the shared_ptr, so the writer keeps this manager alive for as long as it
    // holds the hook.
    writer.AddBeforeFlush([m](const Context& ctx) { return m->Flush(ctx); });
  }
  return m;
}

Time Manager::Now() const { return options_.clock ? options_.clock() : Time::Now(); }

void Manager::Log(std::string_view line) const {
  if (options_.log) options_.log(line);
}

Result<std::string> Manager::NewID() const {
  auto bytes = velmora::RandomBytes(16);
  if (bytes.failed()) return bytes.error().Wrap("can't initialize randomness");
  return velmora::HexEncode(*bytes);
}

Result<std::string> Manager::Put(const Context& ctx, const Labels& labels, const Json& payload) {
  (void)ctx;
  // Only the pending lock is taken, and committed_ is not loaded. New IDs are 16 random bytes and
  // are not checked against existing ones.
  std::lock_guard lock(pending_mu_);
  return PutLocked(labels, payload, Now());
}

Result<std::string> Manager::PutLocked(const Labels& labels, const Json& payload, Time modified) {
  // The label check comes first, so a read-only store still reports a missing "type" label as
  // such.
  if (!labels.contains("type")) return Error::New("'type' label is required");
  if (!options_.writable) return Error::New(kReadOnly);
  ASSIGN_OR_RETURN(std::string id, NewID());
  Entry e;
  e.id = id;
  e.labels = labels;
  e.modified = modified;
  e.data = velmora::DumpJson(payload);
  pending_[id] = std::move(e);
  return id;
}

const Entry* Manager::LookupLocked(std::string_view id) const {
  const Entry* e = nullptr;
  if (auto it = pending_.find(id); it != pending_.end()) {
    e = &it->second;
  } else if (auto ct = committed_.entries.find(id); ct != committed_.entries.end()) {
    e = &ct->second;
  }
  // A marker found in pending_ returns null without looking in committed_, which hides a committed
  // entry deleted since the last flush.
  return e && !e->deleted ? e : nullptr;
}

Result<EntryMetadata> Manager::Get(const Context& ctx, std::string_view id, Json* out,
                                   LoadMode mode) {
  Entry e;
  {
    std::lock_guard pending_lock(pending_mu_);
    std::lock_guard committed_lock(committed_mu_);
    RETURN_IF_ERROR(LoadLocked(ctx, mode));
    const Entry* found = LookupLocked(id);
    if (!found) return NotFound(id);
    e = *found;
  }
  if (out) {
    // The limit is one byte above the payload's own length, so only the text itself bounds the
    // parse.
    auto parsed = velmora::ParseJson(e.data, {.max_bytes = e.data.size() + 1});
    if (parsed.failed()) {
      return parsed.error().Wrap(StrCat("unable to unmarshal ", velmora::Quote(id)));
    }
    *out = std::move(*parsed);
  }
  return MetadataOf(e);
}

Result<std::vector<EntryMetadata>> Manager::Find(const Context& ctx, const Labels& labels,
                                                 LoadMode mode) {
  std::vector<EntryMetadata> found;
  {
    std::lock_guard pending_lock(pending_mu_);
    std::lock_guard committed_lock(committed_mu_);
    RETURN_IF_ERROR(LoadLocked(ctx, mode));
    // Pending entries come first. Committed entries are then listed only when pending_ has nothing
    // for their ID, so a pending marker also hides them.
    for (const auto& [id, e] : pending_) {
      if (!e.deleted && Matches(e, labels)) found.push_back(MetadataOf(e));
    }
    for (const auto& [id, e] : committed_.entries) {
      if (!e.deleted && !pending_.contains(id) && Matches(e, labels)) {
        found.push_back(MetadataOf(e));
      }
    }
  }
  std::sort(found.begin(), found.end(), [](const EntryMetadata& a, const EntryMetadata& b) {
    return a.mod_time != b.mod_time ? a.mod_time < b.mod_time : a.id < b.id;
  });
  return found;
}

Error Manager::DeleteLocked(const Entry& target) {
  if (!options_.writable) return Error::New(kReadOnly);
  Entry marker;
  marker.id = target.id;
  // After the target even when the clock that dated it ran ahead of ours.
  marker.modified = std::max(Now(), target.modified + kTick);
  marker.deleted = true;
  pending_[marker.id] = std::move(marker);
  return Error();
}

Error Manager::Delete(const Context& ctx, std::string_view id) {
  std::lock_guard pending_lock(pending_mu_);
  std::lock_guard committed_lock(committed_mu_);
  RETURN_IF_ERROR(LoadLocked(ctx, LoadMode::kOrdinary));
  const Entry* target = LookupLocked(id);
  // An ID that is unknown or already deleted writes no new marker.
  if (!target) return Error();
  // A copy is passed because DeleteLocked assigns over pending_[id], which may be the very entry
  // target points into.
  return DeleteLocked(Entry(*target));
}

Result<std::string> Manager::Replace(const Context& ctx, const Labels& labels,
                                     const Json& payload) {
  std::lock_guard pending_lock(pending_mu_);
  std::lock_guard committed_lock(committed_mu_);
  RETURN_IF_ERROR_WRAP(LoadLocked(ctx, LoadMode::kOrdinary), "unable to load manifests");
  if (!labels.contains("type")) return Error::New("'type' label is required");
  std::vector<Entry> old;
  // `LookupLocked(id) == &e` keeps only the entry actually visible for each ID. This skips markers
  // and committed entries that pending_ shadows. The matches are copied because the deletions
  // below change pending_.
  for (const auto* map : {&pending_, &committed_.entries}) {
    for (const auto& [id, e] : *map) {
      if (LookupLocked(id) == &e && Matches(e, labels)) old.push_back(e);
    }
  }
  Time modified = Now();
  for (const Entry& e : old) {
    RETURN_IF_ERROR_WRAP(DeleteLocked(e), "unable to delete previous manifest");
    // The new manifest is dated after every replaced one, even those dated by a clock running
    // ahead of ours.
    modified = std::max(modified, e.modified + kTick);
  }
  return PutLocked(labels, payload, modified);
}

Error Manager::Flush(const Context& ctx) {
  std::lock_guard pending_lock(pending_mu_);
  // With nothing pending, nothing is written and the committed lock is never taken.
  if (pending_.empty()) return Error();
  std::lock_guard committed_lock(committed_mu_);
  std::vector<const Entry*> entries;
  for (const auto& [id, e] : pending_) entries.push_back(&e);
  // If the write fails, pending_ is left intact, so a later Flush writes the same entries again.
  ASSIGN_OR_RETURN(content::ID written, WriteEntriesLocked(ctx, entries));
  // Merging into committed_ lets reads see the flushed entries without reloading. pending_ is
  // cleared only after every entry has been moved out.
  for (auto& [id, e] : pending_) Merge(committed_.entries, std::move(e));
  committed_.contents.insert(written);
  pending_.clear();
  return Error();
}

Result<content::ID> Manager::WriteEntriesLocked(const Context& ctx,
                                                const std::vector<const Entry*>& entries) {
  ASSIGN_OR_RETURN(std::string packed, EncodeContent(entries));
  ASSIGN_OR_RETURN(const compression::Compressor* zstd,
                   compression::CompressorByName("zstd-fastest"));
  auto id = contents_->WriteContent(ctx, gather::Bytes::FromString(std::move(packed)),
                                    kContentPrefix, zstd->header_id());
  if (id.failed()) return id.error().Wrap("unable to write content");
  return id;
}

Result<size_t> Manager::ContentCount(const Context& ctx) {
  std::lock_guard committed_lock(committed_mu_);
  RETURN_IF_ERROR(LoadLocked(ctx, LoadMode::kOrdinary));
  return committed_.contents.size();
}

Error Manager::Compact(const Context& ctx) {
  // Writability is checked before any lock is taken or anything is loaded.
  if (!options_.writable) return Error::New(kReadOnly);
  std::lock_guard committed_lock(committed_mu_);
  RETURN_IF_ERROR(LoadLocked(ctx, LoadMode::kOrdinary));
  return CompactLocked(ctx);
}

Error Manager::CompactLocked(const Context& ctx) {
  // With one content or none, nothing is rewritten, and expired markers stay in the view.
  if (committed_.contents.size() <= 1) return Error();
  const Time keep_markers_after = Now() - kDeletionMarkerRetention;
  std::vector<const Entry*> keep;
  std::vector<std::string> expired;
  for (const auto& [id, e] : committed_.entries) {
    // Markers older than kDeletionMarkerRetention (720 hours) are left out of the new content and,
    // only after success, erased from the view.
    if (e.deleted && e.modified < keep_markers_after) {
      expired.push_back(id);
    } else {
      keep.push_back(&e);
    }
  }
  // Index flushes stay disabled while the view is rewritten and the old contents are deleted.
  // ScopeExit re-enables them on every return.
  contents_->DisableIndexFlush();
  velmora::ScopeExit enable([this] { contents_->EnableIndexFlush(); });
  ASSIGN_OR_RETURN(content::ID written, WriteEntriesLocked(ctx, keep));
  // The newly written content is skipped if its ID is already in the set. If a delete fails, the
  // contents not yet deleted stay in the set and no markers are erased.
  for (auto it = committed_.contents.begin(); it != committed_.contents.end();) {
    if (*it == written) {
      ++it;
      continue;
    }
    RETURN_IF_ERROR_WRAP(contents_->DeleteContent(ctx, *it),
                         StrCat("unable to delete content ", velmora::Quote(it->String())));
    it = committed_.contents.erase(it);
  }
  committed_.contents.insert(written);
  for (const std::string& id : expired) committed_.entries.erase(id);
  return Error();
}

Error Manager::AutoCompactLocked(const Context& ctx) {
  // A threshold of zero or less means kDefaultAutoCompactionThreshold. With 16, a view of 16
  // contents is compacted and one of 15 is not.
  const int threshold = options_.auto_compaction_threshold > 0 ? options_.auto_compaction_threshold
                                                               : kDefaultAutoCompactionThreshold;
  // A view that left contents out must not replace them.
  if (!options_.writable || committed_.skipped.failed() ||
      committed_.contents.size() < static_cast<size_t>(threshold)) {
    return Error();
  }
  Log(StrCat("performing automatic compaction of ", committed_.contents.size(), " contents"));
  RETURN_IF_ERROR_WRAP(CompactLocked(ctx), "unable to compact manifest contents");
  // The content manager is flushed so the new content and the deletions are persisted.
  RETURN_IF_ERROR_WRAP(contents_->Flush(ctx), "unable to flush contents after auto-compaction");
  return Error();
}

Error Manager::LoadLocked(const Context& ctx, LoadMode mode) {
  // The revision is read before loading and recorded afterwards. A change made during the load
  // therefore differs from the recorded revision, and the next call reloads.
  const uint64_t revision = contents_->Revision();
  // A strict read reloads even at the same revision when the current view left contents out.
  const bool strict_over_skipped = mode == LoadMode::kStrict && committed_.skipped.failed();
  if (committed_.revision == revision && !strict_over_skipped) return Error();
  for (;;) {
    auto loaded = LoadContents(ctx, mode);
    if (loaded.ok()) {
      // The view is replaced only on success. On any other error, the previous view stays.
      committed_ = std::move(*loaded);
      break;
    }
    // A content vanished between listing and reading (a compaction
    // elsewhere): list again.
    if (!loaded.error().Is(content::manager::kContentNotFound) || ctx.Done()) {
      return loaded.error().Wrap("unable to load manifest contents");
    }
  }
  committed_.revision = revision;
  if (!debug_tag_.empty()) {
    std::string keys;
    for (const auto& [id, e] : committed_.entries) {
      if (!keys.empty()) keys += ',';
      keys += id;
    }
    Log(StrCat("[", debug_tag_, "] committed manifests at revision ", revision, " from ",
               committed_.contents.size(), " contents: ", keys));
  }
  // Auto-compaction runs only after an actual reload, not when the revision was unchanged.
  return AutoCompactLocked(ctx);
}

Result<Manager::Committed> Manager::LoadContents(const Context& ctx, LoadMode mode) {
  // Malformed contents may be skipped only in ordinary mode with ignore_malformed on.
  const bool skip = ignore_malformed_ && mode == LoadMode::kOrdinary;
  // The callback runs on up to kLoadParallelism threads, so mu guards both loaded and skipped.
  std::mutex mu;
  std::map<content::ID, std::vector<Entry>> loaded;
  Error skipped;
  content::manager::IterateOptions walk;
  walk.range = content::index::IDRange::Prefix(kContentPrefix);
  walk.parallelism = kLoadParallelism;
  Error err = contents_->IterateContents(ctx, walk, [&](const content::Info& info) -> Error {
    Result<std::vector<Entry>> entries = Error::New("unreached");
    {
      auto bytes = contents_->GetContent(ctx, info.content_id);
      if (bytes.failed() && bytes.error().Is(content::manager::kContentNotFound)) {
        // A vanished content is returned without being counted as malformed, so LoadLocked can
        // list again.
        return bytes.error();
      }
      entries =
          bytes.failed()
              ? Result<std::vector<Entry>>(bytes.error().Wrap("error loading manifest content"))
              : DecodeContent(*bytes);
    }
    std::lock_guard lock(mu);
    if (entries.ok()) {
      loaded[info.content_id] = std::move(*entries);
      return Error();
    }
    Error failure = entries.error().Wrap(kMalformedContent,
                                         StrCat("manifest content ", info.content_id.String()));
    // A content whose pack is gone costs its own manifests, not every
    // other one: listings, restores and backups go on without it. Only
    // garbage collection (strict) must not decide on a partial view.
    const bool pack_gone = mode == LoadMode::kOrdinary && entries.error().Is(blob::kBlobNotFound);
    if (!skip && !pack_gone) return failure;
    Log(StrCat(pack_gone ? "ignoring manifest content whose pack is missing "
                         : "ignoring malformed manifest content ",
               info.content_id.String(), " (pack ", info.pack_blob_id,
               "): ", entries.error().text()));
    // Only the first failure is kept. Its presence blocks auto-compaction and forces strict reads
    // to reload.
    if (skipped.ok()) skipped = failure;
    return Error();
  });
  RETURN_IF_ERROR(err);
  Committed view;
  view.skipped = skipped;
  // loaded is ordered by content ID, and Supersedes makes the merged result independent of that
  // order anyway.
  for (auto& [id, entries] : loaded) {
    view.contents.insert(id);
    for (Entry& e : entries) Merge(view.entries, std::move(e));
  }
  return view;
}

}  // namespace tavro::manifest
