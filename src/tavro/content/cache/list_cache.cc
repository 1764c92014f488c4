/*
 * Keeps per-prefix blob listings as files in a flat file store. Each file holds a JSON document of
 * the listing time and the blobs, followed by an HMAC tag. Put encodes and tags a listing. Get
 * reads a listing back, checks the tag and decodes it, then serves it only while its age lies
 * within the allowed range. A file that fails either check is dropped.
 */
#include "tavro/content/cache/list_cache.h"

#include "common/json.h"
#include "common/json_fields.h"
#include "common/strings.h"
#include "tavro/content/cache/protected_store.h"

namespace tavro::content::cache {

namespace {

using velmora::Json;
using velmora::JsonFields;
using velmora::StrCat;

// {"taken": <unix ns>, "blobs": [{"id", "length", "timestamp": <unix ns>}]}
std::string Encode(Time taken, const std::vector<blob::Metadata>& blobs) {
  // Times are stored as Unix nanoseconds, so Decode rebuilds them with no loss.
  Json list = Json::array();
  for (const blob::Metadata& m : blobs) {
    list.push_back(
        {{"id", m.blob_id}, {"length", m.length}, {"timestamp", m.timestamp.UnixNanos()}});
  }
  return velmora::DumpJson(Json{{"taken", taken.UnixNanos()}, {"blobs", std::move(list)}});
}

struct Decoded {
  Time taken;
  std::vector<blob::Metadata> blobs;
};

std::optional<Decoded> Decode(std::string_view text) {
  auto parsed = velmora::ParseJson(text);
  if (parsed.failed()) return std::nullopt;
  JsonFields root(*parsed);
  int64_t taken = 0;
  root.Require("taken", taken);
  Decoded out{Time::FromUnixNanos(taken), {}};
  const Json* list = root.Array("blobs");
  // The loop stops at the first item that cannot be read. A missing "blobs" array skips the loop
  // entirely.
  for (size_t i = 0; list != nullptr && i < list->size(); ++i) {
    auto item = root.Item("blobs", *list, i);
    if (!item) break;
    blob::Metadata m;
    int64_t timestamp = 0;
    item->Require("id", m.blob_id);
    item->Require("length", m.length);
    item->Require("timestamp", timestamp);
    m.timestamp = Time::FromUnixNanos(timestamp);
    out.blobs.push_back(std::move(m));
  }
  // The listing is kept only when every required field was read and "blobs" was an array.
  // Otherwise the caller drops the file.
  if (!root.ok() || list == nullptr) return std::nullopt;
  return out;
}

}  // namespace

Result<std::unique_ptr<ListCache>> ListCache::Open(const Context& ctx, ListCacheOptions options) {
  blob::filesystem::Options fs_options;
  fs_options.path = options.directory;
  fs_options.shards = {};            // a handful of prefixes: every file directly in the folder
  fs_options.flush_to_disk = false;  // damage is detected; the item is fetched again
  ASSIGN_OR_RETURN(auto files, blob::filesystem::FilesystemStorage::New(ctx, fs_options, true));
  return std::unique_ptr<ListCache>(new ListCache(std::move(options), std::move(files)));
}

Time ListCache::Now() const { return options_.clock ? options_.clock() : Time::Now(); }

void ListCache::Log(std::string_view line) const {
  if (options_.log) options_.log(line);
}

std::optional<std::vector<blob::Metadata>> ListCache::Get(const Context& ctx,
                                                          std::string_view prefix) {
  velmora::gather::WriteBuffer item;
  // Any read failure, including a missing file, counts as nothing cached.
  if (files_->GetBlob(ctx, prefix, 0, -1, &item).failed()) return std::nullopt;
  const std::string bytes = item.ToString();
  auto data = VerifyProtected(options_.hmac_key, bytes);
  if (data.failed()) {
    Log(StrCat("invalid list cache HMAC for ", prefix, ", ignoring"));
    // The file that fails verification is deleted, so it is not checked again on later reads.
    Drop(ctx, prefix);
    return std::nullopt;
  }
  auto decoded = Decode(*data);
  if (!decoded) {
    Drop(ctx, prefix);
    return std::nullopt;
  }
  const auto age = Now() - decoded->taken;
  // For example, with a maximum duration of 60s, a listing taken 30s ago is served. One taken 60s
  // or more ago, or dated after Now, is not served, yet it stays on disk.
  if (age < std::chrono::nanoseconds(0) || age >= options_.max_duration) return std::nullopt;
  return std::move(decoded->blobs);
}

void ListCache::Put(const Context& ctx, std::string_view prefix,
                    const std::vector<blob::Metadata>& blobs) {
  // Put dates the listing with Now at the time of the call.
  const std::string data = Encode(Now(), blobs);
  const std::string tag = ProtectionTag(options_.hmac_key, data);
  // The data and tag are written as two views, so the file is the JSON followed directly by its
  // tag.
  Error err = files_->PutBlob(ctx, prefix, velmora::gather::Bytes::FromViews({data, tag}), {});
  if (err.failed()) Log(StrCat("unable to cache the listing of ", prefix, ": ", err.text()));
}

void ListCache::Drop(const Context& ctx, std::string_view prefix) {
  // Deleting is best effort: a failure is only logged.
  Error err = files_->DeleteBlob(ctx, prefix);
  if (err.failed()) {
    Log(StrCat("unable to drop the cached listing of ", prefix, ": ", err.text()));
  }
}

}  // namespace tavro::content::cache
