// The retrying wrapper: repeats GetBlob, GetMetadata, PutBlob and DeleteBlob
// after failures that may pass (network, 5xx, access denials), with
// exponential backoff: at most 10 attempts, sleeps of 100 ms growing by 1.5
// up to 32 s. Errors that retrying cannot change are returned at once.
// Thread-safe; keeps no per-call state.
#pragma once

#include <vector>

#include "tavro/blob/clock.h"
#include "tavro/blob/storage.h"
#include "tavro/blob/wrapper.h"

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

class RetryingStorage : public StorageWrapper {
 public:
  RetryingStorage(StoragePtr inner, RetryOptions options = {});

  static constexpr int kMaxAttempts = 10;

  Error DeleteBlob(const Context& ctx, std::string_view id) override;
  Error GetBlob(const Context& ctx, std::string_view id, int64_t offset, int64_t length,
                velmora::gather::WriteBuffer* output) override;
  Result<Metadata> GetMetadata(const Context& ctx, std::string_view id) override;
  Error PutBlob(const Context& ctx, std::string_view id, const velmora::gather::Bytes& data,
                const PutOptions& opts) override;

 private:
  Error Retry(const Context& ctx, const std::string& what, const std::function<Error()>& attempt);

  RetryOptions options_;
};

}  // namespace tavro::blob
