/*
 * Holds file helpers: owner-only directory creation, whole-file atomic replacement and whole-file
 * reads. Errors carry the operation and path, and ENOENT is tagged with kNotFound so IsNotFound
 * can test for it. WriteFileAtomic writes a uniquely named temporary file through WriteNewFile,
 * renames it over the target, flushes the folder, then removes temporaries of the same target
 * older than an hour.
 */
#include "platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/random.h"
#include "common/strings.h"
#include "common/time.h"
#include "platform/dir_listing.h"
#include "platform/durable_file.h"

namespace velmora::platform {

namespace {
inline constexpr ErrorKind kNotFound{"file not found"};

Error Errno(const std::string& what, const std::string& path) {
  // errno is saved before building the text, since the string work below may change it.
  int e = errno;
  std::string text = what + " " + path + ": " + std::strerror(e);
  if (e == ENOENT) return Error::New(kNotFound, text);
  return Error::New(text);
}
}  // namespace

bool IsNotFound(const Error& err) { return err.Is(kNotFound); }

namespace {
// Temporary files of writers killed before their rename. Live writers
// rename within moments, so an hour-old one is nobody's.
void RemoveStaleTemporaries(const std::string& dir, const std::string& prefix) {
  // One hour in nanoseconds: 3600 times 10^9.
  constexpr int64_t kStaleNanos = int64_t{3600} * 1'000'000'000;
  const int64_t now = Time::Now().UnixNanos();
  ListDirectory(dir, [&](const DirEntry& e) {
    // The prefix includes the target's file name, so only temporaries of this one file are
    // candidates.
    if (!e.is_dir && e.name.starts_with(prefix) && now - e.mtime_unix_nanos > kStaleNanos) {
      ::unlink((dir + "/" + std::string(e.name)).c_str());  // gone already is fine
    }
    return Error();
  }).Ignore("a leftover that stays is retried at the next save");
}
}  // namespace

Error MakeDirsOwnerOnly(const std::string& path) {
  // An empty path would give no components, and the final stat would report a confusing error.
  if (path.empty()) return Error::New("boş klasör yolu");
  std::filesystem::path p(path);
  std::string cur;
  for (const auto& part : p) {
    // For "/a/b" the prefixes are "/", "/a" and "/a/b"; "/" is skipped and the rest are created in
    // order.
    cur = cur.empty() ? part.string() : (std::filesystem::path(cur) / part).string();
    if (cur == "/") continue;
    // Existing folders keep their mode: only newly created ones get 0700, and EEXIST is accepted
    // at every step.
    if (::mkdir(cur.c_str(), 0700) != 0 && errno != EEXIST) return Errno("mkdir", cur);
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Errno("stat", path);
  // EEXIST is also returned for a file, so the last step checks that the path really is a folder.
  if (!S_ISDIR(st.st_mode)) return Error::New("mkdir " + path + ": not a directory");
  return Error();
}

Error WriteFileAtomic(const std::string& path, std::string_view contents) {
  // A name of its own per write: two writers of one file never share (and
  // truncate) each other's temporary file.
  ASSIGN_OR_RETURN(std::string salt, RandomBytes(6));
  // Six random bytes give twelve hex characters, so for "settings" the name is "settings.tmp-"
  // plus those twelve.
  std::string tmp = path + ".tmp-" + HexEncode(salt);
  RETURN_IF_ERROR(WriteNewFile(tmp, {contents}, /*flush_to_disk=*/true));
  // rename replaces the target in one step, so a reader sees either the old contents or the new,
  // never part of either.
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    Error e = Errno("rename", tmp);
    ::unlink(tmp.c_str());
    return e;
  }
  // The rename is durable only once the folder itself is flushed.
  std::string dir = std::filesystem::path(path).parent_path().string();
  // A bare file name has no parent part, so the current folder is flushed.
  if (dir.empty()) dir = ".";
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return Errno("open", dir);
  Error synced = ::fsync(dfd) == 0 ? Error() : Errno("fsync", dir);
  ::close(dfd);
  // The sweep runs even if the folder flush failed; that error is still returned after it.
  RemoveStaleTemporaries(dir, std::filesystem::path(path).filename().string() + ".tmp-");
  return synced;
}

Result<std::string> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Errno("open", path);
  std::string out;
  // The file is read in 64 KiB chunks until read returns 0, so its size need not be known first.
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A read interrupted by a signal is retried instead of failing.
      if (errno == EINTR) continue;
      Error e = Errno("read", path);
      ::close(fd);
      return e;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace velmora::platform
