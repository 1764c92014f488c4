/*
 * Wraps another storage so that GetBlob, GetMetadata, PutBlob and DeleteBlob all run through one
 * backoff loop. Each call builds a label naming the operation and its arguments, then hands Retry
 * a closure that makes a single attempt against the inner storage. Retry checks the context before
 * each attempt. It stops on success, or on an error kind that IsRetriable or
 * options_.non_retriable rules out, and otherwise sleeps through the configured clock before
 * trying again.
 */
#include "tavro/blob/retrying.h"

#include <algorithm>

#include "common/duration_text.h"
#include "common/strings.h"

namespace tavro::blob {

using velmora::StrCat;

// Returns false for the eight listed kinds, which describe the request or the blob's state, and
// true for every other error.
bool IsRetriable(const Error& err) {
  return !err.IsAny({&kBlobNotFound, &kInvalidRange, &kSetTimeUnsupported, &kInvalidCredentials,
                     &kUnsupportedPutOption, &kBlobAlreadyExists, &kInvalidBlobID, &kReadOnly});
}

RetryingStorage::RetryingStorage(StoragePtr inner, RetryOptions options)
    : StorageWrapper(std::move(inner)), options_(std::move(options)) {
  // Replaces a null clock so that Retry can always call SleepFor.
  if (options_.clock == nullptr) options_.clock = RealClock();
}

Error RetryingStorage::Retry(const Context& ctx, const std::string& what,
                             const std::function<Error()>& attempt) {
  std::chrono::nanoseconds sleep = std::chrono::milliseconds(100);
  const std::chrono::nanoseconds cap = std::chrono::seconds(32);
  Error last;
  for (int i = 0; i < kMaxAttempts; ++i) {
    RETURN_IF_ERROR(ctx.Err());
    last = attempt();
    if (last.ok()) return last;
    if (!IsRetriable(last)) return last;
    for (const velmora::ErrorKind* k : options_.non_retriable) {
      if (last.Is(*k)) return last;
    }
    if (options_.debug_log) {
      options_.debug_log(StrCat("got error ", last.text(), " when ", what, " (#", i,
                                "), sleeping for ", velmora::DurationText(sleep),
                                " before retrying"));
    }
    // A sleep cut short by the context ends the loop with that error instead of attempting again.
    RETURN_IF_ERROR(options_.clock->SleepFor(ctx, sleep));
    // Sleeps grow as 100, 150, 225, 337.5, 506.25 ms and so on, truncated to whole nanoseconds.
    // The tenth sleep is about 3.84 s, so with kMaxAttempts of 10 the 32 s cap is not reached.
    sleep = std::min(cap, std::chrono::nanoseconds(
                              static_cast<int64_t>(static_cast<double>(sleep.count()) * 1.5)));
  }
  return last.Wrap(StrCat("unable to complete ", what, " despite ", kMaxAttempts, " retries"));
}

Error RetryingStorage::GetBlob(const Context& ctx, std::string_view id, int64_t offset,
                               int64_t length, velmora::gather::WriteBuffer* output) {
  return Retry(ctx, StrCat("GetBlob(", id, ",", offset, ",", length, ")"), [&] {
    // Clears any bytes a failed attempt wrote, so the caller sees only the data of the attempt
    // that succeeded.
    output->Reset();
    return inner_->GetBlob(ctx, id, offset, length, output);
  });
}

Result<Metadata> RetryingStorage::GetMetadata(const Context& ctx, std::string_view id) {
  Metadata m;
  Error err = Retry(ctx, StrCat("GetMetadata(", id, ")"), [&] {
    auto r = inner_->GetMetadata(ctx, id);
    if (r.failed()) return r.error();
    // m is assigned only on a successful attempt; when Retry fails, the error is returned and m is
    // not used.
    m = std::move(r).value();
    return Error();
  });
  if (err.failed()) return err;
  return m;
}

Error RetryingStorage::PutBlob(const Context& ctx, std::string_view id,
                               const velmora::gather::Bytes& data, const PutOptions& opts) {
  return Retry(ctx, StrCat("PutBlob(", id, ")"),
               [&] { return inner_->PutBlob(ctx, id, data, opts); });
}

Error RetryingStorage::DeleteBlob(const Context& ctx, std::string_view id) {
  return Retry(ctx, StrCat("DeleteBlob(", id, ")"), [&] { return inner_->DeleteBlob(ctx, id); });
}

}  // namespace tavro::blob
