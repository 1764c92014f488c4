// The Linux file system: lstat and fstatat with AT_SYMLINK_NOFOLLOW, so a
// symbolic link is always an entry of its own and never its target.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "common/strings.h"
#include "tavro/ignore/errors.h"
#include "tavro/ignore/fs.h"

namespace tavro::ignore {

namespace {

using velmora::StrCat;

// ENOENT becomes kEntryNotFound so callers can test for a missing entry; every other errno yields
// a text-only error, "what path: reason".
Error SystemError(std::string_view what, std::string_view path, int err) {
  if (err == ENOENT) {
    return Error::New(kEntryNotFound, StrCat(what, " ", path, ": ", std::strerror(err)));
  }
  return Error::New(StrCat(what, " ", path, ": ", std::strerror(err)));
}

// Entries that are not files, directories or links keep the default type; `mode` keeps the
// permission, setuid, setgid and sticky bits and drops the type bits.
Entry FromStat(std::string_view name, const struct stat& st) {
  Entry e;
  e.name = std::string(name);
  if (S_ISREG(st.st_mode)) {
    e.type = EntryType::kFile;
  } else if (S_ISDIR(st.st_mode)) {
    e.type = EntryType::kDirectory;
  } else if (S_ISLNK(st.st_mode)) {
    e.type = EntryType::kSymlink;
  }
  e.mode = static_cast<uint32_t>(st.st_mode & 07777);
  e.size = static_cast<int64_t>(st.st_size);
  e.mtime = velmora::FileTime::FromParts(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  e.device = static_cast<uint64_t>(st.st_dev);
  e.file_id = static_cast<uint64_t>(st.st_ino);
  e.uid = static_cast<uint32_t>(st.st_uid);
  e.gid = static_cast<uint32_t>(st.st_gid);
  return e;
}

// Trailing slashes are stripped first ("a/b/" gives "b"); a lone "/" and a path without a slash
// come back whole.
std::string_view BaseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos || path.size() == 1 ? path : path.substr(slash + 1);
}

class LinuxFile : public File {
 public:
  explicit LinuxFile(int fd) : fd_(fd) {}
  ~LinuxFile() override { ::close(fd_); }
  LinuxFile(const LinuxFile&) = delete;
  LinuxFile& operator=(const LinuxFile&) = delete;

  // Interrupted reads are retried; 0 means end of file; a read that fills the whole buffer asks
  // for read-ahead.
  Result<size_t> Read(char* buf, size_t n) override {
    for (;;) {
      ssize_t got = ::read(fd_, buf, n);
      if (got >= 0) {
        position_ += got;
        if (n > 0 && static_cast<size_t>(got) == n) AdviseAhead();
        return static_cast<size_t>(got);
      }
      if (errno != EINTR) return Error::New(StrCat("read: ", std::strerror(errno)));
    }
  }

  // `position_` follows the seek, so the next read-ahead window starts from the new offset.
  Error Seek(int64_t offset) override {
    if (::lseek(fd_, offset, SEEK_SET) < 0) {
      return Error::New(StrCat("seek error: ", std::strerror(errno)));
    }
    position_ = offset;
    return Error();
  }

 private:
  // A file that fills a whole read is read on: the kernel is asked now for
  // the next megabytes, so pages that left the cache are fetched while this
  // piece is processed, not when the next read stops at them. A file that
  // a first read does not fill makes no call.
  void AdviseAhead() {
    // Worked example with 1 MiB reads: after the first, position is 1 MiB, `until` 9 MiB, and 8
    // MiB from 1 MiB is advised; after the next, `until` is 10 MiB, so only 9–10 MiB is advised.
    // Each later call extends the window by what was read.
    constexpr int64_t kAhead = 8 << 20;
    const int64_t until = position_ + kAhead;
    if (until <= advised_) return;
    const int64_t from = std::max(advised_, position_);
    (void)::posix_fadvise(fd_, from, until - from, POSIX_FADV_WILLNEED);
    advised_ = until;
  }

  int fd_;
  int64_t position_ = 0;
  int64_t advised_ = 0;
};

class LinuxFileSystem : public FileSystem {
 public:
  Result<Entry> Stat(const std::string& path) const override {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return SystemError("lstat", path, errno);
    return FromStat(BaseName(path), st);
  }

  Error List(const std::string& path, const std::function<Error(const Entry&)>& fn) const override {
    // The descriptor is kept for `fstatat`, so each entry is stat'ed relative to the directory
    // without building its path; O_DIRECTORY makes opening a non-directory fail.
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return SystemError("unable to read directory", path, errno);
    DIR* d = ::fdopendir(fd);
    if (d == nullptr) {
      // errno is saved because `close` may overwrite it.
      int e = errno;
      ::close(fd);
      return SystemError("unable to read directory", path, e);
    }
    Error result;
    for (;;) {
      // `readdir` returns null both at the end and on error; only a nonzero errno, cleared here,
      // tells them apart.
      errno = 0;
      dirent* ent = ::readdir(d);
      if (ent == nullptr) {
        if (errno != 0) result = SystemError("error reading directory", path, errno);
        break;
      }
      std::string_view name(ent->d_name);
      if (name == "." || name == "..") continue;
      struct stat st {};
      if (::fstatat(fd, ent->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        // An entry removed between `readdir` and `fstatat` is skipped rather than failing the
        // listing.
        if (errno == ENOENT) continue;
        result = SystemError("error reading directory", Join(path, name), errno);
        break;
      }
      result = fn(FromStat(name, st));
      if (result.failed()) break;
    }
    ::closedir(d);  // closes fd too
    return result;
  }

  Result<std::unique_ptr<File>> Open(const std::string& path) const override {
    // O_NOFOLLOW makes opening a symbolic link fail instead of reading its target; links are
    // resolved by the callers.
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return SystemError("open", path, errno);
    return std::unique_ptr<File>(std::make_unique<LinuxFile>(fd));
  }

  Result<std::string> ReadLink(const std::string& path) const override {
    // `readlink` truncates without error, so a result that fills the buffer may be cut short; the
    // buffer then doubles (256, 512, …) and the call is repeated.
    std::vector<char> buf(256);
    for (;;) {
      ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
      if (n < 0) return SystemError("readlink", path, errno);
      if (static_cast<size_t>(n) < buf.size()) return std::string(buf.data(), n);
      buf.resize(buf.size() * 2);
    }
  }

  // Appends the name without doubling a trailing slash; an empty directory yields the bare name.
  std::string Join(std::string_view dir, std::string_view name) const override {
    if (dir.empty()) return std::string(name);
    if (dir.back() == '/') return StrCat(dir, name);
    return StrCat(dir, "/", name);
  }

  // An absolute target is returned as is; a relative one is placed beside the link without
  // normalizing: link "a/b/l" and target "../c" give "a/b/../c", and a link without a slash gives
  // the target unchanged.
  std::string LinkDestination(std::string_view link_path, std::string_view target) const override {
    if (!target.empty() && target.front() == '/') return std::string(target);
    size_t slash = link_path.rfind('/');
    if (slash == std::string_view::npos) return std::string(target);
    return Join(link_path.substr(0, slash + 1), target);
  }
};

}  // namespace

const FileSystem& LocalFileSystem() {
  // A single instance, created on first call; function-local static initialization is thread-safe.
  static const LinuxFileSystem fs;
  return fs;
}

}  // namespace tavro::ignore
