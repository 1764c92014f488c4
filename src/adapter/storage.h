// The S3 storage of a service's repository.
#pragma once

#include <string>
#include <string_view>

#include "adapter/target.h"
#include "common/context.h"
#include "common/result.h"
#include "tavro/blob/storage.h"

namespace velmora::adapter {

struct Endpoint {
  std::string host;  // host[:port], no scheme, no trailing "/"
  bool tls = true;
};

// Drops a leading "https://", then a leading "http://", then one trailing
// "/". TLS is off only when the endpoint as given starts with "http://".
Endpoint NormalizeEndpoint(std::string_view given);

// The S3 storage of `target` with certificate checks on and nothing else
// set beyond the target's own fields; `create` only when a repository is
// being made. Failure: "depoya bağlanılamadı: %w". The caller closes it.
Result<tavro::blob::StoragePtr> Storage(const Context& ctx, const Target& target, bool create);

// The same storage for a look at one or two blobs (is the repository there,
// is the phone's key file there): it writes nothing, so it skips the bucket's
// storage-class settings and costs no request before the look itself.
Result<tavro::blob::StoragePtr> ProbeStorage(const Context& ctx, const Target& target);

// Closes `storage` when it goes out of scope; a close failure changes
// nothing for the caller, whose work is done by then.
class StorageCloser {
 public:
  StorageCloser(const Context& ctx, tavro::blob::StoragePtr storage)
      : ctx_(ctx), storage_(std::move(storage)) {}
  ~StorageCloser() {
    if (storage_) storage_->Close(ctx_).Ignore("the storage's work is already done");
  }
  StorageCloser(const StorageCloser&) = delete;
  StorageCloser& operator=(const StorageCloser&) = delete;

 private:
  const Context& ctx_;
  tavro::blob::StoragePtr storage_;
};

}  // namespace velmora::adapter
