/*
 * Implements the format blob cache in two ways: as files in a directory and as a mutex-guarded map
 * in memory, both handed out as FormatBlobCache by factory functions. The disk version stores each
 * blob as a file named by its ID and uses the file's modification time as the stored time. It sets
 * that time to the caller's `now` after each write and reads it back in Get. A failed write
 * creates the directory and its CACHEDIR.TAG marker, then retries once; failures in Get and Remove
 * stay silent, so an unreadable copy counts as absent.
 */
#include "tavro/format/format_cache.h"

#include <chrono>
#include <filesystem>
#include <system_error>

#include "common/strings.h"
#include "platform/files.h"

namespace tavro::format {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kCacheDirMarkerName = "CACHEDIR.TAG";
// Written by WriteCacheDirMarker; the first line is the signature line that tag-aware backup
// programs look for.
constexpr std::string_view kCacheDirMarker =
    "Signature: 8a477f597d28d172789f06886806bc55\n"
    "#\n"
    "# This file is a cache directory tag created by Tavro, the backup engine of\n"
    "# Velmora Yedekleme. It holds copies of repository data that can be fetched\n"
    "# again at any time; backup programs that honour cache directory tags skip it.\n"
    "#\n"
    "# For information about cache directory tags see https://bford.info/cachedir/\n";
// A marker file larger than this many bytes is kept as it is; a smaller or missing one is
// rewritten with kCacheDirMarker.
constexpr uintmax_t kMarkerRewriteLimit = 290;

// Converts through system_clock, so any nanoseconds finer than that clock's tick are truncated;
// FromFileTime does the reverse.
fs::file_time_type ToFileTime(Time t) {
  auto sys = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::nanoseconds(t.UnixNanos())));
  return std::chrono::file_clock::from_sys(sys);
}

Time FromFileTime(fs::file_time_type t) {
  auto sys = std::chrono::file_clock::to_sys(t);
  return Time::FromUnixNanos(
      std::chrono::duration_cast<std::chrono::nanoseconds>(sys.time_since_epoch()).count());
}

class DiskCache : public FormatBlobCache {
 public:
  explicit DiskCache(std::string directory) : directory_(std::move(directory)) {}

  // The modification time is read before the contents; a missing file fails there and counts as a
  // miss, as does any read error.
  std::optional<CachedBlob> Get(std::string_view id) override {
    const std::string path = PathOf(id);
    std::error_code ec;
    auto mtime = fs::last_write_time(path, ec);
    if (ec) return std::nullopt;
    auto bytes = velmora::platform::ReadFile(path);
    if (bytes.failed()) return std::nullopt;
    return CachedBlob{std::move(*bytes), FromFileTime(mtime)};
  }

  Error Put(std::string_view id, std::string_view bytes, Time now) override {
    const std::string path = PathOf(id);
    Error err = velmora::platform::WriteFileAtomic(path, bytes);
    if (err.failed()) {
      // The cache directory may not exist yet (first use) or may have been
      // removed; make it and try once more.
      RETURN_IF_ERROR(velmora::platform::MakeDirsOwnerOnly(directory_));
      // This retry path rewrites the marker only when it is missing or small; an existing
      // full-size marker is left alone.
      RETURN_IF_ERROR(WriteCacheDirMarker(directory_));
      err = velmora::platform::WriteFileAtomic(path, bytes);
      if (err.failed())
        return Error::New(velmora::StrCat("unable to write to cache: ", err.text()));
    }
    // Stamp the copy with the manager's clock so that validity is judged on
    // one time line.
    std::error_code ec;
    fs::last_write_time(path, ToFileTime(now), ec);
    return Error();
  }

  void Remove(std::string_view id) override {
    std::error_code ec;
    fs::remove(PathOf(id), ec);  // a missing copy is what we want anyway
  }

 private:
  // The ID is used unchanged as the file name under directory_.
  std::string PathOf(std::string_view id) const { return (fs::path(directory_) / id).string(); }
  std::string directory_;
};

// One mutex serialises every access to blobs_; Get returns a copy, so callers hold no reference
// into the map.
class MemoryCache : public FormatBlobCache {
 public:
  std::optional<CachedBlob> Get(std::string_view id) override {
    std::lock_guard lock(mu_);
    auto it = blobs_.find(std::string(id));
    if (it == blobs_.end()) return std::nullopt;
    return it->second;
  }
  Error Put(std::string_view id, std::string_view bytes, Time now) override {
    std::lock_guard lock(mu_);
    // Replaces any earlier copy stored under the same ID.
    blobs_[std::string(id)] = CachedBlob{std::string(bytes), now};
    return Error();
  }
  void Remove(std::string_view id) override {
    std::lock_guard lock(mu_);
    blobs_.erase(std::string(id));
  }

 private:
  std::mutex mu_;
  std::map<std::string, CachedBlob> blobs_;
};

}  // namespace

std::unique_ptr<FormatBlobCache> NewDiskFormatBlobCache(std::string directory) {
  return std::make_unique<DiskCache>(std::move(directory));
}

std::unique_ptr<FormatBlobCache> NewMemoryFormatBlobCache() {
  return std::make_unique<MemoryCache>();
}

Error WriteCacheDirMarker(const std::string& directory) {
  const std::string path = (fs::path(directory) / kCacheDirMarkerName).string();
  std::error_code ec;
  auto size = fs::file_size(path, ec);
  // A size that cannot be read, as for a missing file, leads to a rewrite.
  if (!ec && size > kMarkerRewriteLimit) return Error();
  Error err = velmora::platform::WriteFileAtomic(path, kCacheDirMarker);
  if (err.failed()) return err.Wrap("unable to write cachedir marker contents");
  return Error();
}

}  // namespace tavro::format
