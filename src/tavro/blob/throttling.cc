/*
 * Rate-limits a wrapped storage. Each operation first takes a token from its per-kind bucket
 * (read, write or list) and then a slot from a read or write semaphore; byte-counting buckets are
 * charged last, and only then is the inner store called. Buckets refill continuously over a 60 s
 * window, and a caller whose take drives the balance negative sleeps on the injected Clock for the
 * shortfall. SetLimits validates and applies every limit under mu_, swapping in new semaphores
 * when a concurrency limit changes. It calls the registered handlers only after the lock is
 * released.
 */
#include "tavro/blob/throttling.h"

#include <algorithm>

#include "common/duration_text.h"
#include "common/strings.h"

namespace tavro::blob {

using velmora::StrCat;

namespace {
// The window sets both bucket size and refill speed: capacity is rate times 60, and an empty
// bucket refills completely in 60 s.
constexpr std::chrono::seconds kWindow{60};
}

TokenBucket::TokenBucket(std::string name, Clock* clock, DebugLog log)
    : name_(std::move(name)), clock_(clock), log_(std::move(log)) {}

// Adds capacity times elapsed/60 tokens since the previous call, capped at capacity; for example,
// capacity 600 and 6 s elapsed adds 60. The first call only records the time, and callers hold
// mu_.
void TokenBucket::Refill() {
  auto now = clock_->Now();
  if (started_ && capacity_ > 0) {
    double elapsed = std::chrono::duration<double>(now - last_).count();
    balance_ =
        std::min(capacity_, balance_ + capacity_ * elapsed / static_cast<double>(kWindow.count()));
  }
  last_ = now;
  started_ = true;
}

void TokenBucket::SetRate(double rate) {
  std::lock_guard<std::mutex> lock(mu_);
  // Only a bucket never refilled counts as fresh. A bucket already started at rate 0 by the
  // constructor keeps its balance of 0 when a real rate is set later.
  bool fresh = !started_;
  Refill();
  capacity_ = rate * static_cast<double>(kWindow.count());
  // A fresh bucket starts with a tenth of a window, so rate 10 gives a balance of 60 out of a
  // capacity of 600.
  if (fresh) balance_ = rate * 0.1 * static_cast<double>(kWindow.count());
  balance_ = std::min(balance_, capacity_);
}

// The debt is booked at once, so the balance may go negative. The caller then sleeps for the time
// a refill needs to bring it back to zero: capacity 600 and balance -300 gives 60 × 300/600 = 30
// s. The sleep happens outside mu_, so other callers meanwhile see the debt and wait longer.
Error TokenBucket::Take(const Context& ctx, double n) {
  std::chrono::nanoseconds sleep{0};
  {
    std::lock_guard<std::mutex> lock(mu_);
    // A capacity of 0 means unlimited, so no tokens are counted and no refill happens.
    if (capacity_ <= 0) return Error();
    Refill();
    balance_ -= n;
    if (balance_ < 0) {
      double seconds = static_cast<double>(kWindow.count()) * (-balance_ / capacity_);
      sleep = std::chrono::nanoseconds(static_cast<int64_t>(seconds * 1e9));
    }
  }
  if (sleep.count() == 0) return Error();
  if (log_)
    log_(StrCat("sleeping for ", velmora::DurationText(sleep), " to refill token bucket ", name_));
  return clock_->SleepFor(ctx, sleep);
}

// Refills first so the returned tokens are capped against the current balance; returning 100 to a
// full bucket of 600 leaves 600.
void TokenBucket::Return(double n) {
  std::lock_guard<std::mutex> lock(mu_);
  if (capacity_ <= 0) return;
  Refill();
  balance_ = std::min(capacity_, balance_ + n);
}

double TokenBucket::Balance() {
  std::lock_guard<std::mutex> lock(mu_);
  Refill();
  return balance_;
}

// A size of 0 or less admits everyone without counting. Otherwise the caller waits on cv_ until a
// slot is free or ctx ends, and an ended wait takes no slot.
Error Semaphore::Acquire(const Context& ctx) {
  if (size_ <= 0) return Error();
  std::unique_lock<std::mutex> lock(mu_);
  RETURN_IF_ERROR(ctx.Wait(cv_, lock, [&] { return held_ < size_; }));
  ++held_;
  return Error();
}

// Must pair with a successful Acquire on this same object. The notify runs after unlocking, so the
// woken waiter can take mu_ at once.
void Semaphore::Release() {
  if (size_ <= 0) return;
  {
    std::lock_guard<std::mutex> lock(mu_);
    --held_;
  }
  cv_.notify_one();
}

namespace {
// Holds a slot for the duration of one operation.
class Slot {
 public:
  // Holding the shared_ptr keeps a semaphore that Apply has replaced alive, so the release goes
  // back to the object it was acquired from.
  explicit Slot(std::shared_ptr<Semaphore> s) : s_(std::move(s)) {}
  Error Acquire(const Context& ctx) {
    RETURN_IF_ERROR(s_->Acquire(ctx));
    held_ = true;
    return Error();
  }
  ~Slot() {
    // held_ stays false when Acquire failed, so a refused wait releases nothing.
    if (held_) s_->Release();
  }

 private:
  std::shared_ptr<Semaphore> s_;
  bool held_ = false;
};
}  // namespace

ThrottlingStorage::ThrottlingStorage(StoragePtr inner, Limits limits, Clock* clock, DebugLog log)
    : StorageWrapper(std::move(inner)),
      clock_(clock),
      reads_("read-ops", clock, log),
      writes_("write-ops", clock, log),
      lists_("list-ops", clock, log),
      upload_("upload-bytes", clock, log),
      download_("download-bytes", clock, log),
      read_slots_(std::make_shared<Semaphore>(0)),
      write_slots_(std::make_shared<Semaphore>(0)) {
  // The semaphores already exist at size 0. If the initial limits are invalid, the wrapper starts
  // with every limit at zero, meaning unlimited.
  Error err = SetLimits(limits);
  if (err.failed()) {
    err.Ignore("invalid initial limits: the throttler starts unlimited");
    std::lock_guard<std::mutex> lock(mu_);
    Apply(Limits{}).Ignore("zero limits are always valid");
  }
}

// Every field is checked before anything changes, so a rejected Limits leaves buckets, semaphores
// and limits_ as they were. A semaphore is replaced only when its size changes; calls already
// holding a slot release it on the old one, and the new one starts empty.
Error ThrottlingStorage::Apply(const Limits& l) {
  struct Rate {
    const char* name;
    double value;
    TokenBucket* bucket;
  } rates[] = {{"ReadsPerSecond", l.reads_per_second, &reads_},
               {"WritesPerSecond", l.writes_per_second, &writes_},
               {"ListsPerSecond", l.lists_per_second, &lists_},
               {"UploadBytesPerSecond", l.upload_bytes_per_second, &upload_},
               {"DownloadBytesPerSecond", l.download_bytes_per_second, &download_}};
  for (const auto& r : rates) {
    // Wrap puts the field name first, giving for example "DownloadBytesPerSecond: limit cannot be
    // negative".
    if (r.value < 0) return Error::New("limit cannot be negative").Wrap(r.name);
  }
  if (l.concurrent_reads < 0) return Error::New("invalid limit").Wrap("ConcurrentReads");
  if (l.concurrent_writes < 0) return Error::New("invalid limit").Wrap("ConcurrentWrites");
  for (const auto& r : rates) r.bucket->SetRate(r.value);
  if (l.concurrent_reads != limits_.concurrent_reads || !read_slots_) {
    read_slots_ = std::make_shared<Semaphore>(l.concurrent_reads);
  }
  if (l.concurrent_writes != limits_.concurrent_writes || !write_slots_) {
    write_slots_ = std::make_shared<Semaphore>(l.concurrent_writes);
  }
  limits_ = l;
  return Error();
}

Error ThrottlingStorage::SetLimits(const Limits& limits) {
  // Handlers are copied under mu_ and run after it is released, so a handler may call GetLimits
  // without deadlocking. Handlers are skipped when validation fails.
  std::vector<std::function<void(const Limits&)>> handlers;
  {
    std::lock_guard<std::mutex> lock(mu_);
    Limits previous = limits_;
    Error err = Apply(limits);
    if (err.failed()) {
      Apply(previous).Ignore("the previous limits were valid");
      return err;
    }
    handlers = handlers_;
  }
  for (const auto& h : handlers) h(limits);
  return Error();
}

Limits ThrottlingStorage::GetLimits() {
  std::lock_guard<std::mutex> lock(mu_);
  return limits_;
}

void ThrottlingStorage::OnLimitsChanged(std::function<void(const Limits&)> handler) {
  std::lock_guard<std::mutex> lock(mu_);
  handlers_.push_back(std::move(handler));
}

// Returns a copy taken under mu_, so the caller keeps a valid semaphore even if Apply swaps it
// immediately afterwards.
std::shared_ptr<Semaphore> ThrottlingStorage::ReadSlots() {
  std::lock_guard<std::mutex> lock(mu_);
  return read_slots_;
}

std::shared_ptr<Semaphore> ThrottlingStorage::WriteSlots() {
  std::lock_guard<std::mutex> lock(mu_);
  return write_slots_;
}

// The download bucket is charged with the expected size up front: the requested length, or
// kAssumedFullBlobBytes for a whole-blob read. The difference is settled afterwards from output's
// length, even when the inner call failed. For example, a whole read of a 5-byte blob takes
// 20,000,000 tokens and returns 19,999,995.
Error ThrottlingStorage::GetBlob(const Context& ctx, std::string_view id, int64_t offset,
                                 int64_t length, velmora::gather::WriteBuffer* output) {
  RETURN_IF_ERROR(reads_.Take(ctx, 1));
  Slot slot(ReadSlots());
  RETURN_IF_ERROR(slot.Acquire(ctx));
  double expected = length < 0 ? kAssumedFullBlobBytes : static_cast<double>(length);
  RETURN_IF_ERROR(download_.Take(ctx, expected));
  Error err = inner_->GetBlob(ctx, id, offset, length, output);
  double got = static_cast<double>(output->Length());
  if (got > expected) {
    // If this extra take is cancelled, its error is returned instead of the read's result.
    RETURN_IF_ERROR(download_.Take(ctx, got - expected));
  } else if (got < expected) {
    download_.Return(expected - got);
  }
  return err;
}

// Counts as one read operation and holds a read slot, but charges no bytes.
Result<Metadata> ThrottlingStorage::GetMetadata(const Context& ctx, std::string_view id) {
  RETURN_IF_ERROR(reads_.Take(ctx, 1));
  Slot slot(ReadSlots());
  RETURN_IF_ERROR(slot.Acquire(ctx));
  return inner_->GetMetadata(ctx, id);
}

// A listing takes only one list token: it holds no slot, and listed items are not counted.
Error ThrottlingStorage::ListBlobs(const Context& ctx, std::string_view prefix,
                                   const ListCallback& callback) {
  RETURN_IF_ERROR(lists_.Take(ctx, 1));
  return inner_->ListBlobs(ctx, prefix, callback);
}

// The size is known in advance, so there is nothing to settle afterwards. The wait for upload
// tokens happens while the write slot is held.
Error ThrottlingStorage::PutBlob(const Context& ctx, std::string_view id,
                                 const velmora::gather::Bytes& data, const PutOptions& opts) {
  RETURN_IF_ERROR(writes_.Take(ctx, 1));
  Slot slot(WriteSlots());
  RETURN_IF_ERROR(slot.Acquire(ctx));
  RETURN_IF_ERROR(upload_.Take(ctx, static_cast<double>(data.Length())));
  return inner_->PutBlob(ctx, id, data, opts);
}

// Appends to the spool are not throttled; its whole length is charged here, when it is stored.
Error ThrottlingStorage::PutSpool(const Context& ctx, std::string_view id, Spool& spool,
                                  const PutOptions& opts) {
  RETURN_IF_ERROR(writes_.Take(ctx, 1));
  Slot slot(WriteSlots());
  RETURN_IF_ERROR(slot.Acquire(ctx));
  RETURN_IF_ERROR(upload_.Take(ctx, static_cast<double>(spool.Length())));
  return inner_->PutSpool(ctx, id, spool, opts);
}

// Counts as a write operation and holds a write slot.
Error ThrottlingStorage::DeleteBlob(const Context& ctx, std::string_view id) {
  RETURN_IF_ERROR(writes_.Take(ctx, 1));
  Slot slot(WriteSlots());
  RETURN_IF_ERROR(slot.Acquire(ctx));
  return inner_->DeleteBlob(ctx, id);
}

}  // namespace tavro::blob
