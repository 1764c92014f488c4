/*
 * Implements the sharded file-system store. Each blob identifier is mapped through ShardParameters
 * to a file under the root. Those parameters are read lazily from the root's ".shards" file, or
 * taken from the option defaults, and reads, metadata, deletes and listings then work directly on
 * those files. Writes go to a randomly named temporary file beside the target and are renamed into
 * place, using a no-replace rename when recreating is forbidden; a failed write is retried once
 * after creating the shard directory. PutBlob, NewSpool and PutSpool call PersistParameters first,
 * so the shard layout is recorded before a blob file is written. Spools are such temporary files
 * grown in place, and listings unlink temporary files untouched for longer than
 * kStaleTemporaryAge.
 */
#include "tavro/blob/filesystem/filesystem_storage.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "common/json.h"
#include "common/random.h"
#include "common/strings.h"
#include "platform/dir_listing.h"
#include "platform/durable_file.h"
#include "platform/files.h"
#include "tavro/blob/connection_info.h"

namespace tavro::blob::filesystem {

namespace fs = std::filesystem;
using velmora::StrCat;

namespace {

// Goes through system_clock because Time is counted in Unix nanoseconds, while file_time_type has
// its own epoch.
Time ToTime(fs::file_time_type t) {
  auto sys = std::chrono::file_clock::to_sys(t);
  return Time::FromUnixNanos(
      std::chrono::duration_cast<std::chrono::nanoseconds>(sys.time_since_epoch()).count());
}

// The nanosecond count is cast to system_clock's duration, so any precision finer than that
// clock's tick is truncated before conversion to the file clock.
fs::file_time_type FromTime(Time t) {
  auto sys = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::nanoseconds(t.UnixNanos())));
  return std::chrono::file_clock::from_sys(sys);
}

// Produces text of the form "<what> <path>: <system message>", for example "stat /root/a.f: "
// followed by the error_code's message.
Error FsError(std::string_view what, const std::string& path, const std::error_code& ec) {
  return Error::New(StrCat(what, " ", path, ": ", ec.message()));
}

}  // namespace

// Recognises the suffix that TemporaryPathFor appends: ".tmp." followed by hex digits. For
// example, "x.f.tmp.0123456789abcdef" last written 25 hours before `now` is stale, while
// "x.f.tmp.0123456789abcdeg" is not, because 'g' is not a hex digit.
bool IsStaleTemporary(std::string_view name, int64_t mtime_unix_nanos, Time now) {
  constexpr std::string_view kMarker = ".tmp.";
  constexpr size_t kRandomDigits = kTemporarySuffixLength - kMarker.size();
  // A name shorter than the suffix cannot carry it, and this check also keeps the substr below in
  // range.
  if (name.size() < kTemporarySuffixLength) return false;
  std::string_view suffix = name.substr(name.size() - kTemporarySuffixLength);
  if (!velmora::StartsWith(suffix, kMarker)) return false;
  for (char c : suffix.substr(kMarker.size(), kRandomDigits)) {
    // The cast to unsigned char keeps std::isxdigit defined for bytes above 127. Upper-case hex
    // digits are accepted as well.
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  // The comparison is strict, so a file exactly kStaleTemporaryAge old is kept.
  return now - Time::FromUnixNanos(mtime_unix_nanos) > kStaleTemporaryAge;
}

std::string Options::ToJson() const {
  velmora::Json j = velmora::Json::object();
  j["path"] = path;
  // Omitting the default keeps the stored record at {"path": ...} for repository stores, and
  // FromJson restores [3, 3] when the key is absent.
  if (shards != std::vector<int>{3, 3}) j["shards"] = shards;
  return velmora::DumpJson(j);
}

// Each failure is wrapped "unable to unmarshal config", as the registry's create function
// requires. A present "shards" list replaces the default entirely: an empty list leaves no shards,
// and a list such as [2, 0] fails on its 0.
Result<Options> Options::FromJson(std::string_view text) {
  auto parsed = velmora::ParseJson(text);
  if (parsed.failed() || !parsed->is_object()) {
    return (parsed.failed() ? parsed.error() : Error::New("not a JSON object"))
        .Wrap("unable to unmarshal config");
  }
  Options o;
  o.path = velmora::JsonString(*parsed, "path");
  if (parsed->contains("shards")) {
    const auto& s = (*parsed)["shards"];
    if (!s.is_array())
      return Error::New("\"shards\" is not a list").Wrap("unable to unmarshal config");
    o.shards.clear();
    for (const auto& v : s) {
      if (!v.is_number_integer() || v.get<int64_t>() <= 0) {
        return Error::New("bad shard length").Wrap("unable to unmarshal config");
      }
      o.shards.push_back(v.get<int>());
    }
  }
  return o;
}

Result<std::shared_ptr<FilesystemStorage>> FilesystemStorage::New(const Context&, Options options,
                                                                  bool is_create) {
  // An empty path is refused before any file-system access.
  if (options.path.empty()) return Error::New("filesystem storage needs a path");
  if (is_create) {
    RETURN_IF_ERROR_WRAP(velmora::platform::MakeDirsOwnerOnly(options.path),
                         "cannot create storage directory");
  } else {
    std::error_code ec;
    // The error_code overload is used, so a stat failure is reported as a missing folder rather
    // than thrown.
    if (!fs::is_directory(options.path, ec)) {
      return Error::New(kStorageFolderMissing, StrCat("the repository's folder does not exist: ",
                                                      options.path, " (is its disk attached?)"));
    }
  }
  // The constructor is private, which rules out make_shared; New is the only way to build a store.
  return std::shared_ptr<FilesystemStorage>(new FilesystemStorage(std::move(options)));
}

// The result is cached under mu_. A parsed ".shards" file is cached and marked persisted. A
// missing file yields the option defaults, cached but not marked persisted. Any other read or
// parse error is returned uncached, so the next call tries again.
Result<ShardParameters> FilesystemStorage::Parameters() {
  std::lock_guard<std::mutex> lock(mu_);
  if (params_) return *params_;
  std::string file = (fs::path(options_.path) / kShardsFileName).string();
  auto text = velmora::platform::ReadFile(file);
  if (text.ok()) {
    auto parsed = ShardParameters::FromJson(*text);
    if (parsed.failed())
      return parsed.error().Wrap("error parsing sharding parameters for storage");
    params_ = *parsed;
    params_persisted_ = true;
    return *params_;
  }
  if (!velmora::platform::IsNotFound(text.error())) {
    return text.error().Wrap("error getting sharding parameters for storage");
  }
  // Written with the first blob (PersistParameters): reading must not
  // change the folder.
  ShardParameters p;
  p.default_shards = options_.shards;
  params_ = p;
  return p;
}

Error FilesystemStorage::PersistParameters() {
  // Parameters() is called before mu_ is taken because it locks mu_ itself, and std::mutex is not
  // recursive.
  ASSIGN_OR_RETURN(ShardParameters p, Parameters());
  std::lock_guard<std::mutex> lock(mu_);
  if (params_persisted_) return Error();
  // The flag is set before the write, so only the first caller in this process writes; a failed
  // write is ignored and not attempted again.
  params_persisted_ = true;
  // Another process may be writing the same defaults; both texts are equal.
  Error err = velmora::platform::WriteFileAtomic(
      (fs::path(options_.path) / kShardsFileName).string(), p.ToJson());
  err.Ignore("unable to persist sharding parameters: the defaults still apply in this process");
  return Error();
}

// With shards [3, 3], "abcdefghijklmnopqrstu" becomes <root>/abc/def/ghijklmnopqrstu.f.
// RelativePath's errors, such as kInvalidBlobID or kBlobIDTooLong, pass through unchanged.
Result<std::string> FilesystemStorage::FullPath(std::string_view id) {
  ASSIGN_OR_RETURN(ShardParameters p, Parameters());
  ASSIGN_OR_RETURN(std::string rel, p.RelativePath(id));
  return (fs::path(options_.path) / rel).string();
}

blob::ConnectionInfo FilesystemStorage::ConnectionInfo() const {
  return blob::ConnectionInfo{std::string(kBackendType), options_.ToJson()};
}

std::string FilesystemStorage::DisplayName() const { return StrCat("Filesystem: ", options_.path); }

Error FilesystemStorage::DeleteBlob(const Context&, std::string_view id) {
  auto path = FullPath(id);
  // An identifier too long for a file name can never have been stored, so deleting it succeeds;
  // other path errors are returned.
  if (path.failed()) return path.error().Is(kBlobIDTooLong) ? Error() : path.error();
  // unlink never removes a directory: a path that is one holds no blob.
  if (::unlink(path->c_str()) != 0 && errno != ENOENT && errno != ENOTDIR && errno != EISDIR) {
    return FsError("remove", *path, std::error_code(errno, std::generic_category()));
  }
  return Error();
}

Result<std::string> FilesystemStorage::ExistingFilePath(std::string_view id,
                                                        std::string_view what) {
  auto not_found = [&] {
    return Error::New(kBlobNotFound).Wrap(StrCat(what, " ", velmora::Quote(id)));
  };
  auto path = FullPath(id);
  // A too-long identifier reads as not found, matching DeleteBlob's treatment of it.
  if (path.failed()) return path.error().Is(kBlobIDTooLong) ? not_found() : path.error();
  std::error_code ec;
  auto status = fs::status(*path, ec);
  // A missing file or a non-directory path component both mean "not found"; only other stat
  // failures are reported as errors.
  if (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory) {
    return FsError("stat", *path, ec);
  }
  if (!fs::is_regular_file(status)) return not_found();
  return path;
}

Error FilesystemStorage::GetBlob(const Context&, std::string_view id, int64_t offset,
                                 int64_t length, velmora::gather::WriteBuffer* output) {
  // The output is cleared first, so a failed read never leaves earlier contents behind.
  output->Reset();
  if (offset < 0) return Error::New(kInvalidRange, StrCat("invalid offset ", offset));
  ASSIGN_OR_RETURN(std::string path, ExistingFilePath(id, "error reading"));
  std::ifstream in(path, std::ios::binary);
  // If the open fails and the file no longer exists, it was removed after the status check, and
  // the caller gets kBlobNotFound.
  if (!in) {
    std::error_code ec;
    if (!fs::exists(path, ec))
      return Error::New(kBlobNotFound).Wrap(StrCat("error reading ", velmora::Quote(id)));
    return Error::New(StrCat("cannot open ", path));
  }
  // A zero length succeeds once the file exists, before its size is looked at.
  if (length == 0) return Error();
  in.seekg(0, std::ios::end);
  int64_t size = static_cast<int64_t>(in.tellg());
  // A length of -1 means "to the end of the blob". For the blob "01234", offset 1 with length 3
  // gives want 3, avail 3 and the bytes "123". Offset 6 with length 1 hits offset > size and
  // yields InvalidLengthError(0, 1).
  int64_t want = length < 0 ? size - offset : length;
  if (offset > size || want < 0) return InvalidLengthError(0, length);
  int64_t avail = std::min(want, size - offset);
  in.seekg(offset);
  output->Reserve(static_cast<size_t>(avail));
  // Bytes are copied through a buffer of at most 1 MiB, while the output is reserved for the whole
  // range up front.
  std::string buf(static_cast<size_t>(std::min<int64_t>(avail, 1 << 20)), '\0');
  int64_t left = avail;
  while (left > 0) {
    size_t n = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(buf.size())));
    in.read(buf.data(), static_cast<std::streamsize>(n));
    size_t got = static_cast<size_t>(in.gcount());
    output->Write(buf.data(), got);
    left -= static_cast<int64_t>(got);
    // A short read means the file ended early, for example because it shrank; the loop stops and
    // the length check below reports it.
    if (got < n) break;
  }
  // This check applies only to explicit lengths. Offset 0 with length 10 on a 5-byte blob reads 5
  // bytes and fails with "invalid length 5, expected 10".
  if (length >= 0 && output->Length() != length)
    return InvalidLengthError(output->Length(), length);
  return Error();
}

Result<Capacity> FilesystemStorage::GetCapacity(const Context&) {
  std::error_code ec;
  fs::space_info s = fs::space(options_.path, ec);
  if (ec) return FsError("statfs", options_.path, ec);
  // The capacity and available figures of the file system holding the root, as fs::space reports
  // them.
  return Capacity{s.capacity, s.available};
}

Result<Metadata> FilesystemStorage::GetMetadata(const Context&, std::string_view id) {
  ASSIGN_OR_RETURN(std::string path, ExistingFilePath(id, "error getting metadata of"));
  std::error_code ec;
  Metadata m;
  m.blob_id = std::string(id);
  // Size and modification time come from two separate stat calls, each with its own error check.
  m.length = static_cast<int64_t>(fs::file_size(path, ec));
  if (ec) return FsError("stat", path, ec);
  m.timestamp = ToTime(fs::last_write_time(path, ec));
  if (ec) return FsError("stat", path, ec);
  return m;
}

namespace {

// Moves `tmp` to `path` only when `path` does not exist. renameat2 does it in
// one step; file systems without it get link and unlink, which is as safe.
std::error_code RenameNoReplace(const std::string& tmp, const std::string& path) {
  // RENAME_NOREPLACE fails with EEXIST when `path` exists, and MoveError maps that to
  // kBlobAlreadyExists.
  if (::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0) return {};
  // These errno values mean the kernel or file system lacks the flag; any other error is final.
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) {
    return std::error_code(errno, std::generic_category());
  }
  // link also fails with EEXIST when `path` exists, which keeps the no-replace rule. On failure
  // `tmp` stays in place for the caller to remove.
  if (::link(tmp.c_str(), path.c_str()) != 0)
    return std::error_code(errno, std::generic_category());
  ::unlink(tmp.c_str());
  return {};
}

// A name for the temporary file of a write to `path`, in the form that
// IsStaleTemporary recognises when a killed writer leaves it behind.
Result<std::string> TemporaryPathFor(const std::string& path) {
  // Eight random bytes give 16 hex digits, for example "<path>.tmp.0123456789abcdef".
  ASSIGN_OR_RETURN(std::string random, velmora::RandomBytes(8));
  return StrCat(path, ".tmp.", velmora::HexEncode(random));
}

// Renames the complete temporary file `tmp` to `path`.
std::error_code MoveIntoPlace(const std::string& tmp, const std::string& path, bool no_replace) {
  if (no_replace) return RenameNoReplace(tmp, path);
  std::error_code ec;
  // fs::rename replaces an existing target in one step.
  fs::rename(tmp, path, ec);
  return ec;
}

Error MoveError(const std::string& tmp, const std::error_code& ec) {
  if (ec == std::errc::file_exists) return Error::New(kBlobAlreadyExists);
  return FsError("rename", tmp, ec);
}

}  // namespace

// A failed rename removes the temporary file, so a refused no-replace write leaves nothing behind.
Error FilesystemStorage::WriteOnce(const std::string& path, const velmora::gather::Bytes& data,
                                   bool no_replace) {
  ASSIGN_OR_RETURN(std::string tmp, TemporaryPathFor(path));
  RETURN_IF_ERROR(velmora::platform::WriteNewFile(tmp, data.Chunks(), options_.flush_to_disk));
  if (std::error_code ec = MoveIntoPlace(tmp, path, no_replace)) {
    std::error_code ignored;
    fs::remove(tmp, ignored);
    return MoveError(tmp, ec);
  }
  return Error();
}

Error FilesystemStorage::PutBlob(const Context&, std::string_view id,
                                 const velmora::gather::Bytes& data, const PutOptions& opts) {
  // Retention options are refused before anything touches the disk.
  if (opts.HasRetentionOptions()) return Error::New(kUnsupportedPutOption).Wrap("blob-retention");
  RETURN_IF_ERROR(PersistParameters());
  ASSIGN_OR_RETURN(std::string path, FullPath(id));
  Error err = WriteOnce(path, data, opts.do_not_recreate);
  // This case is returned without a retry, since creating the shard directory would not change the
  // outcome.
  if (err.Is(kBlobAlreadyExists)) return err.Wrap(StrCat("error writing ", velmora::Quote(id)));
  // Any other failure gets one retry after the directory is created, and the second failure is
  // what the caller sees.
  if (err.failed()) {
    // The usual cause is a missing shard directory: create it and try once more.
    RETURN_IF_ERROR_WRAP(
        velmora::platform::MakeDirsOwnerOnly(fs::path(path).parent_path().string()),
        StrCat("error writing ", velmora::Quote(id)));
    err = WriteOnce(path, data, opts.do_not_recreate);
    if (err.failed()) return err.Wrap(StrCat("error writing ", velmora::Quote(id)));
  }
  return FinishPut(path, opts);
}

// A zero set_mod_time leaves the time alone. get_mod_time is read back from the file, so it
// reflects what the file system stored after any setting.
Error FilesystemStorage::FinishPut(const std::string& path, const PutOptions& opts) {
  std::error_code ec;
  if (!opts.set_mod_time.IsZero()) {
    fs::last_write_time(path, FromTime(opts.set_mod_time), ec);
    if (ec) return FsError("set modification time", path, ec);
  }
  if (opts.get_mod_time != nullptr) {
    auto t = fs::last_write_time(path, ec);
    if (ec) return FsError("stat", path, ec);
    *opts.get_mod_time = ToTime(t);
  }
  return Error();
}

namespace {

// Wraps the GrowingFile of a temporary path. owner_ and id_ let PutSpool check that the spool came
// from this store and is for the blob being stored.
class FileSpool final : public Spool {
 public:
  FileSpool(const FilesystemStorage* owner, std::string id,
            std::unique_ptr<velmora::platform::GrowingFile> file, bool flush_to_disk)
      : owner_(owner), id_(std::move(id)), file_(std::move(file)), flush_to_disk_(flush_to_disk) {}

  Error Append(const velmora::gather::Bytes& data) override {
    return file_->Append(data.Chunks(), flush_to_disk_);
  }
  Error Read(int64_t offset, int64_t length, velmora::gather::WriteBuffer* output) const override {
    output->Reset();
    // The whole requested range is allocated at once. A range that runs past the end makes ReadAt
    // fail, and the error is returned.
    if (length < 0) return Error::New(kInvalidRange);
    velmora::gather::Block block = velmora::gather::NewBlock(static_cast<size_t>(length));
    RETURN_IF_ERROR(file_->ReadAt(offset, std::span(block.get(), static_cast<size_t>(length))));
    output->Adopt(std::move(block), static_cast<size_t>(length));
    return Error();
  }
  int64_t Length() const override { return file_->Length(); }

  const FilesystemStorage* owner() const { return owner_; }
  const std::string& id() const { return id_; }
  velmora::platform::GrowingFile& file() { return *file_; }

 private:
  const FilesystemStorage* const owner_;
  const std::string id_;
  const std::unique_ptr<velmora::platform::GrowingFile> file_;
  const bool flush_to_disk_;
};

}  // namespace

Result<std::unique_ptr<Spool>> FilesystemStorage::NewSpool(const Context&, std::string_view id) {
  RETURN_IF_ERROR(PersistParameters());
  ASSIGN_OR_RETURN(std::string path, FullPath(id));
  // Named as a write's temporary file, so that one left by a killed writer
  // is removed by listings like theirs.
  ASSIGN_OR_RETURN(std::string tmp, TemporaryPathFor(path));
  // As in PutBlob, a failed create is taken to mean a missing shard directory, which is created
  // before one more attempt.
  auto file = velmora::platform::GrowingFile::Create(tmp);
  if (file.failed()) {
    RETURN_IF_ERROR_WRAP(
        velmora::platform::MakeDirsOwnerOnly(fs::path(path).parent_path().string()),
        StrCat("error writing ", velmora::Quote(id)));
    file = velmora::platform::GrowingFile::Create(tmp);
    if (file.failed()) return file.error().Wrap(StrCat("error writing ", velmora::Quote(id)));
  }
  return std::unique_ptr<Spool>(
      new FileSpool(this, std::string(id), std::move(*file), options_.flush_to_disk));
}

Error FilesystemStorage::PutSpool(const Context& ctx, std::string_view id, Spool& spool,
                                  const PutOptions& opts) {
  auto* own = dynamic_cast<FileSpool*>(&spool);
  // Spools of another store, another blob or another class are refused; a spool made for `id`
  // cannot be stored under "pother".
  if (own == nullptr || own->owner() != this || own->id() != id) {
    return Error::New(StrCat("error writing ", velmora::Quote(id), ": not a spool of this blob"));
  }
  if (opts.HasRetentionOptions()) return Error::New(kUnsupportedPutOption).Wrap("blob-retention");
  RETURN_IF_ERROR(PersistParameters());
  ASSIGN_OR_RETURN(std::string path, FullPath(id));
  velmora::platform::GrowingFile& file = own->file();
  // The file is synced before the rename, so that on flushing stores the bytes are on disk before
  // the name appears.
  if (options_.flush_to_disk) {
    RETURN_IF_ERROR_WRAP(file.Sync(), StrCat("error writing ", velmora::Quote(id)));
  }
  const std::error_code ec = MoveIntoPlace(file.path(), path, opts.do_not_recreate);
  if (ec == std::errc::no_such_file_or_directory) {
    // The temporary file was removed under us (a listing took it for a
    // killed writer's after a day without appends); its bytes are still
    // readable through the open file, so write the blob anew from them.
    velmora::gather::WriteBuffer all;
    // The whole spool is read into memory here, unlike the normal path, and is written through
    // PutBlob with the same options.
    RETURN_IF_ERROR_WRAP(own->Read(0, own->Length(), &all),
                         StrCat("error writing ", velmora::Quote(id)));
    return PutBlob(ctx, id, all.View(), opts);
  }
  // The file is not kept on failure, so the spool can still be stored by a later PutSpool, for
  // example without do_not_recreate.
  if (ec) return MoveError(file.path(), ec).Wrap(StrCat("error writing ", velmora::Quote(id)));
  // Keep is called only after the rename has succeeded.
  file.Keep();
  return FinishPut(path, opts);
}

// Shard directories are joined without separators, so `full` rebuilds the escaped identifier:
// abc/def/ghi.f becomes "abcdefghi.f". The cancellation check runs once per directory.
Error FilesystemStorage::Walk(const Context& ctx, const std::string& dir,
                              const std::string& name_prefix, const std::string& escaped_prefix,
                              const ListCallback& callback) {
  RETURN_IF_ERROR(ctx.Err());
  const Time now = Time::Now();
  std::string full;
  return velmora::platform::ListDirectory(dir, [&](const velmora::platform::DirEntry& e) -> Error {
    full.assign(name_prefix).append(e.name);
    if (e.is_dir) {
      // Only descend where the accumulated name can still match the prefix.
      size_t n = std::min(full.size(), escaped_prefix.size());
      if (full.compare(0, n, escaped_prefix, 0, n) != 0) return Error();
      return Walk(ctx, StrCat(dir, "/", e.name), full, escaped_prefix, callback);
    }
    if (!velmora::EndsWith(e.name, kBlobSuffix)) {  // ".shards", temporary files
      if (IsStaleTemporary(e.name, e.mtime_unix_nanos, now)) {
        // Gone already or not ours to remove: either way nothing to report.
        ::unlink(StrCat(dir, "/", e.name).c_str());
      }
      return Error();
    }
    // Removes kBlobSuffix to get the escaped identifier, which must start with the whole escaped
    // prefix.
    std::string_view escaped(full.data(), full.size() - kBlobSuffix.size());
    if (!velmora::StartsWith(escaped, escaped_prefix)) return Error();
    auto id = UnescapeID(escaped);
    if (id.failed()) return Error();  // not a file this store wrote
    Metadata m;
    m.blob_id = std::move(*id);
    m.length = e.size;
    m.timestamp = Time::FromUnixNanos(e.mtime_unix_nanos);
    // A callback error is returned at once and ends the walk.
    return callback(m);
  });
}

Error FilesystemStorage::ListBlobs(const Context& ctx, std::string_view prefix,
                                   const ListCallback& callback) {
  // Loading the parameters first makes a corrupt ".shards" file fail the listing. The prefix is
  // escaped because file names hold escaped identifiers.
  RETURN_IF_ERROR(Parameters());
  return Walk(ctx, options_.path, "", EscapeID(prefix), callback);
}

void RegisterFilesystemBackend() {
  BackendEntry e;
  e.type = std::string(kBackendType);
  e.default_config = [] { return Options().ToJson(); };
  // The config is parsed first, so bad JSON surfaces as "unable to unmarshal config" before any
  // directory is touched.
  e.create = [](const Context& ctx, std::string_view config, bool is_create) -> Result<StoragePtr> {
    ASSIGN_OR_RETURN(Options o, Options::FromJson(config));
    ASSIGN_OR_RETURN(auto s, FilesystemStorage::New(ctx, std::move(o), is_create));
    return StoragePtr(std::move(s));
  };
  RegisterBackend(std::move(e));
}

}  // namespace tavro::blob::filesystem
