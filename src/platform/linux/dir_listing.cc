/*
 * Lists a directory, calling `fn` once per entry other than "." and "..". A directory that does
 * not exist lists as empty instead of failing. Entries that are not directories are stat'ed,
 * without following links, to fill in their size and modification time. An error from `fn` stops
 * the listing and is returned as is.
 */
#include "platform/dir_listing.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace velmora::platform {

Error ListDirectory(const std::string& dir, const std::function<Error(const DirEntry&)>& fn) {
  // O_DIRECTORY makes a path to a regular file fail here instead of listing it.
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return Error();
    return Error::New("list " + dir + ": " + std::strerror(errno));
  }
  // On success the DIR takes over fd; the same fd still serves fstatat below.
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    int e = errno;
    ::close(fd);
    return Error::New("list " + dir + ": " + std::strerror(e));
  }
  Error result;
  for (;;) {
    // readdir returns null both at the end and on error, so errno is cleared first to tell them
    // apart.
    errno = 0;
    dirent* ent = ::readdir(d);
    if (ent == nullptr) {
      if (errno != 0) result = Error::New("list " + dir + ": " + std::strerror(errno));
      break;
    }
    std::string_view name(ent->d_name);
    if (name == "." || name == "..") continue;
    DirEntry e;
    e.name = name;
    // Directories reported by d_type skip the stat, so their size and time stay at DirEntry's
    // defaults.
    e.is_dir = ent->d_type == DT_DIR;
    if (!e.is_dir) {
      struct stat st {};
      if (::fstatat(fd, ent->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        // An entry removed between readdir and fstatat is skipped, not reported as an error.
        if (errno == ENOENT) continue;
        result = Error::New("stat " + dir + "/" + ent->d_name + ": " + std::strerror(errno));
        break;
      }
      e.is_dir = S_ISDIR(st.st_mode);  // file systems without d_type
      e.size = static_cast<int64_t>(st.st_size);
      // For example, 2 seconds and 5 nanoseconds give 2000000005.
      e.mtime_unix_nanos =
          static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    }
    result = fn(e);
    if (result.failed()) break;
  }
  ::closedir(d);  // closes fd too
  return result;
}

}  // namespace velmora::platform
