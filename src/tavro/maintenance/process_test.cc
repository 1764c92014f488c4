// Maintenance in a process of its own: full cycles while another process
// keeps backing up, and runs killed part way. Every process opens its own
// connection and caches; the repository's time is one moved clock in
// memory shared by all of them.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "common/sha256.h"
#include "common/strings.h"
#include "tavro/blob/filesystem/filesystem_storage.h"
#include "tavro/blob/wrapper.h"
#include "tavro/compression/test_data.h"
#include "tavro/content/manager/errors.h"
#include "tavro/maintenance/maintenance.h"
#include "tavro/maintenance/test_env.h"
#include "tavro/manifest/manager.h"
#include "tavro/repo/repository.h"
#include "tavro/snapshot/snapshotfs/tree.h"
#include "tavro/snapshot/snapshots.h"
#include "tavro/upload/uploader.h"
#include "testing/child_process.h"
#include "testing/temp_dir.h"

namespace tavro::maintenance {
namespace {

namespace fs = std::filesystem;
using snapshot::snapshotfs::Directory;
using snapshot::snapshotfs::EntryKind;
using snapshot::snapshotfs::EntryPtr;
using snapshot::snapshotfs::File;
using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::minutes;
using testing::MovableClock;
using velmora::StrCat;
using velmora::testing::ChildEnd;
using velmora::testing::ForkChild;
using velmora::testing::KillChild;
using velmora::testing::WaitChild;

// The maintenance client; it owns maintenance, so its runs need no force.
constexpr const char* kMaintenanceHost = "sunucu";

static_assert(std::atomic<int64_t>::is_always_lock_free && std::atomic<int>::is_always_lock_free &&
                  std::atomic<bool>::is_always_lock_free,
              "the shared atomics are used from several processes");

// What the test and its children share, in an anonymous shared mapping
// made before they are forked.
struct SharedState {
  MovableClock clock;
  std::atomic<int> backups_ended{0};  // the writer's attempts, completed or refused
  std::atomic<int> backups_completed{0};
  std::atomic<int> backups_refused{0};
  std::atomic<bool> backing_up{false};
  std::atomic<bool> stop{false};  // the writer stops after its current attempt
  std::atomic<int> packs_deleted{0};
  // Rounds that deleted packs while a backup was running.
  std::atomic<int> deleting_rounds_during_backup{0};
};

// The store as every process of a test sees it: a blob's time is the moved
// time at which it was written. The time goes into a side file named after
// the blob (as its modification time) before the blob is written, so a
// process that sees the blob always sees its time too.
class StampedStorage final : public blob::StorageWrapper {
 public:
  StampedStorage(blob::StoragePtr inner, const MovableClock* clock, std::string stamps)
      : StorageWrapper(std::move(inner)), clock_(clock), stamps_(std::move(stamps)) {}

  Error PutBlob(const Context& ctx, std::string_view id, const velmora::gather::Bytes& data,
                const blob::PutOptions& opts) override {
    const Time t = opts.set_mod_time.IsZero() ? clock_->Now() : opts.set_mod_time;
    RETURN_IF_ERROR(Stamp(id, t));
    blob::PutOptions stored = opts;
    stored.set_mod_time = Time();
    stored.get_mod_time = nullptr;
    RETURN_IF_ERROR(inner_->PutBlob(ctx, id, data, stored));
    if (opts.get_mod_time) *opts.get_mod_time = t;
    return Error();
  }
  Result<blob::Metadata> GetMetadata(const Context& ctx, std::string_view id) override {
    auto m = inner_->GetMetadata(ctx, id);
    if (m.ok()) Restamp(&*m);
    return m;
  }
  Error ListBlobs(const Context& ctx, std::string_view prefix,
                  const blob::ListCallback& callback) override {
    return inner_->ListBlobs(ctx, prefix, [&](const blob::Metadata& m) {
      blob::Metadata copy = m;
      Restamp(&copy);
      return callback(copy);
    });
  }

 private:
  std::string StampPath(std::string_view id) const {
    return StrCat(stamps_, "/", velmora::HexEncode(id));
  }
  Error Stamp(std::string_view id, Time t) const {
    const std::string path = StampPath(id);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return Error::New(StrCat("cannot create ", path));
    const timespec ts{static_cast<time_t>(t.UnixNanos() / 1'000'000'000),
                      static_cast<long>(t.UnixNanos() % 1'000'000'000)};
    const timespec times[2] = {ts, ts};
    const int rc = ::futimens(fd, times);
    ::close(fd);
    if (rc != 0) return Error::New(StrCat("cannot set the time of ", path));
    return Error();
  }
  void Restamp(blob::Metadata* m) const {
    struct stat st;
    if (::stat(StampPath(m->blob_id).c_str(), &st) != 0) return;
    m->timestamp =
        Time::FromUnixNanos(int64_t(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec);
  }

  const MovableClock* clock_;
  const std::string stamps_;
};

// One repository on the file-system store, used by the test and by the
// processes it forks, each through connections of its own.
class ProcessEnv {
 public:
  ProcessEnv() {
    void* p = ::mmap(nullptr, sizeof(SharedState), PROT_READ | PROT_WRITE,
                     MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) {
      ADD_FAILURE() << "no shared mapping";
      return;
    }
    shared_ = new (p) SharedState();
    fs::create_directories(dir_.path() + "/stamps");
    auto storage = Storage(true);
    Error err = storage.ok() ? repo::Initialize(ctx_, **storage, {}, "parola") : storage.error();
    EXPECT_TRUE(err.ok()) << err.text();
  }
  ~ProcessEnv() {
    if (shared_) {
      shared_->~SharedState();
      ::munmap(shared_, sizeof(SharedState));
    }
  }

  // A connection as ayse on `host`, with caches of its own under `cache`.
  Result<std::unique_ptr<repo::Repository>> Open(const std::string& host, const std::string& cache,
                                                 const repo::DiagnosticSwitches& switches = {}) {
    ASSIGN_OR_RETURN(blob::StoragePtr storage, Storage(false));
    repo::CacheSettings caches;
    caches.directory = dir_.path() + "/cache-" + cache;
    caches.content_cache_size_bytes = 64 << 20;
    repo::ClientOptions client;
    client.host_name = host;
    client.user_name = "ayse";
    repo::OpenOptions oo;
    oo.clock = [clock = &shared_->clock] { return clock->Now(); };
    oo.switches = switches;
    return repo::OpenStorage(ctx_, storage, client, caches, "", "parola", oo);
  }

  // Pack blobs now in the store.
  std::set<std::string> Packs() {
    std::set<std::string> out;
    auto storage = Storage(false);
    if (storage.failed()) return out;
    for (std::string_view prefix : {"p", "q"}) {
      Error err = (*storage)->ListBlobs(ctx_, prefix, [&](const blob::Metadata& m) {
        out.insert(m.blob_id);
        return Error();
      });
      EXPECT_TRUE(err.ok()) << err.text();
    }
    return out;
  }

  const Context& ctx() const { return ctx_; }
  const std::string& path() const { return dir_.path(); }
  SharedState& shared() { return *shared_; }

 private:
  Result<blob::StoragePtr> Storage(bool create) {
    blob::filesystem::Options o;
    o.path = dir_.path() + "/store";
    ASSIGN_OR_RETURN(auto fs, blob::filesystem::FilesystemStorage::New(ctx_, o, create));
    return blob::StoragePtr(
        std::make_shared<StampedStorage>(fs, &shared_->clock, dir_.path() + "/stamps"));
  }

  Context ctx_ = Context::Background();
  velmora::testing::TempDir dir_;
  SharedState* shared_ = nullptr;
};

repo::WriteSessionOptions Purpose(std::string purpose) {
  repo::WriteSessionOptions o;
  o.purpose = std::move(purpose);
  return o;
}

// A full cycle as the owner runs it, garbage collection first.
Error MaintainFully(const Context& ctx, repo::Repository& repo) {
  return repo::WriteSession(ctx, repo, Purpose("maintenance"),
                            [](const Context& c, repo::Writer& w) {
                              return RunMaintenance(c, w, Mode::kFull, /*force=*/false);
                            });
}

Error MakeMaintenanceOwner(ProcessEnv& env) {
  ASSIGN_OR_RETURN(auto repo, env.Open(kMaintenanceHost, "owner"));
  return repo::WriteSession(env.ctx(), *repo, {},
                            [](const Context& c, repo::Writer& w) { return SetOwner(c, w); });
}

// Path below the backed-up folder -> SHA-256 of the file's data.
using TreeDigests = std::map<std::string, std::string>;

// The folder a writer backs up, changed between backups: a file rewritten,
// one added, one removed once there are enough. A third of the new data
// repeats data written long before, so backups deduplicate against
// contents that maintenance may be deleting.
class ChangingTree {
 public:
  ChangingTree(std::string root, uint32_t seed) : root_(std::move(root)), rng_(seed) {
    fs::create_directories(root_);
    for (int i = 0; i < 8; ++i) Write(NewName());
  }

  void Change() {
    auto it = digests_.begin();
    std::advance(it, rng_() % digests_.size());
    Write(it->first);
    Write(NewName());
    if (digests_.size() > 10) {
      it = digests_.begin();
      std::advance(it, rng_() % digests_.size());
      fs::remove(root_ + "/" + it->first);
      digests_.erase(it);
    }
  }

  const std::string& root() const { return root_; }
  const TreeDigests& digests() const { return digests_; }

 private:
  std::string NewName() { return StrCat("d", rng_() % 3, "/f", next_name_++); }
  void Write(const std::string& name) {
    const uint64_t data_seed = rng_() % 3 == 0 ? rng_() % 12 : 1000 + next_data_++;
    const size_t size = 1000 + (data_seed * 7919) % 120000 + (rng_() % 8 == 0 ? 400000 : 0);
    const std::string data = compression::testing::RandomBytes(size, data_seed);
    fs::create_directories(fs::path(root_ + "/" + name).parent_path());
    std::ofstream(root_ + "/" + name, std::ios::binary | std::ios::trunc) << data;
    digests_[name] = velmora::Sha256Hex(data);
  }

  const std::string root_;
  std::mt19937 rng_;
  TreeDigests digests_;
  int next_name_ = 0;
  uint64_t next_data_ = 0;
};

// Backs `root` up as the application does: reusing the files of the
// previous snapshot of the folder, saved and flushed in one session.
Result<std::string> BackUp(const Context& ctx, repo::Repository& repo, const std::string& root,
                           const MovableClock& clock) {
  std::string id;
  RETURN_IF_ERROR(repo::WriteSession(
      ctx, repo, Purpose("backup"), [&](const Context& c, repo::Writer& w) -> Error {
        ASSIGN_OR_RETURN(auto session, snapshot::Session::ForWriter(c, w));
        const snapshot::SourceInfo source{"laptop", "ayse", root};
        ASSIGN_OR_RETURN(auto previous,
                         snapshot::FindPreviousManifests(c, session->manifests(), source));
        upload::UploaderOptions uo;
        uo.clock = [&clock] { return clock.Now(); };
        upload::Uploader up(session->objects(), uo);
        ASSIGN_OR_RETURN(snapshot::Manifest m, up.Upload(c, root, nullptr, previous, source));
        if (m.stats.error_count > 0 || !m.incomplete_reason.empty()) {
          return Error::New(StrCat("backup with ", m.stats.error_count, " errors, incomplete: \"",
                                   m.incomplete_reason, "\""));
        }
        ASSIGN_OR_RETURN(id, snapshot::SaveSnapshot(c, session->manifests(), m));
        return Error();
      }));
  return id;
}

Error DeleteSnapshot(const Context& ctx, repo::Repository& repo, const std::string& id) {
  return repo::WriteSession(ctx, repo, Purpose("snapshot delete"),
                            [&](const Context& c, repo::Writer& w) {
                              return manifest::Manager::ForWriter(w)->Delete(c, id);
                            });
}

// What a writer may be told when maintenance ran while it was paused for
// longer than the margins allow: it refuses to commit, nothing is lost.
bool RefusedToCommit(const Error& err) {
  return err.Is(content::manager::kDeduplicatedContentMissing) ||
         err.Is(content::manager::kSessionMarkerRemoved);
}

// Every file of every snapshot read back, by path.
void ReadTree(const Context& ctx, Directory& dir, const std::string& prefix, TreeDigests* out) {
  auto entries = dir.Iterate(ctx);
  ASSERT_TRUE(entries.ok()) << prefix << ": " << entries.error().text();
  for (const EntryPtr& e : *entries) {
    const std::string path = prefix.empty() ? e->name() : prefix + "/" + e->name();
    if (e->kind() == EntryKind::kDirectory) {
      ReadTree(ctx, static_cast<Directory&>(*e), path, out);
      continue;
    }
    ASSERT_EQ(e->kind(), EntryKind::kFile) << path;
    auto r = static_cast<File&>(*e).Open(ctx);
    ASSERT_TRUE(r.ok()) << path << ": " << r.error().text();
    auto data = (*r)->ReadAll();
    ASSERT_TRUE(data.ok()) << path << ": " << data.error().text();
    (*out)[path] = velmora::Sha256Hex(*data);
  }
}

// Through a connection with empty caches, so every byte comes from the
// store: the snapshots are exactly `expected` (ID -> files) and read back
// byte for byte, every live content reads back and authenticates, and
// every index entry, deleted ones included, names a pack that exists.
void ExpectIntact(ProcessEnv& env, const std::map<std::string, TreeDigests>& expected,
                  const std::string& cache) {
  auto repo = env.Open("kontrol", cache);
  ASSERT_TRUE(repo.ok()) << repo.error().text();
  auto session = snapshot::Session::ForReading(env.ctx(), **repo);
  ASSERT_TRUE(session.ok()) << session.error().text();
  auto ids = snapshot::ListSnapshotManifests(env.ctx(), (*session)->manifests(), std::nullopt);
  ASSERT_TRUE(ids.ok()) << ids.error().text();
  std::set<std::string> want;
  for (const auto& [id, files] : expected) want.insert(id);
  EXPECT_EQ(std::set<std::string>(ids->begin(), ids->end()), want);
  for (const auto& [id, files] : expected) {
    auto m = snapshot::LoadSnapshot(env.ctx(), (*session)->manifests(), id);
    ASSERT_TRUE(m.ok()) << id << ": " << m.error().text();
    auto root = snapshot::snapshotfs::SnapshotRoot((*session)->objects(), *m);
    ASSERT_TRUE(root.ok()) << id << ": " << root.error().text();
    ASSERT_EQ((*root)->kind(), EntryKind::kDirectory);
    TreeDigests got;
    ReadTree(env.ctx(), static_cast<Directory&>(**root), "", &got);
    EXPECT_TRUE(got == files) << "snapshot " << id << " differs from its folder";
  }
  content::manager::VerifyOptions vo;
  vo.read_fraction = 1;
  repo::Writer& w = (*session)->writer();
  Error err = w.Contents().VerifyContents(env.ctx(), vo);
  EXPECT_TRUE(err.ok()) << err.text();
  err = VerifyIndexPacks(env.ctx(), w);
  EXPECT_TRUE(err.ok()) << err.text();
}

// --- Full cycles while another process backs up -------------------------

// The writer: backs the changing folder up until told to stop, keeping the
// last few completed snapshots and deleting one of the older ones at
// random. Each completed snapshot and each deletion is recorded in
// `records` (one "snapshot ID" line, then "path digest" lines and "end";
// "deleted ID").
int BackUpUntilStopped(ProcessEnv& env, const std::string& records, uint32_t seed) {
  // The moved clock jumps hours at a time, also between the writer storing
  // a session marker and reading the marker's time back: the skew check
  // would take such a jump for a wrong clock.
  repo::DiagnosticSwitches no_skew_check;
  no_skew_check.clock_skew_check = false;
  SharedState& shared = env.shared();
  auto repo = env.Open("laptop", "writer", no_skew_check);
  if (repo.failed()) {
    std::fprintf(stderr, "writer: %s\n", repo.error().text().c_str());
    return 2;
  }
  ChangingTree tree(env.path() + "/source", seed);
  std::ofstream out(records);
  std::mt19937 rng(seed + 1);
  std::vector<std::string> kept;
  while (!shared.stop) {
    tree.Change();
    shared.backing_up = true;
    auto id = BackUp(env.ctx(), **repo, tree.root(), shared.clock);
    shared.backing_up = false;
    if (id.ok()) {
      out << "snapshot " << *id << "\n";
      for (const auto& [path, digest] : tree.digests()) out << path << " " << digest << "\n";
      out << "end" << std::endl;
      kept.push_back(*id);
      shared.backups_completed++;
    } else if (RefusedToCommit(id.error())) {
      shared.backups_refused++;
      std::fprintf(stderr, "writer: backup refused: %s\n", id.error().text().c_str());
    } else {
      std::fprintf(stderr, "writer: backup failed: %s\n", id.error().text().c_str());
      return 3;
    }
    if (kept.size() > 3) {
      const size_t victim = rng() % (kept.size() - 1);  // never the newest
      Error err = DeleteSnapshot(env.ctx(), **repo, kept[victim]);
      if (err.ok()) {
        out << "deleted " << kept[victim] << std::endl;
        kept.erase(kept.begin() + victim);
      } else if (!RefusedToCommit(err)) {
        std::fprintf(stderr, "writer: deletion failed: %s\n", err.text().c_str());
        return 4;
      }
    }
    shared.backups_ended++;
  }
  return 0;
}

std::map<std::string, TreeDigests> ReadRecords(const std::string& records) {
  std::map<std::string, TreeDigests> out;
  std::ifstream in(records);
  std::string line;
  std::string current;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string first, second;
    words >> first >> second;
    if (first == "snapshot") {
      current = second;
      out[current];
    } else if (first == "deleted") {
      out.erase(second);
    } else if (first == "end") {
      current.clear();
    } else if (!current.empty()) {
      out[current][first] = second;
    }
  }
  return out;
}

// The maintenance process: `rounds` times, once the writer has ended a
// backup since the previous round began, moves the clock 6 to 30 hours on
// and runs a full cycle, counting the packs it deleted. So every backup
// sees the clock jump at most once, as a backup that takes less than a day
// sees at most one start of a daily cycle; the margins promise nothing to a
// backup that runs for days while cycles keep running.
int MaintainInRounds(ProcessEnv& env, int rounds, uint32_t seed) {
  SharedState& shared = env.shared();
  auto repo = env.Open(kMaintenanceHost, "maintenance");
  if (repo.failed()) {
    std::fprintf(stderr, "maintenance: %s\n", repo.error().text().c_str());
    return 2;
  }
  std::mt19937 rng(seed + 2);
  int seen = 0;
  for (int round = 0; round < rounds; ++round) {
    // Bounded only so that a writer that died cannot hang the test.
    const auto give_up = std::chrono::steady_clock::now() + minutes(2);
    while (shared.backups_ended == seen) {
      if (std::chrono::steady_clock::now() > give_up) {
        std::fprintf(stderr, "maintenance: the writer made no progress\n");
        return 3;
      }
      std::this_thread::sleep_for(milliseconds(2));
    }
    seen = shared.backups_ended;
    shared.clock.Advance(hours(6) + minutes(rng() % (24 * 60)));
    const bool busy_before = shared.backing_up;
    const std::set<std::string> before = env.Packs();
    Error err = MaintainFully(env.ctx(), **repo);
    if (err.failed()) {
      std::fprintf(stderr, "maintenance round %d: %s\n", round, err.text().c_str());
      return 4;
    }
    const bool during_backup = busy_before || shared.backing_up || shared.backups_ended != seen;
    const std::set<std::string> after = env.Packs();
    int deleted = 0;
    for (const std::string& id : before) deleted += after.count(id) == 0 ? 1 : 0;
    shared.packs_deleted += deleted;
    if (deleted > 0 && during_backup) shared.deleting_rounds_during_backup++;
  }
  return 0;
}

uint64_t SumOfExtra(const Schedule& s, std::string_view task_type, const char* field) {
  uint64_t sum = 0;
  if (auto it = s.runs.find(task_type); it != s.runs.end()) {
    for (const RunInfo& run : it->second) {
      for (const TaskExtra& e : run.extra) sum += e.data.value(field, uint64_t(0));
    }
  }
  return sum;
}

// One process backs up over and over while another runs full cycles. The
// clock is moved only by the maintenance process, just before each run, so
// all processes read one time and every blob carries the time it was
// written (as on machines whose clocks agree), while a day or so passes
// between runs: contents and packs age past the margins and are deleted
// while backups are running. Afterwards every snapshot completed and not
// deleted reads back exactly as its folder was.
TEST(MaintenanceProcessTest, FullCyclesWhileAnotherProcessBacksUpKeepEveryCompletedSnapshot) {
  ProcessEnv env;
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  const uint32_t seed = std::random_device()();
  SCOPED_TRACE(StrCat("seed ", seed));
  Error err = MakeMaintenanceOwner(env);
  ASSERT_TRUE(err.ok()) << err.text();

  const std::string records = env.path() + "/records";
  constexpr int kRounds = 24;
  const pid_t writer = ForkChild([&] { return BackUpUntilStopped(env, records, seed); });
  ASSERT_GT(writer, 0);
  const pid_t maintainer = ForkChild([&] { return MaintainInRounds(env, kRounds, seed); });
  ChildEnd maintained = maintainer > 0 ? WaitChild(maintainer) : ChildEnd{true, -1, 0};
  env.shared().stop = true;
  const ChildEnd wrote = WaitChild(writer);
  ASSERT_TRUE(maintained.Succeeded()) << "maintenance: " << maintained.Text();
  ASSERT_TRUE(wrote.Succeeded()) << "writer: " << wrote.Text();

  const auto expected = ReadRecords(records);
  ASSERT_FALSE(expected.empty());
  ExpectIntact(env, expected, "check");

  // And maintenance really deleted while the writer worked: contents,
  // dropped entries and packs.
  SharedState& shared = env.shared();
  auto repo = env.Open(kMaintenanceHost, "schedule");
  ASSERT_TRUE(repo.ok()) << repo.error().text();
  auto schedule = GetSchedule(env.ctx(), **repo);
  ASSERT_TRUE(schedule.ok()) << schedule.error().text();
  EXPECT_GT(SumOfExtra(*schedule, task::kSnapshotGC, "deletedContentCount"), 0u);
  EXPECT_FALSE(schedule->runs[std::string(task::kFullDropDeletedContent)].empty());
  EXPECT_GT(shared.packs_deleted.load(), 0);
  EXPECT_GT(shared.deleting_rounds_during_backup.load(), 0);
  std::printf("backups: %d completed, %d refused; %d packs deleted, in %d rounds during a backup\n",
              shared.backups_completed.load(), shared.backups_refused.load(),
              shared.packs_deleted.load(), shared.deleting_rounds_during_backup.load());
}

// --- Maintenance killed part way ----------------------------------------

// Runs full cycles, the clock moved 6 to 30 hours before each, until it is
// killed; returns only when a run fails.
int MaintainUntilKilled(ProcessEnv& env, const std::string& cache, uint32_t seed) {
  auto repo = env.Open(kMaintenanceHost, cache);
  if (repo.failed()) {
    std::fprintf(stderr, "maintenance: %s\n", repo.error().text().c_str());
    return 2;
  }
  std::mt19937 rng(seed);
  for (int run = 0;; ++run) {
    env.shared().clock.Advance(hours(6) + minutes(rng() % (24 * 60)));
    Error err = MaintainFully(env.ctx(), **repo);
    if (err.failed()) {
      std::fprintf(stderr, "maintenance run %d: %s\n", run, err.text().c_str());
      return 3;
    }
  }
}

// Maintenance killed at a random moment of its runs leaves a repository
// whose snapshots and contents all verify, and the next run completes and
// leaves it as intact. The seed chooses the data and the kill times.
TEST(MaintenanceProcessTest, MaintenanceKilledAtRandomLeavesARepositoryThatVerifies) {
  ProcessEnv env;
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  const uint32_t seed = std::random_device()();
  SCOPED_TRACE(StrCat("seed ", seed));
  std::mt19937 rng(seed);
  Error err = MakeMaintenanceOwner(env);
  ASSERT_TRUE(err.ok()) << err.text();

  ChangingTree tree(env.path() + "/source", seed);
  std::map<std::string, TreeDigests> expected;
  std::vector<std::string> kept;
  std::set<std::string> packs_seen;
  constexpr int kKills = 6;
  for (int kill = 0; kill < kKills; ++kill) {
    // New backups, and older snapshots deleted so that maintenance has
    // garbage to collect. Every connection is closed before the fork.
    {
      auto repo = env.Open("laptop", "writer");
      ASSERT_TRUE(repo.ok()) << repo.error().text();
      for (int i = 0; i < 2; ++i) {
        tree.Change();
        auto id = BackUp(env.ctx(), **repo, tree.root(), env.shared().clock);
        ASSERT_TRUE(id.ok()) << id.error().text();
        expected[*id] = tree.digests();
        kept.push_back(*id);
      }
      while (kept.size() > 2) {
        const size_t victim = rng() % (kept.size() - 1);
        ASSERT_TRUE(DeleteSnapshot(env.ctx(), **repo, kept[victim]).ok());
        expected.erase(kept[victim]);
        kept.erase(kept.begin() + victim);
      }
    }
    const std::set<std::string> packs = env.Packs();
    packs_seen.insert(packs.begin(), packs.end());

    const std::string cache = StrCat("killed-", kill);
    const pid_t pid = ForkChild([&] { return MaintainUntilKilled(env, cache, seed + kill); });
    ASSERT_GT(pid, 0);
    const milliseconds delay(20 + rng() % 700);
    std::this_thread::sleep_for(delay);
    const ChildEnd end = KillChild(pid);
    ASSERT_TRUE(end.Killed()) << "maintenance ended on its own: " << end.Text();
    SCOPED_TRACE(StrCat("maintenance killed after ", delay.count(), " ms in round ", kill));
    ExpectIntact(env, expected, StrCat("check-killed-", kill));

    // The next run completes and leaves the repository as intact.
    {
      auto repo = env.Open(kMaintenanceHost, StrCat("next-", kill));
      ASSERT_TRUE(repo.ok()) << repo.error().text();
      env.shared().clock.Advance(hours(25));
      err = MaintainFully(env.ctx(), **repo);
      ASSERT_TRUE(err.ok()) << err.text();
    }
    ExpectIntact(env, expected, StrCat("check-next-", kill));
  }
  const std::set<std::string> left = env.Packs();
  int deleted = 0;
  for (const std::string& id : packs_seen) deleted += left.count(id) == 0 ? 1 : 0;
  EXPECT_GT(deleted, 0) << "maintenance deleted no pack: the kills hit nothing worth testing";
}

}  // namespace
}  // namespace tavro::maintenance
