#include "tavro/content/cache/own_writes.h"

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "common/strings.h"
#include "tavro/blob/filesystem/filesystem_storage.h"
#include "tavro/blob/wrapper.h"
#include "tavro/content/cache/list_cache.h"

namespace tavro::content::cache {

namespace {

using blob::Metadata;
using velmora::Context;
using velmora::Error;
using velmora::Result;
using velmora::StartsWith;
using velmora::StrCat;
using velmora::Time;

bool IsTracked(std::string_view id) {
  for (std::string_view p : kOwnWritesPrefixes) {
    if (StartsWith(id, p)) return true;
  }
  return false;
}

// Whether a listing of `prefix` can hold tracked blobs: it lies inside a
// tracked prefix ("xn0_") or encloses one ("", "x").
bool MayListTracked(std::string_view prefix) {
  for (std::string_view p : kOwnWritesPrefixes) {
    if (StartsWith(prefix, p) || StartsWith(p, prefix)) return true;
  }
  return false;
}

bool IsCacheablePrefix(std::string_view prefix) {
  for (std::string_view p : kOwnWritesPrefixes) {
    if (prefix == p) return true;
  }
  return false;
}

// How far apart two instants are, whichever comes first.
std::chrono::nanoseconds Distance(Time a, Time b) {
  const auto d = a - b;
  return d < std::chrono::nanoseconds(0) ? -d : d;
}

// The times of a blob's markers; zero where there is none.
struct Markers {
  Time added, deleted;

  // An add marker older than the deletion marker is disregarded.
  bool IsDeleted() const { return !deleted.IsZero() && (added.IsZero() || added < deleted); }
};

class OwnWritesStorage : public blob::StorageWrapper {
 public:
  OwnWritesStorage(blob::StoragePtr inner, OwnWritesOptions options,
                   std::shared_ptr<blob::filesystem::FilesystemStorage> markers,
                   std::unique_ptr<ListCache> lists)
      : StorageWrapper(std::move(inner)),
        options_(std::move(options)),
        markers_(std::move(markers)),
        lists_(std::move(lists)) {}

  Error PutBlob(const Context& ctx, std::string_view id, const velmora::gather::Bytes& data,
                const blob::PutOptions& opts) override {
    Error err = inner_->PutBlob(ctx, id, data, opts);
    if (IsTracked(id)) Record(ctx, id, err.ok(), kAddMarkerPrefix, kDeleteMarkerPrefix);
    return err;
  }

  Result<std::unique_ptr<blob::Spool>> NewSpool(const Context& ctx, std::string_view id) override {
    return inner_->NewSpool(ctx, id);
  }
  Error PutSpool(const Context& ctx, std::string_view id, blob::Spool& spool,
                 const blob::PutOptions& opts) override {
    Error err = inner_->PutSpool(ctx, id, spool, opts);
    if (IsTracked(id)) Record(ctx, id, err.ok(), kAddMarkerPrefix, kDeleteMarkerPrefix);
    return err;
  }

  Error DeleteBlob(const Context& ctx, std::string_view id) override {
    Error err = inner_->DeleteBlob(ctx, id);
    if (IsTracked(id)) Record(ctx, id, err.ok(), kDeleteMarkerPrefix, kAddMarkerPrefix);
    return err;
  }

  Error ListBlobs(const Context& ctx, std::string_view prefix,
                  const blob::ListCallback& callback) override {
    if (!MayListTracked(prefix)) return inner_->ListBlobs(ctx, prefix, callback);
    MaybeSweep(ctx);
    ASSIGN_OR_RETURN_WRAP(auto markers, ReadMarkers(ctx, prefix), "error reading own writes");
    const bool cached = lists_ != nullptr && IsCacheablePrefix(prefix);
    if (markers.empty() && !cached) return inner_->ListBlobs(ctx, prefix, callback);

    std::mutex mu;  // in case the store calls back from several threads
    std::set<std::string> listed;
    auto filtered = [&](const Metadata& m) -> Error {
      auto it = markers.find(m.blob_id);
      if (it != markers.end()) {
        if (it->second.IsDeleted()) return Error();
        std::lock_guard<std::mutex> lock(mu);
        listed.insert(m.blob_id);
      }
      return callback(m);
    };
    RETURN_IF_ERROR(cached ? ListThroughCache(ctx, prefix, filtered)
                           : inner_->ListBlobs(ctx, prefix, filtered));

    // Written here but not (yet) listed by the store: trust the store's
    // metadata, which also drops blobs someone else deleted since.
    for (const auto& [id, m] : markers) {
      if (m.IsDeleted() || listed.contains(id)) continue;
      auto found = inner_->GetMetadata(ctx, id);
      if (found.failed()) {
        if (found.error().Is(blob::kBlobNotFound)) continue;
        return found.error();
      }
      RETURN_IF_ERROR(callback(*found));
    }
    return Error();
  }

 private:
  Time Now() const { return options_.clock ? options_.clock() : Time::Now(); }

  void Log(std::string_view line) const {
    if (options_.log) options_.log(line);
  }

  // After a write or deletion of `id` (`done` when it succeeded): drops the
  // cached listings that may now be wrong and leaves the `kind` marker in
  // place of the `other` one.
  void Record(const Context& ctx, std::string_view id, bool done, std::string_view kind,
              std::string_view other) {
    if (lists_ != nullptr) {
      // A failed operation may still have landed.
      for (std::string_view p : kOwnWritesPrefixes) {
        if (StartsWith(id, p)) lists_->Drop(ctx, p);
      }
    }
    if (!done) return;
    MaybeSweep(ctx);
    blob::PutOptions put;
    put.set_mod_time = Now();
    Error err = markers_->PutBlob(ctx, StrCat(kind, id), velmora::gather::Bytes(), put);
    if (err.ok()) err = markers_->DeleteBlob(ctx, StrCat(other, id));
    // The operation itself succeeded; without the marker the store's own
    // listing simply shows it when it catches up.
    if (err.failed()) Log(StrCat("unable to record own write of ", id, ": ", err.text()));
  }

  // The markers of blobs starting with `prefix`, by blob identifier.
  Result<std::map<std::string, Markers, std::less<>>> ReadMarkers(const Context& ctx,
                                                                  std::string_view prefix) {
    std::map<std::string, Markers, std::less<>> out;
    for (std::string_view kind : {kAddMarkerPrefix, kDeleteMarkerPrefix}) {
      RETURN_IF_ERROR(markers_->ListBlobs(ctx, StrCat(kind, prefix), [&](const Metadata& m) {
        Markers& entry = out[m.blob_id.substr(kind.size())];
        (kind == kAddMarkerPrefix ? entry.added : entry.deleted) = m.timestamp;
        return Error();
      }));
    }
    return out;
  }

  Error ListThroughCache(const Context& ctx, std::string_view prefix,
                         const blob::ListCallback& callback) {
    auto blobs = lists_->Get(ctx, prefix);
    if (!blobs) {
      std::vector<Metadata> fresh;
      RETURN_IF_ERROR(inner_->ListBlobs(ctx, prefix, [&](const Metadata& m) {
        fresh.push_back(m);
        return Error();
      }));
      lists_->Put(ctx, prefix, fresh);
      blobs = std::move(fresh);
    }
    for (const Metadata& m : *blobs) RETURN_IF_ERROR(callback(m));
    return Error();
  }

  // Deletes the markers further than kOwnWritesMarkerAge from now, unless
  // that was done less than kOwnWritesSweepInterval ago.
  void MaybeSweep(const Context& ctx) {
    const Time now = Now();
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (!last_sweep_.IsZero() && Distance(now, last_sweep_) < kOwnWritesSweepInterval) return;
      last_sweep_ = now;
    }
    std::vector<std::string> expired;
    Error err = markers_->ListBlobs(ctx, "", [&](const Metadata& m) {
      if (Distance(now, m.timestamp) > kOwnWritesMarkerAge) expired.push_back(m.blob_id);
      return Error();
    });
    for (const std::string& name : expired) {
      if (err.ok()) err = markers_->DeleteBlob(ctx, name);
    }
    // Markers left behind only linger until the next sweep.
    if (err.failed()) Log(StrCat("unable to sweep own writes: ", err.text()));
  }

  const OwnWritesOptions options_;
  const std::shared_ptr<blob::filesystem::FilesystemStorage> markers_;
  const std::unique_ptr<ListCache> lists_;  // null: listings are not cached

  std::mutex mu_;
  Time last_sweep_;
};

}  // namespace

Result<blob::StoragePtr> NewOwnWritesStorage(const Context& ctx, blob::StoragePtr inner,
                                             OwnWritesOptions options) {
  blob::filesystem::Options markers_options;
  markers_options.path = options.own_writes_directory;
  markers_options.shards = {};  // every marker directly in the folder
  ASSIGN_OR_RETURN_WRAP(auto markers,
                        blob::filesystem::FilesystemStorage::New(ctx, markers_options, true),
                        "unable to initialize own writes cache");
  std::unique_ptr<ListCache> lists;
  if (options.max_list_cache_duration > std::chrono::seconds(0)) {
    ListCacheOptions list_options{options.list_cache_directory, options.hmac_key,
                                  options.max_list_cache_duration, options.clock, options.log};
    ASSIGN_OR_RETURN_WRAP(lists, ListCache::Open(ctx, std::move(list_options)),
                          "unable to initialize list cache");
  }
  return blob::StoragePtr(std::make_shared<OwnWritesStorage>(std::move(inner), std::move(options),
                                                             std::move(markers), std::move(lists)));
}

}  // namespace tavro::content::cache
