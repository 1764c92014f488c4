// Writers in other processes: one killed at random moments, and two
// writing overlapping data into one S3 bucket at the same time.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <random>
#include <set>
#include <thread>

#include "tavro/blob/s3/s3_storage.h"
#include "tavro/blob/s3/testing/s3rver_options.h"
#include "tavro/content/manager/errors.h"
#include "tavro/content/manager/test_env.h"
#include "tavro/format/initialize.h"
#include "testing/child_process.h"
#include "testing/temp_dir.h"

namespace tavro::content::manager {
namespace {

using testing::ManagerEnv;
using testing::RandomBytes;
using testing::View;

// The i-th content a writer of round `round` writes: even ones are the same
// in every round (so later rounds deduplicate against earlier ones).
struct Planned {
  std::string data;
  // Identifier prefix: "k" when the seed is a multiple of 4, empty otherwise.
  std::string prefix;
};
// Deterministic in (round, i), so a reader can regenerate any written content. Even i use seed i
// alone; odd i mix in the round, e.g. round 2, i 3 gives seed 2*1000003+3 = 2000009. Sizes are
// 1000 plus up to 150000 bytes, or up to 2000000 when i is a multiple of 10, so some contents are
// large.
Planned Plan(int round, int i) {
  uint64_t seed = (i % 2 == 0) ? uint64_t(i) : uint64_t(round) * 1000003 + i;
  size_t size = 1000 + (seed * 7919) % (i % 10 == 0 ? 2000000 : 150000);
  return {RandomBytes(size, seed), seed % 4 == 0 ? "k" : ""};
}

// Writes contents forever, flushing every 5 and then appending the index
// of the last flushed content to `progress`. Returns only on failure.
int WriteUntilKilled(ManagerEnv& env, int round, const std::string& progress) {
  // Each nonzero return names the step that failed (2 opening, 3 progress file, 4 write, 5 flush,
  // 6 progress append), so the parent can tell a failure apart from a kill.
  auto shared = env.OpenShared();
  if (!shared) return 2;
  auto w = env.Writer(shared.get());
  int fd = open(progress.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0600);
  if (fd < 0) return 3;
  for (int i = 0;; ++i) {
    Planned p = Plan(round, i);
    if (w->WriteContent(env.ctx, View(p.data), p.prefix, 0).failed()) return 4;
    if (i % 5 == 4) {
      if (w->Flush(env.ctx).failed()) return 5;
      std::string line = std::to_string(i) + "\n";
      // The index is appended and synced only after Flush succeeds, so every number in the file
      // names contents a flush committed; a kill between the two loses a progress line but never
      // claims too much.
      if (write(fd, line.data(), line.size()) != ssize_t(line.size()) || fsync(fd) != 0) return 6;
    }
  }
}

// The last number in the progress file, or -1 when none was written, in which case the check loop
// below reads nothing for that round.
int LastFlushed(const std::string& progress) {
  std::ifstream in(progress);
  int last = -1, v;
  while (in >> v) last = v;
  return last;
}

TEST(ContentProcessTest, EveryFlushedContentSurvivesAKilledWriter) {
  ManagerEnv env;
  velmora::testing::TempDir dir;
  std::random_device rd;
  // The seed is random per run but traced, so a failing kill timing can be replayed.
  const unsigned seed = rd();
  std::mt19937 rng(seed);
  SCOPED_TRACE("kill timing seed " + std::to_string(seed));
  for (int round = 0; round < 4; ++round) {
    const std::string progress = dir.path() + "/progress" + std::to_string(round);
    // Every round forks a fresh writer over the same env repository, so later rounds deduplicate
    // their even contents against packs left by earlier killed writers.
    pid_t pid = velmora::testing::ForkChild([&] { return WriteUntilKilled(env, round, progress); });
    ASSERT_GE(pid, 0);
    // The kill lands at a random point between 300 and 1799 ms, whatever the writer is doing then.
    std::this_thread::sleep_for(std::chrono::milliseconds(300 + rng() % 1500));
    auto end = velmora::testing::KillChild(pid);
    // WriteUntilKilled loops forever unless a step fails, so an exit of its own means a failure.
    ASSERT_TRUE(end.Killed()) << "the writer ended on its own with " << end.Text();

    const int last = LastFlushed(progress);
    // A newly opened shared manager, as a fresh process would see it, finds only what reached the
    // storage.
    auto shared = env.OpenShared();
    ASSERT_NE(shared, nullptr);
    auto reader = env.Writer(shared.get());
    for (int i = 0; i <= last; ++i) {
      Planned p = Plan(round, i);
      auto t = shared->transforms().Current(env.ctx);
      ASSERT_TRUE(t.ok());
      // The identifier is recomputed from the data with the repository's current hash function and
      // the planned prefix, as the writer derived it.
      auto digest = (*t)->HashFunc().Sum(p.data);
      auto id = ID::FromHash(p.prefix, digest->str());
      auto got = reader->GetContent(env.ctx, *id);
      ASSERT_TRUE(got.ok()) << "round " << round << " content " << i << " of " << last << ": "
                            << got.error().text();
      ASSERT_EQ(*got, p.data) << "round " << round << " content " << i;
    }
    // Whatever else the killed writer left must not break a new writer.
    auto w = env.Writer(shared.get());
    ASSERT_TRUE(w->WriteContent(env.ctx, View("after round " + std::to_string(round)), "", 0).ok());
    ASSERT_TRUE(w->Flush(env.ctx).ok());
  }
}

// One client of the repository in `prefix` of the s3rver bucket.
struct S3Client {
  blob::StoragePtr storage;
  std::unique_ptr<transforms::Manager> transforms;
  std::unique_ptr<indexblob::LegacyManager> index_blobs;
  std::unique_ptr<SharedManager> shared;
  std::unique_ptr<WriteManager> writer;
};

// Builds a full client stack over the bucket's "repo/" prefix: storage, transforms, legacy index
// blobs, shared manager, then writer. Later pieces hold raw pointers to earlier ones, so S3Client
// keeps them alive together.
Result<S3Client> OpenS3(const velmora::testing::S3rver& server) {
  velmora::Context ctx = velmora::Context::Background();
  S3Client c;
  ASSIGN_OR_RETURN(c.storage,
                   blob::s3::New(ctx, blob::s3::testing::S3rverOptions(server, "repo/"), false));
  ASSIGN_OR_RETURN(c.transforms, transforms::Manager::NewManager(ctx, c.storage, "",
                                                                 std::chrono::minutes(15), "pw"));
  c.index_blobs =
      std::make_unique<indexblob::LegacyManager>(indexblob::Codec(c.storage, c.transforms.get()));
  SharedOptions o;
  o.storage = c.storage;
  o.transforms = c.transforms.get();
  o.index_blobs = c.index_blobs.get();
  ASSIGN_OR_RETURN(c.shared, SharedManager::Open(ctx, std::move(o)));
  WriterOptions w;
  w.user_name = "ayse";
  w.host_name = "masaustu";
  w.clock_skew_check = true;  // both clocks are real here
  c.writer = std::make_unique<WriteManager>(c.shared.get(), std::move(w));
  return c;
}

// Contents of writer `who`: even ones shared by both writers.
Planned TwoWriterPlan(int who, int i) { return Plan(i % 2 == 0 ? 0 : who + 1, i); }

TEST(ContentProcessTest, TwoProcessesWriteOverlappingDataIntoOneBucket) {
  std::string why;
  auto server = velmora::testing::S3rver::Start(VELMORA_SOURCE_DIR, &why);
  // Skips when the local S3 server cannot start, with the reason it reported.
  if (!server) GTEST_SKIP() << why;
  velmora::Context ctx = velmora::Context::Background();
  {
    // Initializes the repository once, before either writer process opens it.
    auto storage = blob::s3::New(ctx, blob::s3::testing::S3rverOptions(*server, "repo/"), true);
    ASSERT_TRUE(storage.ok()) << storage.error().text();
    auto f = format::ResolveNewRepositoryOptions({});
    ASSERT_TRUE(f.ok());
    ASSERT_TRUE(format::Initialize(ctx, **storage, f->blob, f->config, {}, "pw").ok());
  }
  constexpr int kContents = 60;
  std::vector<pid_t> children;
  for (int who = 0; who < 2; ++who) {
    // Both children run at once without coordination; the even contents they share are written by
    // both, so deduplication meets a concurrent writer.
    pid_t pid = velmora::testing::ForkChild([&] {
      auto c = OpenS3(*server);
      if (c.failed()) return 2;
      for (int i = 0; i < kContents; ++i) {
        Planned p = TwoWriterPlan(who, i);
        if (c->writer->WriteContent(ctx, View(p.data), p.prefix, 0).failed()) return 3;
        // Flushes after contents 19 and 39; the final flush commits the rest, and each return code
        // names the failing step.
        if (i % 20 == 19 && c->writer->Flush(ctx).failed()) return 4;
      }
      return c->writer->Flush(ctx).ok() ? 0 : 5;
    });
    ASSERT_GE(pid, 0);
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    auto end = velmora::testing::WaitChild(pid);
    EXPECT_TRUE(end.Succeeded()) << end.Text();
  }

  auto c = OpenS3(*server);
  ASSERT_TRUE(c.ok()) << c.error().text();
  // A set, because the even contents are the same for both writers: 60 each with 30 shared gives
  // 90 distinct seeds.
  std::set<ID> distinct;
  auto t = c->transforms->Current(ctx);
  ASSERT_TRUE(t.ok());
  for (int who = 0; who < 2; ++who) {
    for (int i = 0; i < kContents; ++i) {
      Planned p = TwoWriterPlan(who, i);
      auto id = ID::FromHash(p.prefix, (*t)->HashFunc().Sum(p.data)->str());
      distinct.insert(*id);
      auto got = c->writer->GetContent(ctx, *id);
      ASSERT_TRUE(got.ok()) << got.error().text();
      EXPECT_EQ(*got, p.data);
    }
  }
  // The live entry count must match the distinct identifiers, so a content written by both
  // processes is not counted twice.
  size_t live = 0;
  ASSERT_TRUE(c->writer
                  ->IterateContents(ctx, {},
                                    [&](const Info&) {
                                      live++;
                                      return Error();
                                    })
                  .ok());
  EXPECT_EQ(live, distinct.size());
  // No session may remain active: each child's final flush must have committed its own.
  auto sessions = c->writer->ListActiveSessions(ctx);
  ASSERT_TRUE(sessions.ok());
  EXPECT_TRUE(sessions->empty()) << "both sessions were committed";
}

}  // namespace
}  // namespace tavro::content::manager
