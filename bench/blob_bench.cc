// Blob storage throughput against reference tools on the same data, in one
// run:
//   - S3 (s3rver on loopback): parallel PUT and GET of many blobs with a
//     fixed number of workers, tavro's back end against awscli;
//   - the file-system store writing 20 MiB blobs (each flushed to disk)
//     against cp of the same files, with and without a sync afterwards;
//   - listing 100,000 blobs of the file-system store.
// Repetitions are interleaved at random so that load from other processes
// hits both sides alike; a table of medians and ratios ends the output.
//
// Sizes come from the environment (defaults in brackets):
//   TAVRO_BENCH_S3_BLOBS [200], TAVRO_BENCH_S3_BLOB_MIB [16],
//   TAVRO_BENCH_WORKERS [8], TAVRO_BENCH_FS_TOTAL_MIB [2048],
//   TAVRO_BENCH_FS_BLOB_MIB [20], TAVRO_BENCH_LIST_BLOBS [100000],
//   TAVRO_BENCH_AWS [/usr/bin/aws].
// Scratch data lives in /dev/shm (S3 sources and downloads) and the system
// temporary folder (file-system store, which must be a real disk).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tavro/blob/filesystem/filesystem_storage.h"
#include "tavro/blob/s3/s3_storage.h"
#include "tavro/blob/s3/testing/s3rver_options.h"

namespace {

namespace fs = std::filesystem;
using tavro::blob::StoragePtr;
using velmora::Context;
using velmora::gather::Bytes;
using velmora::gather::WriteBuffer;
using Steady = std::chrono::steady_clock;
constexpr int64_t kMiB = 1 << 20;

int64_t EnvInt(const char* name, int64_t fallback) {
  const char* v = std::getenv(name);
  // An unset or empty variable gives the fallback, and a non-numeric one gives 0 from atoll.
  return v != nullptr && *v != '\0' ? std::atoll(v) : fallback;
}

std::string Quote(const std::string& s) { return "'" + s + "'"; }

// std::system returns a wait status; only a normal exit yields the command's exit code, and a
// signal or a shell that couldn't run gives -1.
int Shell(const std::string& cmd) {
  int rc = std::system(cmd.c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

// The same seed always gives the same bytes. They are filled 8 at a time, so a tail of n % 8 bytes
// stays zero; MiB-sized blobs have no tail.
std::string RandomBytes(size_t n, unsigned seed) {
  std::mt19937_64 gen(seed);
  std::string s(n, '\0');
  for (size_t i = 0; i + 8 <= n; i += 8) {
    uint64_t v = gen();
    std::memcpy(&s[i], &v, 8);
  }
  return s;
}

// The random suffix keeps concurrent runs from sharing a scratch folder.
fs::path ScratchDir(const fs::path& parent, const std::string& name) {
  std::random_device rd;
  fs::path p = parent / (name + "-" + std::to_string(rd()));
  fs::create_directories(p);
  return p;
}

// Throughputs (MB/s) or durations (s) of every run, by row name.
std::map<std::string, std::vector<double>>& Results() {
  // Keys are "what|who"; PrintTable splits them at the bar into a group and a tool.
  static std::map<std::string, std::vector<double>> r;
  return r;
}

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  // An even count averages the two middle values: {1, 2, 3, 4} gives 2.5.
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Times `run` once as the benchmark's single iteration; records MB/s of
// `bytes` under `row` (or seconds when bytes is 0).
template <typename Fn>
void TimeOnce(benchmark::State& state, const std::string& row, int64_t bytes, Fn run) {
  // ONE_RUN gives one iteration. An error skips the benchmark and records nothing; otherwise the
  // time goes in as manual time. For example, 200 x 16 MiB = 3,355,443,200 bytes in 10 s records
  // 335.5 MB/s.
  for (auto _ : state) {
    auto start = Steady::now();
    std::string err = run();
    double secs = std::chrono::duration<double>(Steady::now() - start).count();
    if (!err.empty()) {
      state.SkipWithError(err.c_str());
      return;
    }
    state.SetIterationTime(secs);
    Results()[row].push_back(bytes > 0 ? static_cast<double>(bytes) / 1e6 / secs : secs);
  }
  if (bytes > 0) state.SetBytesProcessed(bytes);
}

// Runs `job(i)` for i in [0, n) on `workers` threads; the first error wins.
template <typename Fn>
std::string Parallel(int64_t n, int workers, Fn job) {
  // next++ is an atomic fetch-and-add, so each index goes to exactly one thread. Workers go on
  // after an error; the mutex keeps only the first error text.
  std::atomic<int64_t> next{0};
  std::mutex mu;
  std::string first;
  std::vector<std::thread> threads;
  for (int w = 0; w < workers; ++w) {
    threads.emplace_back([&] {
      for (int64_t i = next++; i < n; i = next++) {
        std::string err = job(i);
        if (!err.empty()) {
          std::lock_guard<std::mutex> lock(mu);
          if (first.empty()) first = err;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  return first;
}

// ---------------------------------------------------------------- S3 ----

struct S3Env {
  int64_t blobs = EnvInt("TAVRO_BENCH_S3_BLOBS", 200);
  int64_t blob_bytes = EnvInt("TAVRO_BENCH_S3_BLOB_MIB", 16) * kMiB;
  int workers = static_cast<int>(EnvInt("TAVRO_BENCH_WORKERS", 8));
  std::string aws =
      std::getenv("TAVRO_BENCH_AWS") ? std::getenv("TAVRO_BENCH_AWS") : "/usr/bin/aws";
  std::unique_ptr<tavro::blob::s3::testing::S3rver> server;
  StoragePtr store;
  // Blob i always uses contents[i % workers], so every run sends the same bytes for the same name.
  std::vector<std::string> contents;  // one per worker, reused round-robin
  fs::path scratch, sources, aws_env;
  std::string error;

  // Any failure leaves server null or error set and ends construction early; S3Skip checks both
  // before any S3 benchmark runs.
  S3Env() {
    server = tavro::blob::s3::testing::S3rver::Start(VELMORA_SOURCE_DIR, &error);
    if (!server) return;
    auto s = tavro::blob::s3::New(Context::Background(),
                                  tavro::blob::s3::testing::S3rverOptions(*server, "t/"), false);
    if (s.failed()) {
      error = s.error().text();
      return;
    }
    store = *s;
    scratch = ScratchDir("/dev/shm", "tavro-s3-bench");
    sources = scratch / "src";
    fs::create_directories(sources);
    for (int w = 0; w < workers; ++w) {
      contents.push_back(RandomBytes(static_cast<size_t>(blob_bytes), 100 + w));
      std::ofstream(scratch / ("content-" + std::to_string(w)), std::ios::binary)
          << contents.back();
    }
    // awscli uploads files: the same bytes, linked rather than copied.
    for (int64_t i = 0; i < blobs; ++i) {
      // Hard links give awscli one file per blob name, with the same bytes, without copying the
      // data in /dev/shm again.
      fs::create_hard_link(scratch / ("content-" + std::to_string(i % workers)), sources / Name(i));
    }
    // The multipart threshold and chunk size are far above any blob size here, so awscli sends
    // each file in one PUT, and its concurrency equals the worker count.
    std::ofstream(scratch / "aws-config")
        << "[default]\nregion = us-east-1\ns3 =\n  max_concurrent_requests = " << workers
        << "\n  multipart_threshold = 4GB\n  multipart_chunksize = 4GB\n";
    aws_env = scratch / "aws-env";
    std::ofstream(aws_env) << "export AWS_CONFIG_FILE=" << Quote((scratch / "aws-config").string())
                           << " AWS_SHARED_CREDENTIALS_FILE=/dev/null AWS_ACCESS_KEY_ID=S3RVER"
                           << " AWS_SECRET_ACCESS_KEY=S3RVER AWS_DEFAULT_REGION=us-east-1"
                           << " AWS_EC2_METADATA_DISABLED=true AWS_PAGER=\n";
    // The GET runs read what the PUT runs wrote; make sure it is there
    // whichever runs first.
    error = PutAll();
  }
  ~S3Env() {
    std::error_code ec;
    if (!scratch.empty()) fs::remove_all(scratch, ec);
  }

  static std::string Name(int64_t i) {
    char name[32];
    // "p" followed by the index padded to 8 digits, as 7 gives "p00000007", so the names sort in
    // index order.
    std::snprintf(name, sizeof name, "p%08lld", static_cast<long long>(i));
    return name;
  }
  int64_t TotalBytes() const { return blobs * blob_bytes; }

  std::string PutAll() {
    return Parallel(blobs, workers, [&](int64_t i) -> std::string {
      velmora::Error err = store->PutBlob(Context::Background(), Name(i),
                                          Bytes::FromView(contents[i % workers]), {});
      return err.ok() ? "" : err.text();
    });
  }
  std::string GetAll() {
    // Every worker adds to one atomic total, and a count that differs from blobs * blob_bytes is
    // reported even when every GET succeeded.
    std::atomic<int64_t> received{0};
    std::string err = Parallel(blobs, workers, [&](int64_t i) -> std::string {
      WriteBuffer out;
      velmora::Error e = store->GetBlob(Context::Background(), Name(i), 0, -1, &out);
      received += out.Length();
      return e.ok() ? "" : e.text();
    });
    if (err.empty() && received != TotalBytes()) err = "received a wrong number of bytes";
    return err;
  }
  std::string Aws(const std::string& args) {
    // Sources the variables file, then runs awscli against the s3rver endpoint. Normal output is
    // thrown away, and a nonzero exit becomes an error that holds the full command.
    std::string cmd = ". " + Quote(aws_env.string()) + " && " + Quote(aws) +
                      " --endpoint-url http://" + server->endpoint() + " s3 " + args +
                      " --only-show-errors >/dev/null";
    return Shell(cmd) == 0 ? "" : "awscli failed: " + cmd;
  }
};

// Made on first use; main() destroys it, which stops the server.
std::unique_ptr<S3Env>& S3Holder() {
  static std::unique_ptr<S3Env> env;
  return env;
}
S3Env& S3() {
  // Built on first use, so s3rver starts only when an S3 benchmark actually runs.
  if (!S3Holder()) S3Holder() = std::make_unique<S3Env>();
  return *S3Holder();
}

// Returns "skip" after marking the benchmark skipped, or "" to go on; the awscli check only tests
// that the configured path exists.
std::string S3Skip(benchmark::State& state, bool needs_aws = false) {
  S3Env& env = S3();
  if (!env.server || !env.error.empty()) {
    state.SkipWithError(("s3rver: " + env.error).c_str());
    return "skip";
  }
  if (needs_aws && !fs::exists(env.aws)) {
    state.SkipWithError((env.aws + " is not installed (Debian package awscli)").c_str());
    return "skip";
  }
  return "";
}

std::string S3Row(const char* what) {
  S3Env& env = S3();
  return std::string(what) + " " + std::to_string(env.blobs) + " x " +
         std::to_string(env.blob_bytes / kMiB) + " MiB, " + std::to_string(env.workers) +
         " workers";
}

void BM_S3Put_tavro(benchmark::State& state) {
  if (!S3Skip(state).empty()) return;
  TimeOnce(state, S3Row("S3 PUT") + "|tavro", S3().TotalBytes(), [] { return S3().PutAll(); });
}
void BM_S3Put_awscli(benchmark::State& state) {
  if (!S3Skip(state, true).empty()) return;
  S3Env& env = S3();
  TimeOnce(state, S3Row("S3 PUT") + "|awscli", env.TotalBytes(), [&] {
    // awscli uploads under aws/, so tavro's blobs under t/, which the GET runs read, stay in
    // place.
    return env.Aws("cp --recursive " + Quote(env.sources.string()) + " s3://" +
                   env.server->bucket() + "/aws/");
  });
}
void BM_S3Get_tavro(benchmark::State& state) {
  if (!S3Skip(state).empty()) return;
  TimeOnce(state, S3Row("S3 GET") + "|tavro", S3().TotalBytes(), [] { return S3().GetAll(); });
}
void BM_S3Get_awscli(benchmark::State& state) {
  if (!S3Skip(state, true).empty()) return;
  S3Env& env = S3();
  // The download folder is cleared before and after, so each run writes new files and none are
  // left in /dev/shm.
  fs::path dst = env.scratch / "dst";
  std::error_code ec;
  fs::remove_all(dst, ec);
  TimeOnce(state, S3Row("S3 GET") + "|awscli", env.TotalBytes(), [&] {
    return env.Aws("cp --recursive s3://" + env.server->bucket() + "/t/ " + Quote(dst.string()));
  });
  fs::remove_all(dst, ec);
}

// ------------------------------------------------------- file system ----

struct FsEnv {
  int64_t blob_bytes = EnvInt("TAVRO_BENCH_FS_BLOB_MIB", 20) * kMiB;
  // Ceiling division: 2048 MiB in 20 MiB blobs gives (2048 + 19) / 20 = 103 blobs, 2060 MiB in
  // all.
  int64_t blobs = (EnvInt("TAVRO_BENCH_FS_TOTAL_MIB", 2048) * kMiB + blob_bytes - 1) / blob_bytes;
  std::vector<std::string> contents;
  // Member initializers run in declaration order, so scratch exists before sources is built from
  // it.
  fs::path scratch = ScratchDir(fs::temp_directory_path(), "tavro-fs-bench");
  fs::path sources = scratch / "src";

  FsEnv() {
    fs::create_directories(sources);
    for (int i = 0; i < 8; ++i) contents.push_back(RandomBytes(blob_bytes, 200 + i));
    for (int64_t i = 0; i < blobs; ++i) {
      std::ofstream(sources / Name(i), std::ios::binary) << contents[i % 8];
    }
    // Flushes the source files to disk before any timed run, so their write-back doesn't overlap a
    // measurement.
    Shell("sync -f " + Quote(scratch.string()));
  }
  ~FsEnv() {
    std::error_code ec;
    fs::remove_all(scratch, ec);
  }
  static std::string Name(int64_t i) {
    char name[48];
    // The multiplication spreads consecutive indices over distant hex names, so a sharded store
    // puts them in many folders; each name is "p" plus 32 zero-padded hex digits, and i = 0 gives
    // "p" plus 32 zeros.
    std::snprintf(name, sizeof name, "p%032llx", static_cast<unsigned long long>(i) * 2654435761u);
    return name;
  }
  int64_t TotalBytes() const { return blobs * blob_bytes; }
  // An empty destination, with earlier writes already on disk so that
  // they do not slow this run.
  fs::path FreshDestination() {
    // Removing the last run's files and syncing first keeps their deletion from adding disk work
    // to the timed run.
    fs::path dst = scratch / "dst";
    std::error_code ec;
    fs::remove_all(dst, ec);
    Shell("sync -f " + Quote(scratch.string()));
    return dst;
  }
  std::string Row() const {
    return "FS write " + std::to_string(blobs) + " x " + std::to_string(blob_bytes / kMiB) + " MiB";
  }
};

std::unique_ptr<FsEnv>& FsHolder() {
  static std::unique_ptr<FsEnv> env;
  return env;
}
FsEnv& Fs() {
  if (!FsHolder()) FsHolder() = std::make_unique<FsEnv>();
  return *FsHolder();
}

void BM_FsWrite_tavro(benchmark::State& state) {
  FsEnv& env = Fs();
  fs::path dst = env.FreshDestination();
  TimeOnce(state, env.Row() + "|tavro", env.TotalBytes(), [&]() -> std::string {
    tavro::blob::filesystem::Options o;
    o.path = dst.string();
    auto st = tavro::blob::filesystem::FilesystemStorage::New(Context::Background(), o, true);
    if (st.failed()) return st.error().text();
    for (int64_t i = 0; i < env.blobs; ++i) {
      velmora::Error err = (*st)->PutBlob(Context::Background(), FsEnv::Name(i),
                                          Bytes::FromView(env.contents[i % 8]), {});
      if (err.failed()) return err.text();
    }
    return "";
  });
}
// The engine writes packs from several workers; their flushes overlap.
void BM_FsWrite_tavro_4_writers(benchmark::State& state) {
  FsEnv& env = Fs();
  fs::path dst = env.FreshDestination();
  TimeOnce(state, env.Row() + "|tavro x4", env.TotalBytes(), [&]() -> std::string {
    tavro::blob::filesystem::Options o;
    o.path = dst.string();
    auto st = tavro::blob::filesystem::FilesystemStorage::New(Context::Background(), o, true);
    if (st.failed()) return st.error().text();
    // Four threads put blobs into one shared store instance.
    return Parallel(env.blobs, 4, [&](int64_t i) -> std::string {
      velmora::Error err = (*st)->PutBlob(Context::Background(), FsEnv::Name(i),
                                          Bytes::FromView(env.contents[i % 8]), {});
      return err.ok() ? "" : err.text();
    });
  });
}
void BM_FsWrite_cp(benchmark::State& state) {
  FsEnv& env = Fs();
  fs::path dst = env.FreshDestination();
  fs::create_directories(dst);
  TimeOnce(state, env.Row() + "|cp", env.TotalBytes(), [&]() -> std::string {
    return Shell("cp " + Quote(env.sources.string()) + "/* " + Quote(dst.string())) == 0
               ? ""
               : "cp failed";
  });
}
void BM_FsWrite_cp_sync(benchmark::State& state) {
  FsEnv& env = Fs();
  fs::path dst = env.FreshDestination();
  fs::create_directories(dst);
  TimeOnce(state, env.Row() + "|cp+sync", env.TotalBytes(), [&]() -> std::string {
    std::string d = Quote(dst.string());
    return Shell("cp " + Quote(env.sources.string()) + "/* " + d + " && sync " + d + "/*") == 0
               ? ""
               : "cp or sync failed";
  });
}

// ---------------------------------------------------------- listing ----

// A store of many empty blobs with pack-like names, laid out by the store's
// own sharding rule but written directly (flushing each would take minutes).
struct ListEnv {
  int64_t blobs = EnvInt("TAVRO_BENCH_LIST_BLOBS", 100000);
  fs::path root;
  std::shared_ptr<tavro::blob::filesystem::FilesystemStorage> store;
  std::string error;

  // Only blob 0 goes through PutBlob, which sets the store up. The rest are empty files placed
  // where ShardParameters puts each name under the same shards, so the listing walks the same tree
  // that PutBlob would build.
  explicit ListEnv(std::vector<int> shards) {
    root = ScratchDir(fs::temp_directory_path(), "tavro-list-bench");
    tavro::blob::filesystem::Options o;
    o.path = root.string();
    o.shards = shards;
    auto st = tavro::blob::filesystem::FilesystemStorage::New(Context::Background(), o, true);
    if (st.failed()) {
      error = st.error().text();
      return;
    }
    store = *st;
    velmora::Error err = store->PutBlob(Context::Background(), FsEnv::Name(0), Bytes(), {});
    if (err.failed()) {
      error = err.text();
      return;
    }
    tavro::blob::filesystem::ShardParameters p;
    p.default_shards = shards;
    for (int64_t i = 1; i < blobs; ++i) {
      auto rel = p.RelativePath(FsEnv::Name(i));
      if (rel.failed()) {
        error = rel.error().text();
        return;
      }
      fs::path file = root / *rel;
      fs::create_directories(file.parent_path());
      std::ofstream(file, std::ios::binary);
    }
  }
  ~ListEnv() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

// Passing 0 bytes makes TimeOnce record seconds per full listing.
void ListBench(benchmark::State& state, ListEnv& env, const std::string& shards) {
  if (!env.error.empty()) {
    state.SkipWithError(env.error.c_str());
    return;
  }
  TimeOnce(state, "FS list " + std::to_string(env.blobs) + " blobs, shards " + shards + "|tavro", 0,
           [&]() -> std::string {
             int64_t seen = 0;
             velmora::Error err =
                 env.store->ListBlobs(Context::Background(), "", [&](const tavro::blob::Metadata&) {
                   ++seen;
                   return velmora::Error();
                 });
             // A count different from env.blobs is an error, so a partial listing is never timed
             // as a success.
             if (err.failed()) return err.text();
             return seen == env.blobs ? "" : "listed a wrong number of blobs";
           });
}

// Raw pointers made on first use and deleted at the end of main, after the table.
ListEnv*& RepoList() {
  static ListEnv* env = nullptr;
  return env;
}
ListEnv*& CacheList() {
  static ListEnv* env = nullptr;
  return env;
}
void BM_FsList_repository_shards(benchmark::State& state) {
  if (RepoList() == nullptr) RepoList() = new ListEnv({3, 3});
  ListBench(state, *RepoList(), "[3,3]");
}
void BM_FsList_cache_shards(benchmark::State& state) {
  if (CacheList() == nullptr) CacheList() = new ListEnv({2});
  ListBench(state, *CacheList(), "[2]");
}

// One iteration each, timed by the SetIterationTime calls and shown in milliseconds.
#define ONE_RUN(fn) BENCHMARK(fn)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond)
ONE_RUN(BM_S3Put_tavro);
ONE_RUN(BM_S3Put_awscli);
ONE_RUN(BM_S3Get_tavro);
ONE_RUN(BM_S3Get_awscli);
ONE_RUN(BM_FsWrite_tavro);
ONE_RUN(BM_FsWrite_tavro_4_writers);
ONE_RUN(BM_FsWrite_cp);
ONE_RUN(BM_FsWrite_cp_sync);
ONE_RUN(BM_FsList_repository_shards);
ONE_RUN(BM_FsList_cache_shards);

void PrintTable() {
  // Rows are "what|who"; tavro's own rows come first in each group, and
  // each reference tool's row gives tavro's median over the tool's.
  std::map<std::string, std::vector<std::string>> groups;
  for (const auto& [key, runs] : Results()) {
    // Every key holds a '|', since each row is built as name + "|" + tool.
    size_t bar = key.find('|');
    groups[key.substr(0, bar)].push_back(key.substr(bar + 1));
  }
  std::printf("\n%-40s %-9s %13s %12s  %s\n", "measure", "tool", "median", "tavro / tool",
              "every run");
  for (auto& [what, tools] : groups) {
    bool is_list = what.starts_with("FS list");
    // stable_sort moves the rows whose tool starts with "tavro" first and keeps the map's
    // alphabetic order otherwise: "tavro", "tavro x4", then "awscli" or "cp", "cp+sync".
    std::stable_sort(tools.begin(), tools.end(), [](const std::string& a, const std::string& b) {
      return a.starts_with("tavro") && !b.starts_with("tavro");
    });
    // The ratio is tavro's median over the tool's; for throughput rows, above 1 means tavro moved
    // more MB/s.
    double tavro = Median(Results()[what + "|tavro"]);
    for (const auto& who : tools) {
      const std::vector<double>& runs = Results()[what + "|" + who];
      double v = Median(runs);
      char ratio[32] = "";
      if (!who.starts_with("tavro") && v > 0) std::snprintf(ratio, sizeof ratio, "%.2f", tavro / v);
      std::string each;
      for (double r : runs) {
        char buf[32];
        // Listing durations are shown in milliseconds, and throughputs in whole MB/s.
        std::snprintf(buf, sizeof buf, "%s%.0f", each.empty() ? "" : " ", is_list ? r * 1000 : r);
        each += buf;
      }
      std::printf("%-40s %-9s %8.1f %s %12s  %s\n", what.c_str(), who.c_str(),
                  is_list ? v * 1000 : v, is_list ? "ms  " : "MB/s", ratio, each.c_str());
    }
  }
  std::printf("(MB = 10^6 bytes; a listing time is one full listing)\n");
}

}  // namespace

int main(int argc, char** argv) {
  // Three interleaved repetitions unless asked otherwise.
  std::vector<char*> args(argv, argv + argc);
  // Any repetitions flag from the user suppresses all three defaults, interleaving and aggregates
  // included.
  bool reps = false;
  for (int i = 1; i < argc; ++i)
    reps |= std::string(argv[i]).starts_with("--benchmark_repetitions");
  std::string rep_flag = "--benchmark_repetitions=3";
  std::string interleave = "--benchmark_enable_random_interleaving=true";
  std::string aggregates = "--benchmark_report_aggregates_only=true";
  if (!reps) {
    // args holds pointers into these strings, which live until main returns.
    args.push_back(rep_flag.data());
    args.push_back(interleave.data());
    args.push_back(aggregates.data());
  }
  int n = static_cast<int>(args.size());
  // Initialize removes the flags it knows and lowers n; anything left is reported as unrecognized.
  benchmark::Initialize(&n, args.data());
  if (benchmark::ReportUnrecognizedArguments(n, args.data())) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Printed after every run, so Results holds each repetition.
  PrintTable();
  // Stop the server and remove scratch data (only what was started).
  delete RepoList();
  // Deleting a null pointer does nothing, and reset destroys only the environments that were made,
  // whose destructors remove their scratch folders.
  delete CacheList();
  FsHolder().reset();
  S3Holder().reset();
  return 0;
}
