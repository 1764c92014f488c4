/*
 * Collects metrics for storage operations. StorageMetrics keeps per-method error counts and
 * latency totals under one mutex, and MetricsStorage wraps an inner Storage and forwards each call
 * unchanged. Each wrapped method starts a steady-clock timer and calls the inner storage. On
 * success it adds byte or item counts to the atomic counters, then passes the error through
 * Record, which adds the latency and, on failure, an error count.
 */
#include "tavro/blob/metrics.h"

namespace tavro::blob {

void StorageMetrics::RecordError(const std::string& method) {
  std::lock_guard<std::mutex> lock(mu_);
  // operator[] inserts a zero count for a new method name before the increment.
  ++errors_[method];
}

void StorageMetrics::RecordLatency(const std::string& method, std::chrono::nanoseconds d) {
  std::lock_guard<std::mutex> lock(mu_);
  auto& l = latencies_[method];
  ++l.count;
  // The average latency for a method is total / count.
  l.total += d;
}

std::map<std::string, int64_t> StorageMetrics::Errors() {
  std::lock_guard<std::mutex> lock(mu_);
  // Returns a copy, so callers read a snapshot without holding the lock.
  return errors_;
}

std::map<std::string, StorageMetrics::Latency> StorageMetrics::Latencies() {
  std::lock_guard<std::mutex> lock(mu_);
  return latencies_;
}

Error MetricsStorage::Record(const std::string& method, std::chrono::steady_clock::time_point start,
                             const Error& err) {
  // Latency is recorded for failed calls too, so it covers every attempt.
  metrics_->RecordLatency(method, std::chrono::steady_clock::now() - start);
  if (err.failed()) metrics_->RecordError(method);
  // Returning the error unchanged lets each method end with return Record(...).
  return err;
}

Error MetricsStorage::GetBlob(const Context& ctx, std::string_view id, int64_t offset,
                              int64_t length, velmora::gather::WriteBuffer* output) {
  auto start = std::chrono::steady_clock::now();
  Error err = inner_->GetBlob(ctx, id, offset, length, output);
  // A negative length is treated as a full read and counted apart from ranged reads; bytes are
  // counted only when the read succeeds.
  if (err.ok())
    (length < 0 ? metrics_->download_full_blob_bytes : metrics_->download_partial_blob_bytes) +=
        output->Length();
  return Record(length < 0 ? "GetBlob-full" : "GetBlob-partial", start, err);
}

Result<Metadata> MetricsStorage::GetMetadata(const Context& ctx, std::string_view id) {
  auto start = std::chrono::steady_clock::now();
  auto r = inner_->GetMetadata(ctx, id);
  // Record's return value is the same error that r already holds.
  Record("GetMetadata", start, r.error()).Ignore("the result carries it");
  return r;
}

Error MetricsStorage::ListBlobs(const Context& ctx, std::string_view prefix,
                                const ListCallback& callback) {
  auto start = std::chrono::steady_clock::now();
  Error err = inner_->ListBlobs(ctx, prefix, [&](const Metadata& m) {
    // Counted before the callback runs, so an item the callback rejects is still counted; the
    // listing's latency includes the time spent in callbacks.
    ++metrics_->list_items;
    return callback(m);
  });
  return Record("ListBlobs", start, err);
}

Error MetricsStorage::PutBlob(const Context& ctx, std::string_view id,
                              const velmora::gather::Bytes& data, const PutOptions& opts) {
  auto start = std::chrono::steady_clock::now();
  Error err = inner_->PutBlob(ctx, id, data, opts);
  if (err.ok()) metrics_->upload_bytes += data.Length();
  return Record("PutBlob", start, err);
}

Error MetricsStorage::PutSpool(const Context& ctx, std::string_view id, Spool& spool,
                               const PutOptions& opts) {
  auto start = std::chrono::steady_clock::now();
  Error err = inner_->PutSpool(ctx, id, spool, opts);
  if (err.ok()) metrics_->upload_bytes += spool.Length();
  // Spool uploads are recorded under "PutBlob", so both upload paths share one error and latency
  // entry.
  return Record("PutBlob", start, err);
}

Error MetricsStorage::DeleteBlob(const Context& ctx, std::string_view id) {
  auto start = std::chrono::steady_clock::now();
  // The inner call is an argument, so it completes before Record reads the clock.
  return Record("DeleteBlob", start, inner_->DeleteBlob(ctx, id));
}

Error MetricsStorage::ExtendBlobRetention(const Context& ctx, std::string_view id,
                                          const ExtendOptions& opts) {
  auto start = std::chrono::steady_clock::now();
  return Record("ExtendBlobRetention", start, inner_->ExtendBlobRetention(ctx, id, opts));
}

}  // namespace tavro::blob
