/*
 * Chooses, creates and guards cache directories. The default location is derived from a hash of
 * the repository's unique ID and config file path. A given location is made absolute and
 * normalized instead. Creating a directory first creates the root with owner-only permissions and
 * writes its marker. Before a cache directory is deleted, `CheckCacheDirectoryDeletable` requires
 * an absolute real directory that holds the tag file, with nothing in it except known
 * subdirectories, known root files and their temporary files.
 */
#include "tavro/repo/cache_dir.h"

#include <algorithm>
#include <array>
#include <filesystem>
#include <system_error>

#include "common/sha256.h"
#include "common/strings.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "tavro/format/format_cache.h"

namespace tavro::repo {
namespace {

namespace fs = std::filesystem;
using velmora::Quote;
using velmora::StrCat;

// Length of the hash part of a default cache directory's name.
constexpr size_t kDefaultNameDigits = 16;

template <size_t N>
bool OneOf(const std::array<std::string_view, N>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// A file WriteFileAtomic left beside one of the root files.
bool IsRootTemporaryFile(std::string_view name) {
  // For example, a name starting with "<root file>.tmp-" counts as left over from an atomic write
  // of that root file.
  return std::any_of(kCacheRootFiles.begin(), kCacheRootFiles.end(), [&](std::string_view f) {
    return velmora::StartsWith(name, StrCat(f, ".tmp-"));
  });
}

Error HoldsEngineTag(const fs::path& dir) {
  const fs::path tag = dir / kCacheDirTagName;
  std::error_code ec;
  // `symlink_status` does not follow links, so a link named like the tag does not count.
  if (!fs::is_regular_file(fs::symlink_status(tag, ec))) {
    return Error::New(StrCat("no ", kCacheDirTagName, " in ", Quote(dir.string())));
  }
  auto text = velmora::platform::ReadFile(tag.string());
  if (text.failed()) return text.error();
  // The file must start with the signature followed by a newline. Anything after that line is not
  // checked.
  if (!velmora::StartsWith(*text, StrCat(kCacheDirTagSignature, "\n"))) {
    return Error::New(StrCat(Quote(tag.string()), " is not a cache directory tag"));
  }
  return Error();
}

}  // namespace

std::string NormalAbsolutePath(const std::string& path) {
  std::error_code ec;
  fs::path abs = fs::absolute(path, ec);
  // If the path cannot be made absolute, the given path is normalized as it is.
  return (ec ? fs::path(path) : abs).lexically_normal().string();
}

Result<std::string> DefaultCacheDirectory(std::string_view unique_id,
                                          const std::string& config_file) {
  const std::string base = velmora::platform::UserCacheDir();
  if (base.empty()) return Error::New("unable to determine cache directory");
  const std::array<std::string_view, 2> pieces = {unique_id, config_file};
  // Both the unique ID and the config file feed the hash, so changing either gives a different
  // directory. The name keeps the first 16 hex digits.
  const std::string name = velmora::Sha256Hex(pieces).substr(0, kDefaultNameDigits);
  return (fs::path(base) / "tavro" / name).string();
}

Result<std::string> CacheDirectoryForConnect(const std::string& given, std::string_view unique_id,
                                             const std::string& config_file) {
  // An empty `given` falls back to the derived default location.
  if (given.empty()) return DefaultCacheDirectory(unique_id, config_file);
  std::error_code ec;
  fs::path abs = fs::absolute(given, ec);
  if (ec) {
    return Error::New(ec.message()).Wrap("unable to determine absolute cache path");
  }
  return abs.lexically_normal().string();
}

Error EnsureCacheRoot(const std::string& root) {
  // A relative root would depend on the working directory, so it is refused before anything is
  // created.
  if (!fs::path(root).is_absolute()) {
    return Error::New(StrCat("cache dir ", Quote(root), " was not absolute"));
  }
  RETURN_IF_ERROR_WRAP(velmora::platform::MakeDirsOwnerOnly(root),
                       "unable to create cache directory");
  RETURN_IF_ERROR_WRAP(format::WriteCacheDirMarker(root), "error creating cache marker");
  return Error();
}

Result<std::string> EnsureCacheSubdirectory(const std::string& root, std::string_view name) {
  RETURN_IF_ERROR(EnsureCacheRoot(root));
  const std::string dir = (fs::path(root) / name).string();
  RETURN_IF_ERROR_WRAP(velmora::platform::MakeDirsOwnerOnly(dir),
                       "unable to create cache directory");
  return dir;
}

Error CheckCacheDirectoryDeletable(const std::string& dir) {
  const fs::path root(dir);
  if (!root.is_absolute())
    return Error::New("cache directory was not absolute, refusing to delete");
  std::error_code ec;
  const fs::file_status status = fs::symlink_status(root, ec);
  // This check comes before the error check, so a directory that does not exist counts as
  // deletable.
  if (status.type() == fs::file_type::not_found) return Error();
  if (ec) return Error::New(ec.message());
  // A link could lead anywhere; a file is not a cache.
  if (!fs::is_directory(status)) {
    return Error::New(StrCat(Quote(dir), " is not a directory, refusing to delete"));
  }
  RETURN_IF_ERROR_WRAP(HoldsEngineTag(root), "refusing to delete");
  // Any error while listing or reading an entry stops the loop. It is then reported after the
  // loop.
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    const fs::file_status s = it->symlink_status(ec);
    if (ec) break;
    // Only directories with a known subdirectory name and regular files with a known root-file or
    // temporary name pass. Links and other file types are always unknown.
    const bool known = fs::is_directory(s) ? OneOf(kCacheSubdirectories, name)
                       : fs::is_regular_file(s)
                           ? OneOf(kCacheRootFiles, name) || IsRootTemporaryFile(name)
                           : false;
    if (!known) {
      return Error::New(
          StrCat(Quote(dir), " holds ", Quote(name), " which is no cache, refusing to delete"));
    }
  }
  if (ec) return Error::New(StrCat("unable to list ", Quote(dir), ": ", ec.message()));
  return Error();
}

}  // namespace tavro::repo
