/*
 * Gives an index file's bytes as one read-only span that lives as long as the returned shared
 * pointer. On Unix-like systems it maps the file; elsewhere it reads the whole file into a string
 * the object owns. Open fills the object once, and the destructor releases a mapping only when one
 * was made.
 */
#include "tavro/content/index/mapped_file.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#if defined(__unix__) || defined(__APPLE__)
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#define TAVRO_HAVE_MMAP 1
#endif

#include "common/strings.h"

namespace tavro::content::index {

using velmora::Error;
using velmora::StrCat;

namespace {
#ifdef TAVRO_HAVE_MMAP
// Reads errno, so it must run right after the failing call and before close, which may change
// errno.
Error OsError(std::string_view what, const std::string& path) {
  return Error::New(StrCat(what, " ", path, ": ", std::strerror(errno)));
}
#endif
}  // namespace

velmora::Result<std::shared_ptr<const MappedFile>> MappedFile::Open(const std::string& path) {
  std::shared_ptr<MappedFile> f(new MappedFile());
#ifdef TAVRO_HAVE_MMAP
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return OsError("unable to open", path);
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    Error err = OsError("unable to stat", path);
    ::close(fd);
    return err;
  }
  // An empty file is not mapped: the address stays null, the size 0 and mapped_ false, so the
  // destructor skips munmap.
  if (st.st_size > 0) {
    void* addr = ::mmap(nullptr, size_t(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
    if (addr == MAP_FAILED) {
      Error err = OsError("unable to map", path);
      ::close(fd);
      return err;
    }
    f->addr_ = addr;
    f->size_ = size_t(st.st_size);
    f->mapped_ = true;
  }
  // The mapping stays valid after the descriptor is closed.
  ::close(fd);
#else
  std::ifstream in(path, std::ios::binary);
  if (!in) return Error::New(StrCat("unable to open ", path));
  std::ostringstream s;
  s << in.rdbuf();
  if (!in && !in.eof()) return Error::New(StrCat("unable to read ", path));
  f->copy_ = std::move(s).str();
  f->addr_ = f->copy_.data();
  f->size_ = f->copy_.size();
#endif
  return std::shared_ptr<const MappedFile>(std::move(f));
}

MappedFile::~MappedFile() {
#ifdef TAVRO_HAVE_MMAP
  if (mapped_) ::munmap(const_cast<void*>(addr_), size_);
#endif
}

}  // namespace tavro::content::index
