// Several clients of one repository at once on the local file-system store:
// two flush index blobs, one runs maintenance (advancing epochs, compacting,
// writing range checkpoints and cleaning up), and one reads the committed set
// and is held up long enough to lose a blob to the cleanup.
//
// The clients are paced by maintenance rounds instead of real time: the fake
// clock moves only between rounds while every paced client is between two
// operations, so no operation sees its state expire under it, yet each
// round's maintenance runs alongside the clients' operations. Blob times come
// from the same clock, so epochs age and the cleanup margin passes within a
// few dozen rounds and no test ever sleeps.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <thread>

#include "tavro/blob/errors.h"
#include "tavro/blob/wrapper.h"
#include "tavro/content/indexblob/committed.h"
#include "tavro/content/indexblob/test_repo.h"
#include "tavro/epoch/manager.h"

namespace tavro::epoch {
namespace {

using namespace std::chrono_literals;
using content::Info;
using content::index::testing::Entry;
using content::index::testing::MakeID;
using content::indexblob::CommittedSet;
using content::indexblob::testing::TestRepo;
using velmora::gather::Bytes;

// Stamps every blob with the test clock's time of writing, as a store with
// its own clock would. The stamp is taken before the write, so no listing
// ever shows a blob without it.
class StampingStorage : public blob::StorageWrapper {
 public:
  StampingStorage(blob::StoragePtr inner, std::function<Time()> now)
      : StorageWrapper(std::move(inner)), now_(std::move(now)) {}

  Error PutBlob(const Context& ctx, std::string_view id, const Bytes& data,
                const blob::PutOptions& opts) override {
    Time t = now_();
    {
      std::lock_guard lock(mu_);
      stamps_[std::string(id)] = t;
    }
    blob::PutOptions inner_opts = opts;
    inner_opts.get_mod_time = nullptr;
    RETURN_IF_ERROR(inner_->PutBlob(ctx, id, data, inner_opts));
    if (opts.get_mod_time) *opts.get_mod_time = t;
    return Error();
  }
  Error ListBlobs(const Context& ctx, std::string_view prefix,
                  const blob::ListCallback& callback) override {
    return inner_->ListBlobs(ctx, prefix, [&](const blob::Metadata& m) {
      blob::Metadata stamped = m;
      stamped.timestamp = Stamp(m);
      return callback(stamped);
    });
  }
  Result<blob::Metadata> GetMetadata(const Context& ctx, std::string_view id) override {
    ASSIGN_OR_RETURN(blob::Metadata m, inner_->GetMetadata(ctx, id));
    m.timestamp = Stamp(m);
    return m;
  }

 private:
  Time Stamp(const blob::Metadata& m) {
    std::lock_guard lock(mu_);
    auto it = stamps_.find(m.blob_id);
    return it == stamps_.end() ? m.timestamp : it->second;
  }

  std::function<Time()> now_;
  std::mutex mu_;
  std::map<std::string, Time, std::less<>> stamps_;
};

constexpr int kWriters = 2;
constexpr int kReader = kWriters;
constexpr int kClients = kWriters + 1;
constexpr int kRounds = 40;  // also the flushes of each writer
constexpr auto kStep = 10min;
constexpr int kShardsPerFlush = 2;
constexpr int kEntriesPerShard = 3;

// Round r starts (and moves the clock) once every paced client has finished
// its operation r - 1; a client's operation n starts once round n has. A
// client set aside is not waited for.
class Pacer {
 public:
  explicit Pacer(Time start) : now_(start) {}

  Time Now() {
    std::lock_guard lock(clock_mu_);
    return now_;
  }

  // Waits for the client's next turn; false once maintenance has ended.
  bool WaitForTurn(int client) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return finished_ || round_ >= done_[client]; });
    return !finished_ || round_ >= done_[client];
  }
  void Done(int client) {
    Update([&] { ++done_[client]; });
  }
  void Leave(int client) {
    Update([&] { left_[client] = true; });
  }
  void StepAside(int client) {
    Update([&] { aside_[client] = true; });
  }
  // Paced again from the current round on.
  void Rejoin(int client) {
    Update([&] {
      aside_[client] = false;
      done_[client] = round_;
    });
  }

  void StartRound() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] {
      for (int c = 0; c < kClients; ++c) {
        if (!left_[c] && !aside_[c] && done_[c] <= round_) return false;
      }
      return true;
    });
    {
      std::lock_guard clock(clock_mu_);
      now_ = now_ + kStep;
    }
    ++round_;
    cv_.notify_all();
  }
  void EndRound() {
    Update([&] { ++ended_; });
  }
  void Finish() {
    Update([&] { finished_ = true; });
  }

  int Round() {
    std::lock_guard lock(mu_);
    return round_;
  }
  // Waits until round `n` has begun or maintenance has ended.
  void WaitForRound(int n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return finished_ || round_ >= n; });
  }
  // Waits until a round after the `seen`-th has ended; false once
  // maintenance has ended.
  bool WaitForRoundEnd(int* seen) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return finished_ || ended_ > *seen; });
    *seen = ended_;
    return !finished_;
  }

 private:
  template <typename F>
  void Update(F f) {
    std::lock_guard lock(mu_);
    f();
    cv_.notify_all();
  }

  std::mutex clock_mu_;
  Time now_;

  std::mutex mu_;
  std::condition_variable cv_;
  int round_ = 0;
  int ended_ = 0;
  bool finished_ = false;
  int done_[kClients] = {};
  bool left_[kClients] = {};
  bool aside_[kClients] = {};
};

// Calls `f` when the scope ends, also through an ASSERT's early return.
template <typename F>
struct AtExit {
  F f;
  ~AtExit() { f(); }
};
template <typename F>
AtExit(F) -> AtExit<F>;

class EpochConcurrencyTest : public ::testing::Test {
 protected:
  EpochConcurrencyTest() {
    // The shortest periods a repository accepts: an epoch lasts at least
    // six rounds and a compaction supersedes its inputs six rounds later.
    params_ = format::DefaultEpochParameters();
    params_.enabled = true;
    params_.epoch_refresh_frequency = 20min;
    params_.min_epoch_duration = 1h;
    params_.cleanup_safety_margin = 1h;
    params_.epoch_advance_on_count_threshold = 10;
    params_.full_checkpoint_frequency = 2;
    stamped_ = std::make_shared<StampingStorage>(repo_.storage(), [this] { return pacer_.Now(); });
  }

  Options MakeOptions() {
    Options o;
    o.params = params_;
    o.now = [this] { return pacer_.Now(); };
    o.sleeper = &sleeper_;
    return o;
  }
  content::indexblob::Codec Codec(blob::StoragePtr storage) {
    return content::indexblob::Codec(std::move(storage), &repo_.transforms());
  }

  void Commit(const std::vector<Info>& entries) {
    std::lock_guard lock(mu_);
    committed_.insert(committed_.end(), entries.begin(), entries.end());
  }
  std::vector<Info> Committed() {
    std::lock_guard lock(mu_);
    return committed_;
  }

  // How many of `want` the view lacks or holds with another pack; the first
  // such identifier goes to `first`.
  static int Missing(const content::index::Index& view, const std::vector<Info>& want,
                     std::string* first) {
    int missing = 0;
    for (const Info& e : want) {
      Info got;
      auto found = view.GetInfo(e.content_id, &got);
      if (found.ok() && *found && got.pack_blob_id == e.pack_blob_id) continue;
      if (missing++ == 0) *first = e.content_id.String();
    }
    return missing;
  }
  // Refreshes as a repository does, so that what other clients committed
  // before becomes visible, and checks that `set` holds all of it.
  void LoadAndCheck(IndexBlobManager& m, CommittedSet& set, const char* who) {
    std::vector<Info> want = Committed();
    m.Invalidate();
    Error err = set.Load(ctx_);
    ASSERT_TRUE(err.ok()) << who << ": " << err.text();
    std::string first;
    EXPECT_EQ(Missing(*set.View(), want, &first), 0)
        << who << " lost committed entries, the first " << first;
  }

  void Writer(int w) {
    AtExit leave{[&] { pacer_.Leave(w); }};
    IndexBlobManager m(Codec(stamped_), MakeOptions());
    CommittedSet set(&m, Codec(stamped_), {.clock = &sleeper_});
    for (int i = 0; i < kRounds && pacer_.WaitForTurn(w); ++i) {
      std::vector<Bytes> shards;
      std::vector<Info> entries;
      for (int s = 0; s < kShardsPerFlush; ++s) {
        std::vector<Info> shard;
        for (int k = 0; k < kEntriesPerShard; ++k) {
          uint64_t n = ((uint64_t(w) * 1000 + i) * 10 + s) * 10 + k + 1;
          shard.push_back(Entry(MakeID(n), "p" + std::to_string(w) + "-" + std::to_string(i)));
        }
        shards.push_back(TestRepo::Shard(shard));
        entries.insert(entries.end(), shard.begin(), shard.end());
      }
      char session[16];
      snprintf(session, sizeof session, "s%02x%04x", w, i);
      auto written = m.WriteIndexBlobs(ctx_, shards, session);
      EXPECT_TRUE(written.ok()) << "writer " << w << ": " << written.error().text();
      if (written.ok()) Commit(entries);
      LoadAndCheck(m, set, w == 0 ? "writer 0" : "writer 1");
      pacer_.Done(w);
    }
  }

  // Starts its first load once epoch 0 has a few flushes and is held up at
  // its first download until the cleanup has deleted that blob; then it
  // reads along with the writers.
  void Reader() {
    AtExit leave{[&] { pacer_.Leave(kReader); }};
    std::string held;
    blob::OperationHooks hooks;
    hooks.on_get_blob = [&](const Context& ctx, std::string_view id) {
      if (!held.empty() || !id.starts_with("xn0_")) return Error();
      held = id;
      pacer_.StepAside(kReader);
      int seen = 0;
      while (pacer_.WaitForRoundEnd(&seen)) {
        if (repo_.storage()->GetMetadata(ctx, id).error().Is(blob::kBlobNotFound)) {
          lost_ = true;
          break;
        }
      }
      pacer_.Rejoin(kReader);
      return Error();
    };
    auto storage = std::make_shared<blob::HookStorage>(stamped_, std::move(hooks));
    IndexBlobManager m(Codec(storage), MakeOptions());
    CommittedSet set(&m, Codec(storage), {.clock = &reader_clock_});

    pacer_.WaitForRound(3);
    LoadAndCheck(m, set, "held-up reader");
    pacer_.Done(kReader);
    while (pacer_.WaitForTurn(kReader)) {
      LoadAndCheck(m, set, "reader");
      pacer_.Done(kReader);
    }
  }

  void Maintenance() {
    AtExit finish{[&] { pacer_.Finish(); }};
    Manager m(Codec(stamped_), MakeOptions());
    for (int r = 1; r <= kRounds; ++r) {
      pacer_.StartRound();
      const std::pair<const char*, std::function<Error()>> steps[] = {
          {"refresh", [&] { return m.Refresh(ctx_); }},
          {"advance", [&] { return m.MaybeAdvanceWriteEpoch(ctx_); }},
          {"compact", [&] { return m.MaybeCompactSingleEpoch(ctx_); }},
          {"checkpoint", [&] { return m.MaybeGenerateRangeCheckpoint(ctx_); }},
          {"clean up indexes", [&] { return m.CleanupSupersededIndexes(ctx_); }},
          {"clean up markers", [&] { return m.CleanupMarkers(ctx_); }},
      };
      for (const auto& [name, step] : steps) {
        Error err = step();
        EXPECT_TRUE(err.ok()) << "round " << r << ", " << name << ": " << err.text();
      }
      pacer_.EndRound();
    }
  }

  TestRepo repo_;
  velmora::Context& ctx_ = repo_.ctx;
  format::EpochParameters params_;
  Pacer pacer_{Time::Now()};
  blob::FakeClock sleeper_;
  blob::FakeClock reader_clock_;
  blob::StoragePtr stamped_;
  std::atomic<bool> lost_ = false;

  std::mutex mu_;
  std::vector<Info> committed_;
};

TEST_F(EpochConcurrencyTest, WritersKeepEveryEntryWhileMaintenanceRunsAndReadersRetry) {
  ASSERT_TRUE(format::ValidateEpochParameters(params_).ok());
  pacer_.StepAside(kReader);
  {
    std::jthread w0([&] { Writer(0); });
    std::jthread w1([&] { Writer(1); });
    std::jthread reader([&] { Reader(); });
    std::jthread maintenance([&] { Maintenance(); });
  }
  std::vector<Info> all = Committed();
  ASSERT_EQ(all.size(), size_t(kWriters * kRounds * kShardsPerFlush * kEntriesPerShard));

  // The reader lost a blob to the cleanup, and its load started again.
  EXPECT_TRUE(lost_);
  EXPECT_FALSE(reader_clock_.Sleeps().empty());

  // Maintenance went through every stage while the writers wrote.
  Manager fresh(Codec(stamped_), MakeOptions());
  auto s = fresh.Current(ctx_);
  ASSERT_TRUE(s.ok()) << s.error().text();
  EXPECT_GE((*s)->write_epoch, 4);
  EXPECT_FALSE((*s)->longest_range_checkpoint_sets.empty());
  EXPECT_FALSE((*s)->single_epoch_compaction_sets.empty());
  EXPECT_TRUE(repo_.List("xn0_").empty()) << "epoch 0 compacted but never cleaned up";

  // A client that opens the repository afterwards sees every entry.
  IndexBlobManager m(Codec(stamped_), MakeOptions());
  CommittedSet set(&m, Codec(stamped_), {.clock = &sleeper_});
  Error err = set.Load(ctx_);
  ASSERT_TRUE(err.ok()) << err.text();
  std::string first;
  EXPECT_EQ(Missing(*set.View(), all, &first), 0) << "the first missing " << first;
}

}  // namespace
}  // namespace tavro::epoch
