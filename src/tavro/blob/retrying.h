// The retrying wrapper: repeats GetBlob, GetMetadata, PutBlob and DeleteBlob
// after failures that may pass (network, 5xx, access denials), with
// exponential backoff: at most 10 attempts, sleeps of 100 ms growing by 1.5
// up to 32 s. Errors that retrying cannot change are returned at once.
// Thread-safe; keeps no per-call state.
#pragma once

#include <vector>

#include "tavro/blob/clock.h"
#include "tavro/blob/storage.h"

namespace tavro::blob {

struct RetryOptions {
  Clock* clock = RealClock();
  DebugLog debug_log;
  // More error kinds never retried (e.g. an upper layer's
  // "repository upgrade in progress").
  std::vector<const velmora::ErrorKind*> non_retriable;
};

// True when retrying cannot help: not found, invalid range, set-time
// unsupported, invalid credentials, unsupported put option, already exists,
// invalid identifier, read-only.
bool IsRetriable(const Error& err);

class RetryingStorage : public Storage {
 public:
  RetryingStorage(StoragePtr inner, RetryOptions options = {});

  static constexpr int kMaxAttempts = 10;

  Error Close(const Context& ctx) override { return inner_->Close(ctx); }
  blob::ConnectionInfo ConnectionInfo() const override { return inner_->ConnectionInfo(); }
  Error DeleteBlob(const Context& ctx, std::string_view id) override;
  std::string DisplayName() const override { return inner_->DisplayName(); }
  Error ExtendBlobRetention(const Context& ctx, std::string_view id,
                            const ExtendOptions& opts) override {
    return inner_->ExtendBlobRetention(ctx, id, opts);
  }
  Error FlushCaches(const Context& ctx) override { return inner_->FlushCaches(ctx); }
  Error GetBlob(const Context& ctx, std::string_view id, int64_t offset, int64_t length,
                velmora::gather::WriteBuffer* output) override;
  Result<Capacity> GetCapacity(const Context& ctx) override { return inner_->GetCapacity(ctx); }
  Result<Metadata> GetMetadata(const Context& ctx, std::string_view id) override;
  bool IsReadOnly() const override { return inner_->IsReadOnly(); }
  Error ListBlobs(const Context& ctx, std::string_view prefix,
                  const ListCallback& callback) override {
    return inner_->ListBlobs(ctx, prefix, callback);
  }
  Error PutBlob(const Context& ctx, std::string_view id, const velmora::gather::Bytes& data,
                const PutOptions& opts) override;
  std::string String() const override { return inner_->String(); }

 private:
  Error Retry(const Context& ctx, const std::string& what, const std::function<Error()>& attempt);

  StoragePtr inner_;
  RetryOptions options_;
};

}  // namespace tavro::blob
