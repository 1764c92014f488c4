// The throttling wrapper: token buckets (60 s window) for operations and
// bytes, and semaphores for concurrent reads and writes. Limits change at
// run time through SetLimits (the upload speed limit). Thread-safe.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tavro/blob/clock.h"
#include "tavro/blob/wrapper.h"

namespace tavro::blob {

// Zero means unlimited for every field.
struct Limits {
  double reads_per_second = 0;
  double writes_per_second = 0;
  double lists_per_second = 0;
  double upload_bytes_per_second = 0;
  double download_bytes_per_second = 0;
  int concurrent_reads = 0;
  int concurrent_writes = 0;
};

// A token bucket whose capacity is rate x 60 s and which refills at
// capacity per 60 s. A new bucket holds a tenth of a window's tokens.
class TokenBucket {
 public:
  TokenBucket(std::string name, Clock* clock, DebugLog log);
  void SetRate(double rate);  // caps the balance at the new capacity
  // Takes n tokens; when the balance goes negative sleeps until it would be
  // refilled (ends early with the context's error when cancelled).
  Error Take(const Context& ctx, double n);
  // Gives back unused tokens, never above capacity.
  void Return(double n);
  double Balance();

 private:
  void Refill();  // under mu_
  std::string name_;
  Clock* clock_;
  DebugLog log_;
  std::mutex mu_;
  double capacity_ = 0;
  double balance_ = 0;
  Clock::TimePoint last_;
  bool started_ = false;
};

// A counting semaphore; size 0 admits everyone.
class Semaphore {
 public:
  explicit Semaphore(int size) : size_(size) {}
  Error Acquire(const Context& ctx);
  void Release();

 private:
  const int size_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  int held_ = 0;
};

class ThrottlingStorage : public StorageWrapper {
 public:
  // Bytes assumed for a whole-blob read before its size is known.
  static constexpr double kAssumedFullBlobBytes = 20000000;

  ThrottlingStorage(StoragePtr inner, Limits limits, Clock* clock = RealClock(), DebugLog log = {});

  // Replaces all limits at once; on an invalid field the previous limits
  // stay and the error names the field.
  Error SetLimits(const Limits& limits);
  Limits GetLimits();
  // Called with the new limits after every successful SetLimits.
  void OnLimitsChanged(std::function<void(const Limits&)> handler);

  Error DeleteBlob(const Context& ctx, std::string_view id) override;
  Error GetBlob(const Context& ctx, std::string_view id, int64_t offset, int64_t length,
                velmora::gather::WriteBuffer* output) override;
  Result<Metadata> GetMetadata(const Context& ctx, std::string_view id) override;
  Error ListBlobs(const Context& ctx, std::string_view prefix,
                  const ListCallback& callback) override;
  Error PutBlob(const Context& ctx, std::string_view id, const velmora::gather::Bytes& data,
                const PutOptions& opts) override;
  // Spooled blobs are counted like whole ones when they are stored.
  Result<std::unique_ptr<Spool>> NewSpool(const Context& ctx, std::string_view id) override {
    return inner_->NewSpool(ctx, id);
  }
  Error PutSpool(const Context& ctx, std::string_view id, Spool& spool,
                 const PutOptions& opts) override;

 private:
  Error Apply(const Limits& limits);  // under mu_
  std::shared_ptr<Semaphore> ReadSlots();
  std::shared_ptr<Semaphore> WriteSlots();

  Clock* clock_;
  std::mutex mu_;
  Limits limits_;
  TokenBucket reads_, writes_, lists_, upload_, download_;
  std::shared_ptr<Semaphore> read_slots_, write_slots_;
  std::vector<std::function<void(const Limits&)>> handlers_;
};

}  // namespace tavro::blob
