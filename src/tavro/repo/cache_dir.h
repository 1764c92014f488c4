// The cache directory of a connection: where it is by default, how it and its
// subdirectories are created, and when it is safe to delete.
//
// Layout: the root holds the format blob cache ("tavro.repository",
// "tavro.blobcfg") and the cache directory tag "CACHEDIR.TAG" that tells
// backup programs to skip it; each cache has a subdirectory of its own. All
// directories are owner-only (0700).
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "common/result.h"

namespace tavro::repo {

using velmora::Error;
using velmora::Result;

inline constexpr std::string_view kContentCacheSubdirectory = "contents";
inline constexpr std::string_view kMetadataCacheSubdirectory = "metadata";
inline constexpr std::string_view kIndexBlobCacheSubdirectory = "index-blobs";
inline constexpr std::string_view kIndexCacheSubdirectory = "indexes";
inline constexpr std::string_view kOwnWritesCacheSubdirectory = "own-writes";
inline constexpr std::string_view kListCacheSubdirectory = "blob-list";
inline constexpr std::array<std::string_view, 6> kCacheSubdirectories = {
    kContentCacheSubdirectory, kMetadataCacheSubdirectory,  kIndexBlobCacheSubdirectory,
    kIndexCacheSubdirectory,   kOwnWritesCacheSubdirectory, kListCacheSubdirectory};

inline constexpr std::string_view kCacheDirTagName = "CACHEDIR.TAG";
inline constexpr std::string_view kCacheDirTagSignature =
    "Signature: 8a477f597d28d172789f06886806bc55";
// The files the root itself holds.
inline constexpr std::array<std::string_view, 3> kCacheRootFiles = {
    "tavro.repository", "tavro.blobcfg", kCacheDirTagName};

// `path` made absolute against the working directory and normalised
// lexically ("a/./b/../c" is "a/c"); symbolic links are not resolved.
std::string NormalAbsolutePath(const std::string& path);

// The user's cache folder / "tavro" / the first 16 hex digits of
// SHA-256(unique_id followed by config_file). "unable to determine cache
// directory" when there is no user cache folder.
Result<std::string> DefaultCacheDirectory(std::string_view unique_id,
                                          const std::string& config_file);

// The cache directory a new connection records: `given` made absolute, or
// the default when empty.
Result<std::string> CacheDirectoryForConnect(const std::string& given, std::string_view unique_id,
                                             const std::string& config_file);

// Creates the root (0700) and writes its tag when missing or not larger than
// 290 bytes. A relative root fails with "cache dir %q was not absolute".
Error EnsureCacheRoot(const std::string& root);

// EnsureCacheRoot, then the subdirectory `name` (0700); returns its path.
Result<std::string> EnsureCacheSubdirectory(const std::string& root, std::string_view name);

// Success when `dir` can be deleted as a whole without losing anything but
// cached data: it is absolute, holds the engine's tag, and holds nothing but
// the known subdirectories and root files (and temporary files of the latter
// left by an interrupted atomic write). Otherwise the error says why not;
// a relative `dir` gives "cache directory was not absolute, refusing to
// delete". A missing `dir` is deletable.
Error CheckCacheDirectoryDeletable(const std::string& dir);

}  // namespace tavro::repo
