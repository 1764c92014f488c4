// The epoch manager on the local file-system store with a real repository
// format. Wall-clock validity runs on an injected clock; blob ages are set
// through the store's modification times.
#include "tavro/epoch/manager.h"

#include <gtest/gtest.h>

#include <atomic>

#include "common/strings.h"
#include "tavro/blob/errors.h"
#include "tavro/blob/wrapper.h"
#include "tavro/content/indexblob/committed.h"
#include "tavro/content/indexblob/names.h"
#include "tavro/content/indexblob/test_repo.h"
#include "tavro/epoch/errors.h"

namespace tavro::epoch {
namespace {

using namespace std::chrono_literals;
using content::Info;
using content::index::testing::Entry;
using content::index::testing::MakeID;
using content::indexblob::testing::TestRepo;
using velmora::gather::Bytes;

// Calls a hook before every listing; a hook error is returned instead.
class ListHookStorage : public blob::StorageWrapper {
 public:
  ListHookStorage(blob::StoragePtr inner, std::function<Error(std::string_view)> hook)
      : StorageWrapper(std::move(inner)), hook_(std::move(hook)) {}
  Error ListBlobs(const Context& ctx, std::string_view prefix,
                  const blob::ListCallback& callback) override {
    // The hook runs before the inner listing and gets the prefix, so a test can count or fail
    // listings of one kind; a non-ok result returns at once and the inner store is never listed.
    RETURN_IF_ERROR(hook_(prefix));
    return inner_->ListBlobs(ctx, prefix, callback);
  }

 private:
  std::function<Error(std::string_view)> hook_;
};

// Each test gets a fresh TestRepo. The manager's wall clock is `now_`, which tests move forward by
// hand, and retry waits go to `sleeper_`, which records them instead of sleeping.
class EpochTest : public ::testing::Test {
 protected:
  EpochTest() {
    params_ = format::DefaultEpochParameters();
    // Epochs are switched on explicitly; the last test clears this flag to see managers refuse
    // work with kNotEnabled.
    params_.enabled = true;
  }

  // Options are copied from `params_` at call time, so changing `params_` affects only managers
  // made afterwards.
  Options MakeOptions() {
    Options o;
    o.params = params_;
    // The lambda captures `this`, so moving `now_` later also moves the clock of managers that
    // already exist; the tests use this to expire state in the middle of an operation.
    o.now = [this] { return now_; };
    o.sleeper = &sleeper_;
    return o;
  }
  // With no storage argument the manager uses the repository's own store; a wrapped store lets a
  // test inject hooks while blobs still land in the same repository.
  std::unique_ptr<Manager> NewManager(blob::StoragePtr storage = nullptr) {
    return std::make_unique<Manager>(
        content::indexblob::Codec(storage ? storage : repo_.storage(), &repo_.transforms()),
        MakeOptions());
  }

  // A raw blob with the given modification time.
  void Put(const std::string& id, Time mod_time, std::string data = std::string(100, 'x')) {
    blob::PutOptions o;
    // An explicit modification time lets tests age blobs into the past or the future, which drives
    // the age-based decisions about epoch advance and cleanup.
    o.set_mod_time = mod_time;
    ASSERT_TRUE(repo_.storage()->PutBlob(ctx_, id, Bytes::FromString(std::move(data)), o).ok());
  }
  // The name of flush `n`'s only shard in `epoch` (not a readable index).
  static std::string FlushName(int64_t epoch, int n) {
    // There are 32 zero-padded hex digits plus the terminator. For example, FlushName(0, 5) is
    // "xn0_" followed by thirty-one zeros, "5", and then "-s5-c1".
    char digest[33];
    snprintf(digest, sizeof digest, "%032x", n);
    return "xn" + std::to_string(epoch) + "_" + digest + "-s" + std::to_string(n) + "-c1";
  }
  // A readable index blob of one entry for content `n` in `epoch`, stored
  // with the given modification time.
  void PutIndexAt(int64_t epoch, int n, Time mod_time) {
    // Seal builds the blob name from the "xn<epoch>_" prefix and the session suffix, and returns
    // it with the sealed bytes.
    auto sealed =
        repo_.codec().Seal(ctx_, TestRepo::Shard({Entry(MakeID(n), "p1")}),
                           "xn" + std::to_string(epoch) + "_", "s" + std::to_string(n) + "-c1");
    ASSERT_TRUE(sealed.ok()) << sealed.error().text();
    Put(sealed->first, mod_time, sealed->second);
  }
  void Markers(int64_t up_to) {
    // Markers start at epoch 1. Re-running with a higher bound rewrites the lower markers, which
    // is harmless.
    for (int64_t e = 1; e <= up_to; ++e) Put(content::indexblob::EpochMarkerID(e), Time::Now());
  }
  // Removes every index blob and marker.
  void Clear() {
    // The prefix "x" covers index blobs, epoch markers and watermark blobs, so each table case
    // starts from an empty epoch state.
    for (const std::string& id : repo_.List("x")) {
      ASSERT_TRUE(repo_.storage()->DeleteBlob(ctx_, id).ok());
    }
  }
  // Any metadata error counts as absence.
  bool Exists(const std::string& id) { return repo_.storage()->GetMetadata(ctx_, id).ok(); }

  // The store, calling `before` ahead of every write.
  blob::StoragePtr BeforePut(std::function<void(std::string_view id)> before) {
    blob::OperationHooks hooks;
    // The hook returns an ok Error, so the put goes ahead after `before` has run. The test can
    // therefore change the store between the moment a name is chosen and the upload.
    hooks.on_put_blob = [before](const Context&, std::string_view id, blob::PutOptions*) {
      before(id);
      return Error();
    };
    return std::make_shared<blob::HookStorage>(repo_.storage(), std::move(hooks));
  }

  // The committed view through the index blob manager.
  std::shared_ptr<const content::index::Index> Committed() {
    // A fresh manager is used, so the view reflects the store as it is now rather than a snapshot
    // cached by the test's own manager.
    IndexBlobManager m(repo_.codec(), MakeOptions());
    content::indexblob::CommittedSet set(&m, repo_.codec());
    Error err = set.Load(ctx_);
    EXPECT_TRUE(err.ok()) << err.text();
    return set.View();
  }

  // `repo_` is declared before `ctx_` because `ctx_` binds to `repo_.ctx`; member initialization
  // follows declaration order.
  TestRepo repo_;
  velmora::Context& ctx_ = repo_.ctx;
  format::EpochParameters params_;
  Time now_ = Time::Now();
  blob::FakeClock sleeper_;
};

TEST_F(EpochTest, NewRepositoryFlushesIntoEpochZeroAsOneCompleteSet) {
  IndexBlobManager m(repo_.codec(), MakeOptions());
  auto written = m.WriteIndexBlobs(
      ctx_,
      {TestRepo::Shard({Entry(MakeID(1), "p1")}), TestRepo::Shard({Entry(MakeID(2), "p1")}),
       TestRepo::Shard({Entry(MakeID(3), "p1")})},
      "s0123456789abcdef1a");
  ASSERT_TRUE(written.ok()) << written.error().text();
  ASSERT_EQ(written->size(), 3u);
  for (const auto& b : *written) {
    EXPECT_TRUE(b.blob_id.starts_with("xn0_")) << b.blob_id;
    // K is the shard count of the flush, 3 here, so a reader can tell whether the set is complete.
    EXPECT_TRUE(b.blob_id.ends_with("-s0123456789abcdef1a-c3")) << b.blob_id;
  }
  auto view = Committed();
  Info got;
  for (int i = 1; i <= 3; ++i) EXPECT_TRUE(*view->GetInfo(MakeID(i), &got)) << i;
}

// The cases bracket each condition. The count is 20 against 19. For size, 19 × 600000 = 11,400,000
// bytes, which is above 10 MiB (10,485,760). For span, the newest blob is 25 h after the oldest
// against 23 h.
TEST_F(EpochTest, EpochAdvancesOnDurationAndCountOrSize) {
  struct Case {
    const char* name;
    int blobs;
    std::chrono::hours span;
    size_t size;
    bool advances;
  } cases[] = {
      {"20 blobs over 25 h", 20, 25h, 100, true},
      {"19 small blobs", 19, 25h, 100, false},
      {"19 blobs over 10 MiB", 19, 25h, 600000, true},
      {"20 blobs within 23 h", 20, 23h, 100, false},
  };
  for (const Case& c : cases) {
    Clear();
    // Starting 48 h back keeps even the 25 h span entirely in the past.
    Time start = Time::Now() - 48h;
    for (int i = 0; i < c.blobs; ++i) {
      // The first blob lands at `start` and the last exactly at `start + span`. Intermediate times
      // are truncated to whole hours because `span` is std::chrono::hours.
      Put(FlushName(0, i), start + c.span * i / (c.blobs - 1), std::string(c.size, 'x'));
    }
    auto m = NewManager();
    ASSERT_TRUE(m->MaybeAdvanceWriteEpoch(ctx_).ok()) << c.name;
    EXPECT_EQ(Exists("xe1"), c.advances) << c.name;
    auto s = m->Current(ctx_);
    ASSERT_TRUE(s.ok());
    EXPECT_EQ((*s)->write_epoch, c.advances ? 1 : 0) << c.name;
  }
}

TEST_F(EpochTest, EpochsAreCompactedOnlyTwoBehindAndReadersSkipIncompleteSets) {
  // Both blobs hold content 1; the later one, timestamp 200 with pack p2, must win in the
  // committed view.
  blob::Metadata a = repo_.WriteIndex("xn0_", {Entry(MakeID(1), "p1", 100)}, "s01-c1");
  blob::Metadata b = repo_.WriteIndex("xn0_", {Entry(MakeID(1), "p2", 200)}, "s02-c1");
  // Two of the three shards of another client's unfinished compaction.
  Put("xs0_" + std::string(32, 'a') + "-s0a0a-c3", Time::Now());
  Put("xs0_" + std::string(32, 'b') + "-s0a0a-c3", Time::Now());
  // The write epoch is now 1, only one ahead of epoch 0, so epoch 0 is not yet due for compaction.
  Markers(1);
  auto m = NewManager();

  ASSERT_TRUE(m->MaybeCompactSingleEpoch(ctx_).ok());
  EXPECT_EQ(repo_.List("xs0_").size(), 2u) << "epoch 0 compacted while epoch 1 is current";
  // The bound lies beyond the write epoch. The result must be the two raw blobs, because the
  // partial "xs0_" set is skipped.
  auto set = m->GetCompleteIndexSet(ctx_, 2);
  ASSERT_TRUE(set.ok()) << set.error().text();
  std::vector<std::string> ids;
  for (const auto& x : *set) ids.push_back(x.blob_id);
  std::sort(ids.begin(), ids.end());
  std::vector<std::string> want = {a.blob_id, b.blob_id};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(ids, want);

  Markers(2);
  // Without invalidation the cached snapshot would still show write epoch 1 until it expires.
  m->Invalidate();
  ASSERT_TRUE(m->MaybeCompactSingleEpoch(ctx_).ok());
  auto s = m->Current(ctx_);
  ASSERT_TRUE(s.ok());
  ASSERT_TRUE((*s)->single_epoch_compaction_sets.contains(0));
  const auto& compacted = (*s)->single_epoch_compaction_sets.at(0);
  ASSERT_EQ(compacted.size(), 1u);
  set = m->GetCompleteIndexSet(ctx_, 3);
  ASSERT_TRUE(set.ok());
  ASSERT_EQ(set->size(), 1u);
  EXPECT_EQ((*set)[0].blob_id, compacted[0].blob_id);
  // With write epoch 2, epoch 1 is only one behind.
  EXPECT_FALSE((*s)->single_epoch_compaction_sets.contains(1));

  Info got;
  ASSERT_TRUE(*Committed()->GetInfo(MakeID(1), &got));
  EXPECT_EQ(got.pack_blob_id, "p2");
}

TEST_F(EpochTest, RangeCheckpointCoversEpochsUpToTwoBehindOnceLongEnough) {
  repo_.WriteIndex("xn0_", {Entry(MakeID(1), "p1", 100)}, "s01-c1");
  repo_.WriteIndex("xn5_", {Entry(MakeID(2), "p1", 100)}, "s02-c1");
  repo_.WriteIndex("xn8_", {Entry(MakeID(3), "p1", 100)}, "s03-c1");
  Markers(8);
  auto m = NewManager();
  // Epochs 0..6 are one short of the checkpoint frequency of 7.
  ASSERT_TRUE(m->MaybeGenerateRangeCheckpoint(ctx_).ok());
  EXPECT_TRUE(repo_.List("xr").empty());

  // With write epoch 9, the epochs two or more behind are 0..7, hence the name "xr0_7_".
  Markers(9);
  m->Invalidate();
  ASSERT_TRUE(m->MaybeGenerateRangeCheckpoint(ctx_).ok());
  auto xr = repo_.List("xr");
  ASSERT_EQ(xr.size(), 1u);
  EXPECT_TRUE(xr[0].starts_with("xr0_7_")) << xr[0];
  auto s = m->Current(ctx_);
  ASSERT_TRUE(s.ok());
  ASSERT_EQ((*s)->longest_range_checkpoint_sets.size(), 1u);
  EXPECT_EQ((*s)->longest_range_checkpoint_sets[0].max_epoch, 7);

  auto set = m->GetCompleteIndexSet(ctx_, 10);
  ASSERT_TRUE(set.ok());
  std::vector<std::string> ids;
  for (const auto& x : *set) ids.push_back(x.blob_id.substr(0, 4));
  std::sort(ids.begin(), ids.end());
  // The checkpoint already covers epoch 5, so only epoch 8 remains as raw blobs.
  EXPECT_EQ(ids, (std::vector<std::string>{"xn8_", "xr0_"}));
  auto view = Committed();
  Info got;
  for (int i = 1; i <= 3; ++i) EXPECT_TRUE(*view->GetInfo(MakeID(i), &got)) << i;
}

TEST_F(EpochTest, CleanupWaitsForTheSafetyMarginAfterTheCompaction) {
  blob::Metadata old = repo_.WriteIndex("xn0_", {Entry(MakeID(1), "p1", 100)}, "s01-c1");
  Markers(2);
  auto m = NewManager();
  ASSERT_TRUE(m->MaybeCompactSingleEpoch(ctx_).ok());
  ASSERT_EQ(repo_.List("xs0_").size(), 1u);
  // The epoch-0 marker and the lower watermark blob are superseded and should go once the margin
  // has passed.
  Put(content::indexblob::EpochMarkerID(0), Time::Now());
  Put("xw100", Time::Now());
  Put("xw200", Time::Now() - 48h);

  // The newest recent write is three hours after the compaction: within
  // the four-hour margin nothing goes.
  PutIndexAt(2, 10, Time::Now() + 3h);
  m->Invalidate();
  ASSERT_TRUE(m->CleanupSupersededIndexes(ctx_).ok());
  ASSERT_TRUE(m->CleanupMarkers(ctx_).ok());
  EXPECT_TRUE(Exists(old.blob_id));
  EXPECT_TRUE(Exists("xw100"));

  // Five hours is past the four-hour margin.
  PutIndexAt(2, 11, Time::Now() + 5h);
  m->Invalidate();
  ASSERT_TRUE(m->CleanupSupersededIndexes(ctx_).ok());
  ASSERT_TRUE(m->CleanupMarkers(ctx_).ok());
  EXPECT_FALSE(Exists(old.blob_id));
  EXPECT_EQ(repo_.List("xe"), (std::vector<std::string>{"xe1", "xe2"}));
  // xw100 goes and xw200 stays, even though xw200's modification time is 48 h old.
  EXPECT_EQ(repo_.List("xw"), std::vector<std::string>{"xw200"});
  Info got;
  // Content 1 stays visible through the compacted "xs0_" set.
  EXPECT_TRUE(*Committed()->GetInfo(MakeID(1), &got));
}

TEST_F(EpochTest, DeletionWatermarkOnlyMovesForwardAndHidesOldDeletions) {
  repo_.WriteIndex("xn0_", {Entry(MakeID(1), "p1", 150), Entry(MakeID(2), "p1", 150)}, "s01-c1");
  // Both entries are deletions, stamped 200 and 201.
  repo_.WriteIndex("xn0_", {Entry(MakeID(1), "p1", 200, true), Entry(MakeID(2), "p1", 201, true)},
                   "s02-c1");
  IndexBlobManager m(repo_.codec(), MakeOptions());
  content::indexblob::CompactOptions opts;
  opts.drop_deleted_before = Time::FromUnixSeconds(200);
  ASSERT_TRUE(m.Compact(ctx_, opts).ok());
  // An earlier watermark must leave "xw200" as the only watermark blob.
  opts.drop_deleted_before = Time::FromUnixSeconds(100);
  ASSERT_TRUE(m.Compact(ctx_, opts).ok());
  EXPECT_EQ(repo_.List("xw"), std::vector<std::string>{"xw200"});
  auto active = m.ListActiveIndexBlobs(ctx_);
  ASSERT_TRUE(active.ok());
  EXPECT_EQ(active->deletion_watermark, Time::FromUnixSeconds(200));

  auto view = Committed();
  Info got;
  EXPECT_FALSE(*view->GetInfo(MakeID(1), &got)) << "deleted at the watermark";
  // Content 2 was deleted at 201, after the watermark, so it is kept as a deleted entry.
  ASSERT_TRUE(*view->GetInfo(MakeID(2), &got));
  EXPECT_TRUE(got.deleted);
}

TEST_F(EpochTest, WriteSpanningTwoEpochAdvancesIsUndone) {
  bool advanced = false;
  auto hooked = BeforePut([&](std::string_view id) {
    // Other clients advance twice while this shard uploads.
    if (id.starts_with("xn") && !advanced) {
      advanced = true;
      // The markers are written straight to the repository store rather than through the hooked
      // one, so this hook does not fire for them.
      Markers(2);
    }
  });
  IndexBlobManager m(content::indexblob::Codec(hooked, &repo_.transforms()), MakeOptions());
  auto written = m.WriteIndexBlobs(ctx_, {TestRepo::Shard({Entry(MakeID(1), "p1")})}, "s01");
  ASSERT_TRUE(written.failed());
  EXPECT_TRUE(written.error().Is(kSlowIndexWrite));
  // The shard that was uploaded is removed again.
  EXPECT_TRUE(repo_.List("xn").empty());
}

TEST_F(EpochTest, ExpiredStateRestartsAWriteInTheNewEpoch) {
  // The state expires while the first of two shards is written, and another
  // client has advanced the epoch meanwhile: the shard goes to epoch 1.
  bool first = true;
  auto hooked = BeforePut([&](std::string_view id) {
    if (id.starts_with("xn0_") && first) {
      first = false;
      // Twenty-one minutes is enough to expire the state the write started from.
      now_ = now_ + 21min;
      Markers(1);
    }
  });
  IndexBlobManager m(content::indexblob::Codec(hooked, &repo_.transforms()), MakeOptions());
  auto written = m.WriteIndexBlobs(
      ctx_, {TestRepo::Shard({Entry(MakeID(1), "p1")}), TestRepo::Shard({Entry(MakeID(2), "p1")})},
      "s01");
  ASSERT_TRUE(written.ok()) << written.error().text();
  ASSERT_EQ(written->size(), 2u);
  // Both shards end in epoch 1, and no "xn0_" blob is left behind.
  EXPECT_TRUE(repo_.List("xn0_").empty());
  EXPECT_EQ(repo_.List("xn1_").size(), 2u);
}

TEST_F(EpochTest, RefreshRetriesTransientFailuresWithinABound) {
  struct Case {
    const char* name;
    velmora::ErrorKind const* kind;
    int listings;
    size_t sleeps;
  } cases[] = {
      {"access denied", &blob::kAccessDenied, 1, 0},
      {"transient", nullptr, 10, 9},
  };
  for (const Case& c : cases) {
    std::atomic<int> listings = 0;
    auto failing = std::make_shared<ListHookStorage>(repo_.storage(), [&](std::string_view prefix) {
      // Only "xe" listings are counted, so `listings` counts refresh attempts.
      if (prefix == "xe") ++listings;
      return c.kind ? Error::New(*c.kind) : Error::New("connection reset");
    });
    // A fresh clock per case keeps the recorded sleeps separate.
    blob::FakeClock sleeper;
    Options o = MakeOptions();
    o.sleeper = &sleeper;
    Manager m(content::indexblob::Codec(failing, &repo_.transforms()), o);
    auto s = m.Current(ctx_);
    ASSERT_TRUE(s.failed()) << c.name;
    EXPECT_TRUE(
        s.error().text().starts_with("unable to load committed state: error loading write epoch"))
        << s.error().text();
    EXPECT_EQ(listings, c.listings) << c.name;
    EXPECT_EQ(sleeper.Sleeps().size(), c.sleeps) << c.name;
    if (c.sleeps > 2) {
      EXPECT_EQ(sleeper.Sleeps()[0], 100ms);
      // Each wait is 1.5 times the previous one: 100 ms, then 150 ms.
      EXPECT_EQ(sleeper.Sleeps()[1], 150ms);
    }
  }
}

TEST_F(EpochTest, SlowRefreshIsRetriedAndDisabledEpochsRefuse) {
  std::atomic<bool> slow = true;
  auto hooked = std::make_shared<ListHookStorage>(repo_.storage(), [&](std::string_view prefix) {
    // exchange(false) makes only the first "xn" listing slow.
    if (prefix.starts_with("xn") && slow.exchange(false)) {
      // The clock jumps during the load, so the loaded state has already expired and the load is
      // repeated once.
      now_ = now_ + 21min;
    }
    return Error();
  });
  auto m = NewManager(hooked);
  auto s = m->Current(ctx_);
  ASSERT_TRUE(s.ok()) << s.error().text();
  // That one repeat records exactly one wait, of 100 ms.
  EXPECT_EQ(sleeper_.Sleeps(), std::vector<blob::Clock::Duration>{100ms});

  params_.enabled = false;
  auto off = NewManager();
  // Refusal covers both reading state and maintenance.
  EXPECT_TRUE(off->Current(ctx_).error().Is(kNotEnabled));
  EXPECT_TRUE(off->MaybeCompactSingleEpoch(ctx_).Is(kNotEnabled));
}

}  // namespace
}  // namespace tavro::epoch
