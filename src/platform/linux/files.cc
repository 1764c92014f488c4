#include "platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace velmora::platform {

namespace {
inline constexpr ErrorKind kNotFound{"file not found"};

Error Errno(const std::string& what, const std::string& path) {
  int e = errno;
  std::string text = what + " " + path + ": " + std::strerror(e);
  if (e == ENOENT) return Error::New(kNotFound, text);
  return Error::New(text);
}
}  // namespace

bool IsNotFound(const Error& err) { return err.Is(kNotFound); }

Error MakeDirsOwnerOnly(const std::string& path) {
  if (path.empty()) return Error::New("boş klasör yolu");
  std::filesystem::path p(path);
  std::string cur;
  for (const auto& part : p) {
    cur = cur.empty() ? part.string() : (std::filesystem::path(cur) / part).string();
    if (cur == "/") continue;
    if (::mkdir(cur.c_str(), 0700) != 0 && errno != EEXIST) return Errno("mkdir", cur);
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Errno("stat", path);
  if (!S_ISDIR(st.st_mode)) return Error::New("mkdir " + path + ": not a directory");
  return Error();
}

Error WriteFileAtomic(const std::string& path, std::string_view contents) {
  std::string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return Errno("open", tmp);
  // An older temporary file may have looser permissions.
  ::fchmod(fd, 0600);
  const char* p = contents.data();
  size_t left = contents.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      Error e = Errno("write", tmp);
      ::close(fd);
      return e;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) {
    Error e = Errno("fsync", tmp);
    ::close(fd);
    return e;
  }
  if (::close(fd) != 0) return Errno("close", tmp);
  if (::rename(tmp.c_str(), path.c_str()) != 0) return Errno("rename", tmp);
  return Error();
}

Result<std::string> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Errno("open", path);
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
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
