#include "tavro/restore/filesystem_output.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "common/random.h"
#include "common/strings.h"
#include "platform/files.h"
#include "tavro/restore/names.h"

namespace tavro::restore {

using velmora::Quote;
using velmora::StrCat;

namespace {

constexpr size_t kCopyBufferSize = 1 << 20;

Error Sys(std::string_view what, int err = errno) {
  std::string text = StrCat(what, ": ", std::strerror(err));
  if (err == ENOSPC || err == EDQUOT) return Error::New(kNoSpace, std::move(text));
  return Error::New(std::move(text));
}

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    std::swap(fd_, o.fd_);
    return *this;
  }
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// Stored mode flags and their POSIX bits; the permission bits are alike.
struct ModeFlag {
  uint32_t stored;
  mode_t posix;
};
constexpr ModeFlag kModeFlags[] = {{snapshot::kModeSetuid, S_ISUID},
                                   {snapshot::kModeSetgid, S_ISGID},
                                   {snapshot::kModeSticky, S_ISVTX}};

uint32_t StoredMode(mode_t m) {
  uint32_t out = m & 0777;
  for (const ModeFlag& f : kModeFlags) out |= (m & f.posix) ? f.stored : 0;
  return out;
}
mode_t PosixMode(uint32_t m) {
  mode_t out = m & 0777;
  for (const ModeFlag& f : kModeFlags) out |= (m & f.stored) ? f.posix : 0;
  return out;
}

velmora::FileTime MtimeOf(const struct stat& st) {
  return velmora::FileTime::FromParts(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
}

// |a - b| < 2 s, for times of any range.
bool WithinTwoSeconds(velmora::FileTime a, velmora::FileTime b) {
  const int64_t seconds = a.seconds() - b.seconds();
  if (seconds > 2 || seconds < -2) return false;
  const int64_t diff = seconds * 1'000'000'000 + (a.nanos() - b.nanos());
  return diff < 2'000'000'000 && diff > -2'000'000'000;
}

bool IsPermissionError(int err) { return err == EPERM || err == EACCES; }

Error WriteAll(int fd, const char* p, size_t n, int64_t offset) {
  while (n > 0) {
    ssize_t w = ::pwrite(fd, p, n, offset);
    if (w < 0) {
      if (errno == EINTR) continue;
      return Sys("write");
    }
    p += w;
    n -= static_cast<size_t>(w);
    offset += w;
  }
  return Error();
}

// Writes `n` bytes at `offset` except the whole file-system blocks among
// them that hold only zeros: the file already has its length, so a block
// not written is a hole that reads as zeros and takes no space.
Error WriteSkippingZeroBlocks(int fd, const char* p, size_t n, int64_t offset, int64_t block) {
  size_t run_start = 0, at = 0;  // [run_start, at) is still to be written
  while (at < n) {
    // The piece up to the next block boundary of the file.
    const size_t piece = std::min<size_t>(
        n - at, static_cast<size_t>(block - (offset + static_cast<int64_t>(at)) % block));
    const bool zero_block = piece == static_cast<size_t>(block) &&
                            std::all_of(p + at, p + at + piece, [](char c) { return c == 0; });
    if (zero_block) {
      if (at > run_start)
        RETURN_IF_ERROR(WriteAll(fd, p + run_start, at - run_start, offset + run_start));
      run_start = at + piece;
    }
    at += piece;
  }
  if (n > run_start)
    RETURN_IF_ERROR(WriteAll(fd, p + run_start, n - run_start, offset + run_start));
  return Error();
}

// Copies the whole stream into `fd` from offset 0, the file sized from the
// stream's own length up front (space reserved unless holes are wanted).
// Each task reuses one buffer, so a file of any size costs the same memory.
// Errors name `full`, and tell a snapshot that cannot be read from a file
// that cannot be written.
Error CopyData(const Context& ctx, int fd, FileStream& stream, const std::string& full, bool sparse,
               const std::function<void(int64_t)>& progress) {
  const std::string reading = StrCat("cannot read snapshot data for ", Quote(full));
  const std::string writing = StrCat("cannot write data to file ", Quote(full));
  const int64_t length = stream.Length();
  if (length > static_cast<int64_t>(kCopyBufferSize) && !sparse) {
    // Only a hint against fragmentation; file systems without it still work.
    // A file written in one go is laid out whole by delayed allocation
    // anyway, and reserving first made restoring many small files about a
    // third slower on ext4.
    (void)::posix_fallocate(fd, 0, length);
  }
  if (::ftruncate(fd, length) != 0) return Sys("set length").Wrap(writing);
  struct stat st {};
  const int64_t block = ::fstat(fd, &st) == 0 && st.st_blksize >= 512 ? st.st_blksize : 4096;
  thread_local std::unique_ptr<char[]> buffer(new char[kCopyBufferSize]);
  int64_t done = 0;
  for (;;) {
    RETURN_IF_ERROR(ctx.Err());
    ASSIGN_OR_RETURN_WRAP(size_t n, stream.Read(buffer.get(), kCopyBufferSize), reading);
    if (n == 0) break;
    if (static_cast<int64_t>(n) > length - done) {
      return Error::New(StrCat("data longer than its length of ", length, " bytes")).Wrap(reading);
    }
    if (sparse) {
      RETURN_IF_ERROR_WRAP(WriteSkippingZeroBlocks(fd, buffer.get(), n, done, block), writing);
    } else {
      RETURN_IF_ERROR_WRAP(WriteAll(fd, buffer.get(), n, done), writing);
    }
    done += static_cast<int64_t>(n);
    if (progress) progress(static_cast<int64_t>(n));
  }
  if (done != length) {
    return Error::New(StrCat("data ended after ", done, " of ", length, " bytes")).Wrap(reading);
  }
  return Error();
}

Result<bool> DirectoryIsEmpty(int dirfd, const std::string& name, int nofollow) {
  int fd = ::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | nofollow);
  if (fd < 0) return Sys("open");
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    Error e = Sys("open");
    ::close(fd);
    return e;
  }
  bool empty = true;
  errno = 0;
  while (struct dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") {
      empty = false;
      break;
    }
  }
  int err = errno;
  ::closedir(d);
  if (empty && err != 0) return Sys("read", err);
  return empty;
}

}  // namespace

// Where one path of the restore lives: a name within an open folder. Below
// the target, the folder was reached without following any link.
struct FilesystemOutput::Place {
  Fd dir;  // the parent folder, or none with AT_FDCWD below
  int dirfd = AT_FDCWD;
  std::string name;
  std::string full;  // for messages
  // The target folder itself is followed wherever the user's path leads;
  // nothing else is.
  bool follow = false;
  int at_flags() const { return follow ? 0 : AT_SYMLINK_NOFOLLOW; }
  int open_flags() const { return follow ? 0 : O_NOFOLLOW; }
};

namespace {

using Place = FilesystemOutput::Place;

// `is_dir`: the caller handles a directory (the target folder may then be a
// link the user chose).
Result<Place> Locate(const FilesystemOutputOptions& options, const std::string& path, bool is_dir) {
  const std::string& target = options.target_path;
  Place p;
  if (path.empty()) {
    p.name = p.full = target;
    p.follow = is_dir;
    return p;
  }
  p.full = StrCat(target, "/", path);
  std::vector<std::string> names;
  for (size_t start = 0;;) {
    size_t slash = path.find('/', start);
    names.push_back(path.substr(start, slash - start));
    RETURN_IF_ERROR_WRAP(CheckEntryName(names.back(), options.name_rules),
                         StrCat("invalid path ", Quote(path)));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  Fd dir(::open(target.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return Sys(StrCat("unable to open target folder ", Quote(target)));
  std::string walked = target;
  for (size_t i = 0; i + 1 < names.size(); ++i) {
    walked += "/" + names[i];
    Fd next(::openat(dir.get(), names[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (next.get() < 0 || ::fstat(next.get(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      int err = next.get() < 0 ? errno : ENOTDIR;
      if (err == ELOOP || err == ENOTDIR) {
        return Error::New(
            StrCat("unable to use ", Quote(p.full), ": ", Quote(walked), " is not a directory"));
      }
      return Sys(StrCat("unable to open ", Quote(walked)), err);
    }
    dir = std::move(next);
  }
  p.name = names.back();
  p.dirfd = dir.get();
  p.dir = std::move(dir);
  return p;
}

int StatAt(const Place& p, struct stat* st) {
  return ::fstatat(p.dirfd, p.name.c_str(), st, p.at_flags());
}

// Links are never changed here (they have no mode of their own on Linux).
int ChmodAt(const Place& p, mode_t mode) {
  return ::fchmodat(p.dirfd, p.name.c_str(), mode, p.at_flags());
}

}  // namespace

FilesystemOutput::FilesystemOutput(FilesystemOutputOptions options,
                                   std::function<void(std::string_view)> log)
    : options_(std::move(options)), log_(std::move(log)) {}

void FilesystemOutput::Log(std::string_view line) const {
  if (log_) log_(line);
}

Error FilesystemOutput::BeginDirectory(const Context&, const std::string& path, const Directory&) {
  RETURN_IF_ERROR_WRAP(CreateDirectory(path), "error creating directory");
  return Error();
}

Error FilesystemOutput::CreateDirectory(const std::string& path) {
  ASSIGN_OR_RETURN(Place p, Locate(options_, path, true));
  struct stat st {};
  if (StatAt(p, &st) != 0) {
    if (errno != ENOENT) return Sys("failed to stat path " + p.full);
    if (p.dirfd == AT_FDCWD) return velmora::platform::MakeDirsOwnerOnly(p.full);
    if (::mkdirat(p.dirfd, p.name.c_str(), 0700) != 0) return Sys("mkdir " + p.full);
    return Error();
  }
  if (!S_ISDIR(st.st_mode)) {
    return Error::New(StrCat("unable to create directory, ", Quote(p.full),
                             " already exists and it is not a directory"));
  }
  if (!options_.overwrite_directories) {
    ASSIGN_OR_RETURN_WRAP(bool empty, DirectoryIsEmpty(p.dirfd, p.name, p.open_flags()),
                          "failed to read " + p.full);
    if (!empty) {
      return Error::New(
          StrCat("non-empty directory already exists, not overwriting it: ", Quote(p.full)));
    }
  }
  Log("Not creating already existing directory: " + p.full);
  // A directory an earlier restore left read-only must still take its
  // contents; FinishDirectory gives it its mode again.
  constexpr mode_t kOwnerAll = S_IRWXU;
  if ((st.st_mode & kOwnerAll) != kOwnerAll) {
    if (ChmodAt(p, (st.st_mode & 07777) | kOwnerAll) != 0) {
      return Sys("could not change permissions on " + p.full);
    }
    std::lock_guard lock(mu_);
    lent_write_access_[path] = st.st_mode & 07777;
  }
  return Error();
}

Error FilesystemOutput::FinishDirectory(const Context&, const std::string& path,
                                        const Directory& dir) {
  ASSIGN_OR_RETURN_WRAP(Place p, Locate(options_, path, true), "error setting attributes");
  RETURN_IF_ERROR_WRAP(SetAttributes(p, dir.info()), "error setting attributes");
  std::optional<mode_t> lent;
  {
    std::lock_guard lock(mu_);
    auto it = lent_write_access_.find(path);
    if (it != lent_write_access_.end()) {
      lent = it->second;
      lent_write_access_.erase(it);
    }
  }
  if (lent && options_.skip_permissions && ChmodAt(p, *lent) != 0) {
    return Sys("could not change permissions on " + p.full);
  }
  return Error();
}

Error FilesystemOutput::WriteFile(const Context& ctx, const std::string& path, const File& file,
                                  const std::function<void(int64_t)>& progress) {
  ASSIGN_OR_RETURN_WRAP(Place p, Locate(options_, path, false), "error creating file");
  struct stat st {};
  std::optional<mode_t> lent;  // the old mode of a read-only file written over
  if (StatAt(p, &st) != 0) {
    if (errno != ENOENT) return Sys("failed to stat " + p.full).Wrap("error creating file");
  } else {
    if (!options_.overwrite_files) {
      return Error::New(StrCat("unable to create ", Quote(p.full), ", it already exists"))
          .Wrap("error creating file");
    }
    Log("Overwriting existing file: " + p.full);
    if (!options_.write_files_atomically) {
      // Writing in place opens the old file: a link there goes first (it
      // is replaced, never written through), a read-only file is made
      // writable.
      if (S_ISLNK(st.st_mode) && ::unlinkat(p.dirfd, p.name.c_str(), 0) != 0) {
        return Sys("removing existing symlink " + p.full).Wrap("error creating file");
      }
      if (S_ISREG(st.st_mode) && !(st.st_mode & S_IWUSR)) {
        if (ChmodAt(p, (st.st_mode & 07777) | S_IWUSR) != 0) {
          return Sys("could not change permissions on " + p.full).Wrap("error creating file");
        }
        lent = st.st_mode & 07777;
      }
    }
  }
  Error err = WriteFileData(ctx, p, file, progress);
  if (lent && (err.failed() || options_.skip_permissions)) {
    (void)ChmodAt(p, *lent);  // best effort: the old mode back on the old or kept file
  }
  RETURN_IF_ERROR_WRAP(err, "error creating file");
  RETURN_IF_ERROR_WRAP(SetAttributes(p, file.info()), "error setting attributes");
  return Error();
}

Error FilesystemOutput::WriteFileData(const Context& ctx, const Place& p, const File& file,
                                      const std::function<void(int64_t)>& progress) {
  ASSIGN_OR_RETURN_WRAP(std::unique_ptr<FileStream> stream, file.Open(ctx),
                        StrCat("unable to open snapshot file for ", Quote(p.full)));
  std::string name = p.name;  // what is written: the file or its temporary
  if (options_.write_files_atomically) {
    // Short and of one length whatever the final name, which may already
    // use all 255 bytes a name can have.
    ASSIGN_OR_RETURN(std::string salt, velmora::RandomBytes(6));
    name = ".tavro-" + velmora::HexEncode(salt) + ".tmp";
  }
  int flags = O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC |
              (options_.write_files_atomically ? O_EXCL : O_TRUNC);
  Fd fd(::openat(p.dirfd, name.c_str(), flags, 0600));
  if (fd.get() < 0) return Sys(StrCat("cannot create file ", Quote(p.full)));
  Error err = CopyData(ctx, fd.get(), *stream, p.full, options_.write_sparse_files, progress);
  if (err.ok() && options_.flush_files && ::fsync(fd.get()) != 0) {
    err = Sys(StrCat("cannot flush file ", Quote(p.full)));
  }
  if (::close(fd.release()) != 0 && err.ok()) {
    err = Sys(StrCat("cannot write data to file ", Quote(p.full)));
  }
  if (!options_.write_files_atomically) return err;
  if (err.ok() && ::renameat(p.dirfd, name.c_str(), p.dirfd, p.name.c_str()) != 0) {
    err = Sys(StrCat("cannot move file into place ", Quote(p.full)));
  }
  if (err.failed()) (void)::unlinkat(p.dirfd, name.c_str(), 0);  // gone already is fine
  return err;
}

bool FilesystemOutput::FileExists(const std::string& path, const File& file) {
  Result<Place> p = Locate(options_, path, false);
  struct stat st {};
  if (p.failed() || StatAt(*p, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  const EntryInfo& info = file.info();
  return st.st_size == info.size && WithinTwoSeconds(MtimeOf(st), info.mtime);
}

Error FilesystemOutput::CreateSymlink(const Context& ctx, const std::string& path,
                                      const Symlink& link) {
  ASSIGN_OR_RETURN_WRAP(std::string target, link.Readlink(ctx), "error reading link target");
  if (target.find('\0') != std::string::npos) {
    return Error::New(StrCat("error reading link target: NUL in ", Quote(target)));
  }
  ASSIGN_OR_RETURN(Place p, Locate(options_, path, false));
  struct stat st {};
  if (StatAt(p, &st) == 0) {
    if (!S_ISLNK(st.st_mode)) {
      return Error::New(StrCat("unable to create symlink, ", Quote(p.full),
                               " already exists and is not a symlink"));
    }
    if (!options_.overwrite_symlinks) return Error::New("will not overwrite existing symlink");
    if (::unlinkat(p.dirfd, p.name.c_str(), 0) != 0) return Sys("removing existing symlink");
  } else if (errno != ENOENT) {
    return Sys("failed to stat " + p.full);
  }
  if (::symlinkat(target.c_str(), p.dirfd, p.name.c_str()) != 0) {
    return Sys("error creating symlink");
  }
  RETURN_IF_ERROR_WRAP(SetAttributes(p, link.info()), "error setting attributes");
  return Error();
}

bool FilesystemOutput::SymlinkExists(const std::string& path, const Symlink&) {
  Result<Place> p = Locate(options_, path, false);
  struct stat st {};
  return p.ok() && StatAt(*p, &st) == 0 && S_ISLNK(st.st_mode);
}

Error FilesystemOutput::Close(const Context&) { return Error(); }

Error FilesystemOutput::SetAttributes(const Place& p, const EntryInfo& info) {
  struct stat st {};
  if (StatAt(p, &st) != 0) return Sys("could not create local FS entry for " + p.full);
  auto failed = [&](std::string_view what) {
    int err = errno;
    if (options_.ignore_permission_errors && IsPermissionError(err)) return Error();
    return Sys(StrCat(what, p.full), err);
  };
  if (!options_.skip_owners && (st.st_uid != info.uid || st.st_gid != info.gid) &&
      ::fchownat(p.dirfd, p.name.c_str(), info.uid, info.gid, p.at_flags()) != 0) {
    RETURN_IF_ERROR(failed("could not change owner on "));
  }
  // A link has no mode of its own here; its times are its own.
  if (!options_.skip_permissions && !S_ISLNK(st.st_mode) &&
      StoredMode(st.st_mode) != (info.mode & snapshot::kModeStoredMask) &&
      ChmodAt(p, PosixMode(info.mode)) != 0) {
    RETURN_IF_ERROR(failed("could not change permissions on "));
  }
  if (!options_.skip_times && MtimeOf(st) != info.mtime) RETURN_IF_ERROR(SetTime(p, info.mtime));
  return Error();
}

Error FilesystemOutput::SetTime(const Place& p, velmora::FileTime want) {
  auto set = [&](velmora::FileTime t) {
    struct timespec times[2] = {{static_cast<time_t>(t.seconds()), t.nanos()},
                                {static_cast<time_t>(t.seconds()), t.nanos()}};
    return ::utimensat(p.dirfd, p.name.c_str(), times, p.at_flags());
  };
  int rc = set(want);
  if (rc != 0 && (errno == EINVAL || errno == EOVERFLOW)) {
    // A file system that refuses the time instead of clamping it (ext4
    // clamps to 1901..2446 by itself) gets the nearest time of 32 bits.
    constexpr int64_t kMin = INT32_MIN, kMax = INT32_MAX;
    rc = set(want.seconds() < kMin   ? velmora::FileTime::FromParts(kMin, 0)
             : want.seconds() > kMax ? velmora::FileTime::FromParts(kMax, 0)
                                     : want);
  }
  if (rc != 0) {
    int err = errno;
    if (options_.ignore_permission_errors && IsPermissionError(err)) return Error();
    return Sys("could not change mod time on " + p.full, err);
  }
  struct stat st {};
  if (StatAt(p, &st) != 0) return Sys("could not create local FS entry for " + p.full);
  if (MtimeOf(st) != want && options_.on_warning) {
    options_.on_warning(
        p.full, Error::New(kTimeClamped, StrCat("modification time ", want.Rfc3339Utc(),
                                                " is out of the file system's range; set to ",
                                                MtimeOf(st).Rfc3339Utc())));
  }
  return Error();
}

}  // namespace tavro::restore
