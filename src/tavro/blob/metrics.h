// The metrics wrapper: counts bytes, listed items, errors and latency of
// the storage operations. Counters are atomic; reading them is lock-free
// except for the per-method maps.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>

#include "tavro/blob/wrapper.h"

namespace tavro::blob {

// Holds counters that can be shared between storage wrappers. The public atomics are added to
// directly without mu_, while the per-method maps go through the methods below.
class StorageMetrics {
 public:
  std::atomic<int64_t> download_partial_blob_bytes{0};  // "blob_download_partial_blob_bytes"
  std::atomic<int64_t> download_full_blob_bytes{0};     // "blob_download_full_blob_bytes"
  std::atomic<int64_t> upload_bytes{0};                 // "blob_upload_bytes"
  std::atomic<int64_t> list_items{0};                   // "blob_list_items"

  // Totals for one method name: count is the number of calls timed and total their summed
  // duration.
  struct Latency {
    int64_t count = 0;
    std::chrono::nanoseconds total{0};
  };
  void RecordError(const std::string& method);
  void RecordLatency(const std::string& method, std::chrono::nanoseconds d);
  std::map<std::string, int64_t> Errors();     // "blob_errors" by method
  std::map<std::string, Latency> Latencies();  // "blob_storage_latency" by method

 private:
  // Guards errors_ and latencies_ only, not the atomic counters.
  std::mutex mu_;
  std::map<std::string, int64_t> errors_;
  std::map<std::string, Latency> latencies_;
};

// Forwards each wrapped Storage call to inner_ and records metrics about it in a StorageMetrics
// that several wrappers can share through the shared_ptr.
class MetricsStorage : public StorageWrapper {
 public:
  MetricsStorage(StoragePtr inner, std::shared_ptr<StorageMetrics> metrics)
      : StorageWrapper(std::move(inner)), metrics_(std::move(metrics)) {}

  Error DeleteBlob(const Context& ctx, std::string_view id) override;
  Error GetBlob(const Context& ctx, std::string_view id, int64_t offset, int64_t length,
                velmora::gather::WriteBuffer* output) override;
  Result<Metadata> GetMetadata(const Context& ctx, std::string_view id) override;
  Error ListBlobs(const Context& ctx, std::string_view prefix,
                  const ListCallback& callback) override;
  Error PutBlob(const Context& ctx, std::string_view id, const velmora::gather::Bytes& data,
                const PutOptions& opts) override;
  // Creating a spool is not timed or counted; the upload itself is measured later in PutSpool.
  Result<std::unique_ptr<Spool>> NewSpool(const Context& ctx, std::string_view id) override {
    return inner_->NewSpool(ctx, id);
  }
  Error PutSpool(const Context& ctx, std::string_view id, Spool& spool,
                 const PutOptions& opts) override;
  Error ExtendBlobRetention(const Context& ctx, std::string_view id,
                            const ExtendOptions& opts) override;

  const std::shared_ptr<StorageMetrics>& metrics() const { return metrics_; }

 private:
  // Adds the time elapsed since start under method, counts an error if err failed, and returns
  // err.
  Error Record(const std::string& method, std::chrono::steady_clock::time_point start,
               const Error& err);
  std::shared_ptr<StorageMetrics> metrics_;
};

}  // namespace tavro::blob
