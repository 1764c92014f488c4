/*
 * Stores decrypted index blobs as files with a verifying trailer and opens them memory-mapped. Get
 * and Put check the blob identifier before it becomes a path, pass the Opener only the bytes
 * before the trailer, and delete a file that fails the check or does not open. Each file's
 * modification time records its use: Get and Put set it, and Sweep refreshes it for blobs in use
 * and deletes other cache files older than the sweep age.
 */
#include "tavro/content/indexblob/index_cache.h"

#include <filesystem>
#include <set>

#include "common/sha256.h"
#include "common/strings.h"
#include "platform/dir_listing.h"
#include "platform/files.h"
#include "tavro/content/index/mapped_file.h"
#include "tavro/content/indexblob/errors.h"

namespace tavro::content::indexblob {

namespace {

constexpr std::string_view kMagic = "SNDXSUM1";
// The trailer is 64 hex digits plus the 8-byte magic, 72 bytes in all; shorter files, empty ones
// included, are rejected before any digest is computed.
constexpr size_t kDigestSize = 64;  // hex
constexpr size_t kTrailerSize = kDigestSize + kMagic.size();

// The index bytes of a cached file, when its trailer vouches for them.
std::optional<std::string_view> Verified(std::string_view file) {
  if (file.size() < kTrailerSize || !file.ends_with(kMagic)) return std::nullopt;
  std::string_view body = file.substr(0, file.size() - kTrailerSize);
  // The digest is recomputed over everything before the trailer and compared as text with the
  // stored digits, so one flipped bit fails here.
  if (velmora::Sha256Hex(body) != file.substr(body.size(), kDigestSize)) return std::nullopt;
  return body;
}

// Blob identifiers come from a listing of the storage, and become file
// names here: nothing that could leave the folder.
Error CheckName(std::string_view blob_id) {
  if (blob_id.empty() || blob_id[0] == '.' ||
      blob_id.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos) {
    return Error::New(kInvalidBlobID, velmora::StrCat("invalid blob ID: ", blob_id));
  }
  return Error();
}

bool IsCacheFile(std::string_view name) {
  return name.ends_with(kIndexFileSuffix) ||
         name.find(velmora::StrCat(kIndexFileSuffix, ".tmp-")) != std::string_view::npos;
}

}  // namespace

Result<std::unique_ptr<IndexCache>> IndexCache::Open(IndexCacheOptions options) {
  RETURN_IF_ERROR(velmora::platform::MakeDirsOwnerOnly(options.directory));
  return std::unique_ptr<IndexCache>(new IndexCache(std::move(options)));
}

std::string IndexCache::PathOf(std::string_view blob_id) const {
  return velmora::StrCat(options_.directory, "/", blob_id, kIndexFileSuffix);
}

velmora::Time IndexCache::Now() const {
  return options_.clock ? options_.clock() : velmora::Time::Now();
}

void IndexCache::MarkUsed(const std::string& path, int64_t mtime_nanos) const {
  velmora::Time now = Now();
  // Marking on every load would write metadata of every file every few
  // minutes; a quarter of the sweep age keeps files well clear of it.
  if (mtime_nanos >= 0 && now - velmora::Time::FromUnixNanos(mtime_nanos) <
                              std::chrono::nanoseconds(options_.min_sweep_age) / 4) {
    return;
  }
  std::chrono::sys_time<std::chrono::nanoseconds> sys(std::chrono::nanoseconds(now.UnixNanos()));
  std::error_code ec;
  std::filesystem::last_write_time(path, std::chrono::file_clock::from_sys(sys), ec);
}

void IndexCache::Discard(const std::string& path, std::string_view why) const {
  if (options_.log)
    options_.log(velmora::StrCat("deleting damaged cached index ", path, ": ", why));
  std::error_code ec;
  std::filesystem::remove(path, ec);
}

Result<std::shared_ptr<const index::Index>> IndexCache::Get(std::string_view blob_id,
                                                            const Opener& open) const {
  RETURN_IF_ERROR(CheckName(blob_id));
  std::string path = PathOf(blob_id);
  auto file = index::MappedFile::Open(path);
  // A file that cannot be mapped, for instance because it does not exist, is a plain miss: nothing
  // is deleted.
  if (file.failed()) return std::shared_ptr<const index::Index>();
  std::optional<std::string_view> body = Verified((*file)->data());
  if (!body) {
    Discard(path, "digest mismatch");
    return std::shared_ptr<const index::Index>();
  }
  // The mapping is passed as the owner, so the bytes stay mapped as long as the returned index
  // lives.
  auto opened = open(*body, *file);
  if (opened.failed()) {
    Discard(path, opened.error().text());
    return std::shared_ptr<const index::Index>();
  }
  // -1 forces the write, so every hit refreshes the use time.
  MarkUsed(path, -1);
  return opened;
}

Result<std::shared_ptr<const index::Index>> IndexCache::Put(std::string_view blob_id,
                                                            std::string plaintext,
                                                            const Opener& open) const {
  RETURN_IF_ERROR(CheckName(blob_id));
  // The length before the trailer is appended tells the Opener where the index bytes end.
  const size_t size = plaintext.size();
  plaintext += velmora::Sha256Hex(plaintext);
  plaintext += kMagic;
  std::string path = PathOf(blob_id);
  if (Error err = velmora::platform::WriteFileAtomic(path, plaintext); err.ok()) {
    MarkUsed(path, -1);
    auto file = index::MappedFile::Open(path);
    // The stored file is used only when its mapped bytes equal what was written; otherwise, as
    // after a failed write, the index is opened from the in-memory copy below.
    if (file.ok() && (*file)->data() == plaintext) {
      auto opened = open((*file)->data().substr(0, size), *file);
      if (opened.failed()) Discard(path, opened.error().text());
      return opened;
    }
  } else if (options_.log) {
    options_.log(velmora::StrCat("unable to cache index ", blob_id, ": ", err.text()));
  }
  auto owned = std::make_shared<const std::string>(std::move(plaintext));
  return open(std::string_view(*owned).substr(0, size), owned);
}

Error IndexCache::Sweep(const std::vector<std::string>& in_use) const {
  std::set<std::string, std::less<>> keep;
  for (const std::string& id : in_use) keep.insert(velmora::StrCat(id, kIndexFileSuffix));
  // A file is old when its time is before now minus the sweep age: with one hour, a file marked at
  // minute 61 survives a sweep at minute 121 (cutoff 61, not older) and goes at minute 122 if it
  // is not in use.
  const int64_t cutoff = (Now() - options_.min_sweep_age).UnixNanos();
  std::vector<std::pair<std::string, int64_t>> used;
  std::vector<std::string> old;
  RETURN_IF_ERROR(velmora::platform::ListDirectory(
      options_.directory, [&](const velmora::platform::DirEntry& e) {
        if (e.is_dir || !IsCacheFile(e.name)) return Error();
        if (keep.contains(e.name)) {
          used.emplace_back(std::string(e.name), e.mtime_unix_nanos);
        } else if (e.mtime_unix_nanos < cutoff) {
          old.emplace_back(e.name);
        }
        return Error();
      }));
  for (const std::string& name : old) {
    // Another process sharing the folder may have removed it first.
    std::error_code ec;
    std::filesystem::remove(velmora::StrCat(options_.directory, "/", name), ec);
  }
  for (const auto& [name, mtime] : used) {
    MarkUsed(velmora::StrCat(options_.directory, "/", name), mtime);
  }
  return Error();
}

}  // namespace tavro::content::indexblob
