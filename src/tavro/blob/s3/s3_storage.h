// The S3 back end: blobs are objects named Prefix + identifier in one
// bucket. Requests are signed with SigV4; path-style addressing is used for
// S3-compatible endpoints and virtual-hosted style for AWS's own. Every
// received length is checked against the requested one, since some
// servers answer ranges loosely. Thread-safe; keeps no per-call state.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tavro/blob/retrying.h"
#include "tavro/blob/s3/http.h"
#include "tavro/blob/s3/options.h"
#include "tavro/blob/storage.h"

namespace tavro::blob::s3 {

inline constexpr std::string_view kStorageConfigName = ".storageconfig";
inline constexpr std::string_view kContentType = "application/x-tavro";
// A list of prefix and storage-class pairs; larger objects are refused.
inline constexpr size_t kMaxStorageConfigBytes = 1 << 20;

// One entry of ".storageconfig": blobs whose identifier starts with
// `prefix` are stored in `storage_class`.
struct BlobStorageClass {
  std::string prefix;
  std::string storage_class;
};

class S3Storage : public Storage {
 public:
  // Builds the back end without the retrying wrapper: checks the options,
  // resolves credentials and reads ".storageconfig".
  static Result<std::shared_ptr<S3Storage>> NewUnwrapped(const Context& ctx, Options options,
                                                         HttpOptions http = {});

  blob::ConnectionInfo ConnectionInfo() const override;
  Error DeleteBlob(const Context& ctx, std::string_view id) override;
  std::string DisplayName() const override;
  Error ExtendBlobRetention(const Context& ctx, std::string_view id,
                            const ExtendOptions& opts) override;
  Error GetBlob(const Context& ctx, std::string_view id, int64_t offset, int64_t length,
                velmora::gather::WriteBuffer* output) override;
  Result<Metadata> GetMetadata(const Context& ctx, std::string_view id) override;
  Error ListBlobs(const Context& ctx, std::string_view prefix,
                  const ListCallback& callback) override;
  Error PutBlob(const Context& ctx, std::string_view id, const velmora::gather::Bytes& data,
                const PutOptions& opts) override;
  std::string String() const override;

  bool IsReadOnly() const override { return point_in_time_.has_value(); }

  HttpClient& http() { return *http_; }
  // Keys per listing page (the server may cap it; default 1000).
  void SetListPageSizeForTesting(int n) { list_page_size_ = n; }
  // The storage class a new blob gets ("" for the bucket default).
  std::string StorageClassFor(std::string_view id) const;

 private:
  S3Storage(Options options, SigningKeyPair keys, HttpOptions http);

  // One S3 request: `op` and `id` name it in error messages.
  struct Call {
    std::string op;  // "GetObject", ...
    std::string id;  // blob identifier (or listing prefix)
    std::string method;
    std::string key;  // object key; empty for bucket requests
    std::vector<std::pair<std::string, std::string>> query;
    std::vector<std::pair<std::string, std::string>> headers;
    const velmora::gather::Bytes* body = nullptr;
    velmora::gather::WriteBuffer* sink = nullptr;
  };
  Error Send(const Context& ctx, Call& call, HttpResponse* resp);
  Error ReadStorageConfig(const Context& ctx);

  // Point-in-time views (point_in_time.cc).
  struct Version {
    std::string key;
    std::string version_id;
    int64_t size = 0;
    Time modified;
    bool delete_marker = false;
  };
  using VersionCallback = std::function<Error(const Version&, bool* stop)>;
  Error CheckVersioning(const Context& ctx);
  // Every version and delete marker of keys starting with `key_prefix`,
  // keys in byte order and each key's versions newest first.
  Error ListVersions(const Context& ctx, const std::string& op, std::string_view id,
                     const std::string& key_prefix, bool delimit, const VersionCallback& fn);
  // The version of `id` the view sees; kBlobNotFound when none or deleted.
  Result<Version> VersionAt(const Context& ctx, const std::string& op, std::string_view id);
  Error ListBlobsAt(const Context& ctx, std::string_view prefix, const ListCallback& callback);

  Options options_;
  SigningKeyPair keys_;
  std::string region_;
  bool virtual_host_ = false;
  std::unique_ptr<HttpClient> http_;
  std::vector<BlobStorageClass> storage_classes_;
  int list_page_size_ = 1000;
  std::optional<Time> point_in_time_;  // set: a read-only view as of that time
};

// The back end wrapped in the retrying wrapper, as repositories use it.
// With `PointInTime` set the bucket must have versioning enabled, and the
// result is a read-only view of the newest version of each object not
// newer than that time.
Result<StoragePtr> New(const Context& ctx, Options options, bool is_create, RetryOptions retry = {},
                       HttpOptions http = {});

// Turns an HTTP answer of an S3 operation into an error (success for 2xx):
// 404 (but not a missing bucket) is kBlobNotFound, 416 kInvalidRange, the
// expired-token message kInvalidCredentials, the code QuotaExceeded
// kQuotaExceeded, any other 403 or a refused key or signature kAccessDenied.
// The payload holds the status, the S3 error code, the blob and any
// Retry-After in seconds. `op` and `id` name the call.
Error TranslateError(std::string_view op, std::string_view id, const HttpResponse& resp);

// Adds the "s3" back end to the registry.
void RegisterS3Backend();

}  // namespace tavro::blob::s3
