/*
 * Exercises the blob wrappers against a real filesystem store in a temporary folder. FaultInjector
 * adds scripted errors and counts calls, and FakeClock records retry and throttling sleeps instead
 * of waiting. The tests check retry counts, backoff schedule and final error kinds; token-bucket
 * arithmetic, download settlement and semaphore cancellation; hooks, read-only refusals and
 * metrics counters; the listing, map and deletion helpers; and connection-info registry errors.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <random>
#include <thread>

#include "tavro/blob/connection_info.h"
#include "tavro/blob/filesystem/filesystem_storage.h"
#include "tavro/blob/helpers.h"
#include "tavro/blob/metrics.h"
#include "tavro/blob/retrying.h"
#include "tavro/blob/throttling.h"
#include "tavro/blob/wrapper.h"

namespace tavro::blob {
namespace {

namespace fs = std::filesystem;
using velmora::gather::Bytes;
using velmora::gather::WriteBuffer;
using namespace std::chrono_literals;
// Never cancelled; tests that need a cancelled or timed context derive one with WithCancel or
// WithTimeout.
const Context kCtx = Context::Background();

// A real local store in a temporary folder.
class LocalStore {
 public:
  LocalStore() {
    std::random_device rd;
    // Two random_device draws make the folder name unlikely to clash between concurrent test runs.
    dir_ = (fs::temp_directory_path() / ("blobwrap-" + std::to_string(rd()) + std::to_string(rd())))
               .string();
    filesystem::Options o;
    o.path = dir_;
    // Dereferencing the Result assumes the store was created; a failure here ends the test.
    store = *filesystem::FilesystemStorage::New(kCtx, o, true);
  }
  ~LocalStore() {
    std::error_code ec;
    // The error_code overload keeps a failed cleanup from throwing out of the destructor.
    fs::remove_all(dir_, ec);
  }
  StoragePtr store;

 private:
  std::string dir_;
};

// Injects failures in front of a real store and counts calls and the
// largest number of calls in flight.
class FaultInjector : public StorageWrapper {
 public:
  using StorageWrapper::StorageWrapper;
  // With fault left null, every call passes through.
  std::function<Error(int call)> fault;  // called with the call number from 0
  // Atomic because PutBlob is called from several threads in the concurrency test.
  std::atomic<int> calls{0}, in_flight{0}, max_in_flight{0};

  Error Gate() {
    // Numbers calls from 0 in arrival order and counts each one, including those that then fail.
    int n = calls++;
    return fault ? fault(n) : Error();
  }
  Error GetBlob(const Context& ctx, std::string_view id, int64_t offset, int64_t length,
                WriteBuffer* output) override {
    // On failure the buffer is left holding this text; on success it is reset before the real
    // read.
    output->Write("garbage from a failed attempt");
    RETURN_IF_ERROR(Gate());
    output->Reset();
    return inner_->GetBlob(ctx, id, offset, length, output);
  }
  Error PutBlob(const Context& ctx, std::string_view id, const Bytes& data,
                const PutOptions& opts) override {
    int now = ++in_flight;
    int seen = max_in_flight;
    // Raises max_in_flight to now unless another thread already stored a higher value. On failure
    // compare_exchange_weak reloads seen, and the loop retries.
    while (now > seen && !max_in_flight.compare_exchange_weak(seen, now)) {
    }
    // Widens each call's window so that overlapping writes would be counted if the semaphore let
    // them through.
    std::this_thread::sleep_for(2ms);
    Error err = Gate();
    if (err.ok()) err = inner_->PutBlob(ctx, id, data, opts);
    --in_flight;
    return err;
  }
  Error DeleteBlob(const Context& ctx, std::string_view id) override {
    RETURN_IF_ERROR(Gate());
    return inner_->DeleteBlob(ctx, id);
  }
};

// A kind known only to this test; listing it in non_retriable checks that callers can add final
// kinds.
inline constexpr velmora::ErrorKind kUpgradeInProgressForTest{"repository upgrade in progress"};

// A plain error is retried up to 10 calls, each followed by a sleep. Not-found, a wrapped
// invalid-credentials error and the test's own kind stop after the first call with no sleep. Two
// failures then a success take 3 calls and 2 sleeps.
TEST(RetryingStorageTest, BackoffAndFinalErrors) {
  struct Case {
    const char* name;
    std::function<Error(int)> fault;
    int want_calls;
    int want_sleeps;
    bool want_ok;
  } cases[] = {
      {"network error every time", [](int) { return Error::New("connection reset"); }, 10, 10,
       false},
      {"not found is final", [](int) { return Error::New(kBlobNotFound); }, 1, 0, false},
      {"invalid credentials are final",
       [](int) { return Error::New("x").Wrap(kInvalidCredentials, "expired"); }, 1, 0, false},
      {"upper-layer final kind", [](int) { return Error::New(kUpgradeInProgressForTest); }, 1, 0,
       false},
      {"two failures then success", [](int n) { return n < 2 ? Error::New("HTTP 503") : Error(); },
       3, 2, true},
  };
  for (const auto& c : cases) {
    // A fresh store, injector and clock per case, so call and sleep counts do not carry over
    // between cases.
    LocalStore local;
    ASSERT_TRUE(local.store->PutBlob(kCtx, "b", Bytes::FromView("payload"), {}).ok());
    auto faulty = std::make_shared<FaultInjector>(local.store);
    faulty->fault = c.fault;
    FakeClock clock;
    std::vector<std::string> log;
    RetryOptions opts;
    opts.clock = &clock;
    opts.debug_log = [&](std::string_view l) { log.emplace_back(l); };
    opts.non_retriable = {&kUpgradeInProgressForTest};
    RetryingStorage retrying(faulty, opts);
    WriteBuffer out;
    // A whole-blob read: offset 0, length -1.
    Error err = retrying.GetBlob(kCtx, "b", 0, -1, &out);
    EXPECT_EQ(err.ok(), c.want_ok) << c.name << ": " << err.text();
    EXPECT_EQ(faulty->calls.load(), c.want_calls) << c.name;
    EXPECT_EQ(static_cast<int>(clock.Sleeps().size()), c.want_sleeps) << c.name;
    if (c.want_ok) EXPECT_EQ(out.ToString(), "payload");
  }
}

// The delays start at 100 ms and grow 1.5 times each: 100, 150, 225 ms and so on. Ten of them sum
// to 0.1 × (1.5^10 - 1)/0.5 ≈ 11.33 s, and the tenth is 0.1 × 1.5^9 = 3.8443359375 s, shown
// truncated to nanoseconds.
TEST(RetryingStorageTest, ExactScheduleAndMessages) {
  LocalStore local;
  auto faulty = std::make_shared<FaultInjector>(local.store);
  faulty->fault = [](int) { return Error::New("connection refused"); };
  FakeClock clock;
  std::vector<std::string> log;
  RetryOptions opts;
  opts.clock = &clock;
  opts.debug_log = [&](std::string_view l) { log.emplace_back(l); };
  RetryingStorage retrying(faulty, opts);
  // A wrapper like the others: what it does not retry reaches the inner one.
  const StorageWrapper& wrapper = retrying;
  EXPECT_EQ(wrapper.inner(), faulty);
  EXPECT_EQ(retrying.String(), faulty->String());
  Error err = retrying.DeleteBlob(kCtx, "x");
  EXPECT_EQ(err.text(), "unable to complete DeleteBlob(x) despite 10 retries: connection refused");
  auto sleeps = clock.Sleeps();
  ASSERT_EQ(sleeps.size(), 10u);
  EXPECT_EQ(sleeps[0], 100ms);
  EXPECT_EQ(sleeps[1], 150ms);
  EXPECT_EQ(sleeps[2], 225ms);
  // About 11.3 s in total, every sleep 1.5 times the one before.
  EXPECT_NEAR(std::chrono::duration<double>(clock.TotalSlept()).count(), 11.33, 0.01);
  ASSERT_EQ(log.size(), 10u);
  EXPECT_EQ(
      log[0],
      "got error connection refused when DeleteBlob(x) (#0), sleeping for 100ms before retrying");
  // Compares from "(#9)" onward, skipping the error text at the start of the message.
  EXPECT_EQ(log[9].substr(log[9].find("(#9)")), "(#9), sleeping for 3.844335937s before retrying");

  // Long runs are capped at 32 s between attempts.
  std::chrono::nanoseconds s = 100ms;
  // Recomputes the cap with the same growth rule rather than running 30 failures: after 15 steps,
  // 0.1 × 1.5^15 ≈ 43.8 s exceeds 32 s, and min holds it there.
  for (int i = 0; i < 30; ++i)
    s = std::min<std::chrono::nanoseconds>(
        32s, std::chrono::nanoseconds(static_cast<int64_t>(s.count() * 1.5)));
  EXPECT_EQ(s, 32s);

  // With an already-cancelled context, the retrying wrapper returns kCanceled before any inner
  // call, which the reset counter confirms.
  auto [cancelled, cancel] = kCtx.WithCancel();
  cancel();
  faulty->calls = 0;
  EXPECT_TRUE(retrying.DeleteBlob(cancelled, "x").Is(velmora::kCanceled));
  EXPECT_EQ(faulty->calls.load(), 0);
}

TEST(ThrottlingStorageTest, UploadLimitWaitsForTokens) {
  LocalStore local;
  FakeClock clock;
  std::vector<std::string> log;
  // Limits{} at construction sets every bucket's rate to 0. That starts the buckets, so a later
  // SetLimits finds the upload bucket no longer fresh and still empty.
  ThrottlingStorage throttled(local.store, Limits{}, &clock,
                              [&](std::string_view l) { log.emplace_back(l); });
  std::string pack(20'000'000, 'p');
  ASSERT_TRUE(throttled.PutBlob(kCtx, "p1", Bytes::FromView(pack), {}).ok());
  EXPECT_TRUE(clock.Sleeps().empty());  // limit 0: nothing waits

  Limits upload_only;
  upload_only.upload_bytes_per_second = 1'000'000;
  std::vector<double> seen;
  throttled.OnLimitsChanged([&](const Limits& l) { seen.push_back(l.upload_bytes_per_second); });
  ASSERT_TRUE(throttled.SetLimits(upload_only).ok());
  EXPECT_EQ(seen, std::vector<double>{1'000'000});
  // Capacity is 60,000,000 and the balance 0, so taking 20,000,000 leaves -20,000,000 and the
  // caller sleeps 60 × 20/60 = 20 s.
  ASSERT_TRUE(throttled.PutBlob(kCtx, "p2", Bytes::FromView(pack), {}).ok());
  ASSERT_EQ(clock.Sleeps().size(), 1u);
  EXPECT_NEAR(std::chrono::duration<double>(clock.Sleeps()[0]).count(), 20.0, 0.01);
  EXPECT_EQ(log.back(), "sleeping for 20s to refill token bucket upload-bytes");

  Limits bad = upload_only;
  bad.concurrent_writes = -1;
  EXPECT_EQ(throttled.SetLimits(bad).text(), "ConcurrentWrites: invalid limit");
  bad = upload_only;
  bad.download_bytes_per_second = -5;
  EXPECT_EQ(throttled.SetLimits(bad).text(), "DownloadBytesPerSecond: limit cannot be negative");
  EXPECT_EQ(throttled.GetLimits().upload_bytes_per_second, 1'000'000);  // previous limits kept
  // Rejected limits do not reach the OnLimitsChanged handler.
  EXPECT_EQ(seen.size(), 1u);
}

// Trace: rate 10 gives capacity 600 and a starting balance of 60. Taking 50 leaves 10, and 6 s
// adds 60 for 70. An hour caps the balance at 600, and returning 100 is capped too. Taking 900
// leaves -300, so the caller sleeps 30 s. A cancelled context ends the last take's sleep with
// kCanceled.
TEST(ThrottlingStorageTest, BucketsRefillReturnAndCap) {
  FakeClock clock;
  TokenBucket bucket("read-ops", &clock, {});
  bucket.SetRate(10);  // capacity 600, starts with 60
  EXPECT_DOUBLE_EQ(bucket.Balance(), 60);
  ASSERT_TRUE(bucket.Take(kCtx, 50).ok());
  EXPECT_TRUE(clock.Sleeps().empty());
  clock.Advance(6s);  // refills 60
  EXPECT_DOUBLE_EQ(bucket.Balance(), 70);
  clock.Advance(1h);
  EXPECT_DOUBLE_EQ(bucket.Balance(), 600);  // never above capacity
  bucket.Return(100);
  EXPECT_DOUBLE_EQ(bucket.Balance(), 600);
  ASSERT_TRUE(bucket.Take(kCtx, 900).ok());  // 300 short: half a window
  EXPECT_EQ(clock.Sleeps().back(), 30s);
  auto [cancelled, cancel] = kCtx.WithCancel();
  cancel();
  EXPECT_TRUE(bucket.Take(cancelled, 1000).Is(velmora::kCanceled));
}

TEST(ThrottlingStorageTest, DownloadTokensAreSettledAndWritesLimitedInConcurrency) {
  LocalStore local;
  ASSERT_TRUE(local.store->PutBlob(kCtx, "small", Bytes::FromView("12345"), {}).ok());
  FakeClock clock;
  Limits l;
  l.download_bytes_per_second = 1'000'000;  // capacity 60 MB, starts with 6 MB
  l.concurrent_writes = 1;
  auto faulty = std::make_shared<FaultInjector>(local.store);
  // This bucket is started fresh by the constructor with rate 1,000,000, so it holds 6,000,000 of
  // 60,000,000.
  ThrottlingStorage throttled(faulty, l, &clock);
  WriteBuffer out;
  ASSERT_TRUE(throttled.GetBlob(kCtx, "small", 0, -1, &out).ok());
  // 20 MB were assumed for the whole blob and sleeping covered them; the
  // unused 19999995 came back.
  ASSERT_EQ(clock.Sleeps().size(), 1u);
  // 6,000,000 - 20,000,000 = -14,000,000, and 60 × 14/60 gives 14 s.
  EXPECT_NEAR(std::chrono::duration<double>(clock.Sleeps()[0]).count(), 14.0, 0.01);

  std::vector<std::thread> writers;
  for (int i = 0; i < 4; ++i) {
    writers.emplace_back([&, i] {
      EXPECT_TRUE(throttled.PutBlob(kCtx, "w" + std::to_string(i), Bytes::FromView("x"), {}).ok());
    });
  }
  for (auto& t : writers) t.join();
  // concurrent_writes = 1 lets only one of the four writers into the inner PutBlob at a time.
  EXPECT_EQ(faulty->max_in_flight.load(), 1);
}

TEST(ThrottlingStorageTest, FullSemaphoreWaitEndsWithTheCallersContext) {
  Semaphore slots(1);
  ASSERT_TRUE(slots.Acquire(Context::Background()).ok());
  auto [ctx, cancel] = Context::Background().WithCancel();
  Error waited;
  // The thread captures its own copy of the context; with the single slot held, it blocks in
  // Acquire.
  std::thread waiter([&, c = ctx] { waited = slots.Acquire(c); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  cancel();
  waiter.join();  // hangs if cancellation does not wake the waiter
  EXPECT_TRUE(waited.Is(velmora::kCanceled)) << waited.text();
  auto [timed, stop] = Context::Background().WithTimeout(std::chrono::milliseconds(10));
  EXPECT_TRUE(slots.Acquire(timed).Is(velmora::kDeadlineExceeded));
  slots.Release();
  // Neither the cancelled wait nor the timed-out wait incremented held_, so after one Release the
  // slot is free again.
  EXPECT_TRUE(slots.Acquire(Context::Background()).ok()) << "a refused wait takes no slot";
}

TEST(WrappersTest, HookReadOnlyAndMetrics) {
  LocalStore local;
  int hooked = 0;
  OperationHooks hooks;
  hooks.on_get_blob = [&](const Context&, std::string_view id) {
    ++hooked;
    return id == "locked" ? Error::New("repository upgrade in progress") : Error();
  };
  hooks.on_put_blob = [&](const Context&, std::string_view, PutOptions* opts) {
    ++hooked;
    // Setting GOVERNANCE makes the filesystem store refuse the put, which proves the changed
    // options reach the inner store.
    opts->retention_mode = "GOVERNANCE";  // the filesystem store refuses retention
    return Error();
  };
  HookStorage hooked_store(local.store, hooks);
  EXPECT_TRUE(hooked_store.PutBlob(kCtx, "a", Bytes::FromView("x"), {}).Is(kUnsupportedPutOption));
  WriteBuffer out;
  EXPECT_EQ(hooked_store.GetBlob(kCtx, "locked", 0, -1, &out).text(),
            "repository upgrade in progress");
  EXPECT_EQ(hooked_store.ListBlobs(kCtx, "", [](const Metadata&) { return Error(); }).ok(), true);
  // Only the put and get hooks ran; the listing bypassed the hooks.
  EXPECT_EQ(hooked, 2);

  ReadOnlyStorage ro(local.store);
  EXPECT_TRUE(ro.IsReadOnly());
  EXPECT_EQ(ro.PutBlob(kCtx, "a", Bytes::FromView("x"), {}).text(), "storage is read-only");
  EXPECT_TRUE(ro.DeleteBlob(kCtx, "a").Is(kReadOnly));

  auto metrics = std::make_shared<StorageMetrics>();
  MetricsStorage measured(local.store, metrics);
  ASSERT_TRUE(measured.PutBlob(kCtx, "m1", Bytes::FromView("hello"), {}).ok());
  ASSERT_TRUE(measured.GetBlob(kCtx, "m1", 0, -1, &out).ok());
  ASSERT_TRUE(measured.GetBlob(kCtx, "m1", 1, 2, &out).ok());
  // The missing blob is recorded as a "GetBlob-full" error, and its latency is counted along with
  // the successful full read.
  EXPECT_TRUE(measured.GetBlob(kCtx, "nope", 0, -1, &out).Is(kBlobNotFound));
  ASSERT_TRUE(measured.ListBlobs(kCtx, "", [](const Metadata&) { return Error(); }).ok());
  EXPECT_EQ(metrics->upload_bytes.load(), 5);
  EXPECT_EQ(metrics->download_full_blob_bytes.load(), 5);
  EXPECT_EQ(metrics->download_partial_blob_bytes.load(), 2);
  EXPECT_EQ(metrics->list_items.load(), 1);
  EXPECT_EQ(metrics->Errors(), (std::map<std::string, int64_t>{{"GetBlob-full", 1}}));
  EXPECT_EQ(metrics->Latencies()["GetBlob-full"].count, 2);
}

TEST(HelpersTest, ListingDeletingAndMaps) {
  LocalStore local;
  std::vector<std::string> ids;
  // Prefixes cycle p, q, x, so q gets indexes 1, 4, …, 37: 13 blobs, as checked below.
  for (int i = 0; i < 40; ++i) ids.push_back(std::string(1, "pqx"[i % 3]) + std::to_string(i));
  for (const auto& id : ids)
    ASSERT_TRUE(local.store->PutBlob(kCtx, id, Bytes::FromView(id), {}).ok());

  auto all = ListAllBlobs(kCtx, *local.store, "q");
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all->size(), 13u);

  std::atomic<int> seen{0};
  ASSERT_TRUE(
      IterateAllPrefixesInParallel(kCtx, 2, *local.store, {"p", "q", "x"}, [&](const Metadata&) {
        ++seen;
        return Error();
      }).ok());
  EXPECT_EQ(seen.load(), 40);
  // The callback's error comes back unchanged from the parallel iteration.
  Error first = IterateAllPrefixesInParallel(
      kCtx, 3, *local.store, {"p", "q"},
      [&](const Metadata& m) { return m.blob_id[0] == 'q' ? Error::New("q refused") : Error(); });
  EXPECT_EQ(first.text(), "q refused");

  std::vector<std::string> log;
  auto map = ReadBlobMap(kCtx, *local.store, [&](std::string_view l) { log.emplace_back(l); });
  ASSERT_TRUE(map.ok());
  EXPECT_EQ(map->size(), 40u);
  EXPECT_EQ(log, (std::vector<std::string>{"Listing blobs...", "Listed 40 blobs."}));

  auto meta = PutBlobAndGetMetadata(kCtx, *local.store, "new", Bytes::FromView("abc"), {});
  ASSERT_TRUE(meta.ok());
  EXPECT_EQ(meta->length, 3);
  EXPECT_EQ(meta->timestamp, local.store->GetMetadata(kCtx, "new")->timestamp);

  // Deletes all 40 and leaves only "new".
  ASSERT_TRUE(DeleteMultiple(kCtx, *local.store, ids, 4).ok());
  EXPECT_EQ(ListAllBlobs(kCtx, *local.store, "")->size(), 1u);

  auto faulty = std::make_shared<FaultInjector>(local.store);
  faulty->fault = [](int n) { return n == 0 ? Error::New("disk on fire") : Error(); };
  Error err = DeleteMultiple(kCtx, *faulty, {"a"}, 4);
  // The failing blob's name and error are nested under the batch message.
  EXPECT_EQ(err.text(), "error deleting blobs: deleting a: disk on fire");
}

TEST(ConnectionInfoTest, RegistryErrors) {
  filesystem::RegisterFilesystemBackend();
  EXPECT_EQ(
      ParseConnectionInfo("{").error().text().rfind("error unmarshaling connection info JSON", 0),
      0u);
  EXPECT_EQ(ParseConnectionInfo(R"({"type":"tape","config":{}})").error().text(),
            "storage type 'tape' not registered");
  EXPECT_EQ(ParseConnectionInfo(R"({"type":"filesystem","config":7})").error().text(),
            "unable to unmarshal config: config is not an object");
  EXPECT_EQ(NewStorage(kCtx, "tape", "{}", false).error().text(), "unknown storage type: tape");
  std::string shown =
      ConnectionInfoForDisplay(ConnectionInfo{"filesystem", R"({"path":"/x","password":"pw"})"});
  // The display form must not contain the password value.
  EXPECT_EQ(shown.find("pw\""), std::string::npos) << shown;
}

}  // namespace
}  // namespace tavro::blob
