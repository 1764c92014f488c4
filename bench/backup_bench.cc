// A backup job's engine work through the adapter (what the agent's job
// runs) against the engine's backup of one source alone (what `tavro
// snapshot create` runs), on a tree of small files in s3rver behind the
// counting loopback proxy. Prints: the first backup, an unchanged backup
// through the adapter and through the engine alone (goal: the adapter at
// most 10 % slower), the S3 requests of a no-change run, and the resident
// set at its peak and after the job released the block cache (goals:
// under 150 MiB, back under 30 MiB). BACKUP_BENCH_FILES sets the number of
// files (default 100000). The connection's S3 secret lives in the Secret
// Service: run it in a session with a keyring, as scripts/test.sh does.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "adapter/repo.h"
#include "agent/agent.h"
#include "agent/progress.h"
#include "common/strings.h"
#include "process_measure.h"
#include "tavro/backup/backup_source.h"
#include "testing/fault_proxy.h"
#include "testing/s3rver.h"
#include "testing/temp_dir.h"

namespace {

using velmora::Context;
using velmora::Error;

int FileCount() {
  const char* env = std::getenv("BACKUP_BENCH_FILES");
  int n = env ? std::atoi(env) : 0;
  return n > 0 ? n : 100000;
}

// `n` files of 100 to 2,000 bytes in folders of 500.
void MakeTree(const std::string& root, int n) {
  std::string data(2000, 'a');
  for (int i = 0; i < n; ++i) {
    const std::string dir = root + "/d" + std::to_string(i / 500);
    if (i % 500 == 0) std::filesystem::create_directories(dir);
    for (int k = 0; k < 8; ++k) data[(i * 7 + k) % data.size()] = char('a' + (i + k) % 26);
    std::ofstream(dir + "/f" + std::to_string(i), std::ios::binary)
        .write(data.data(), 100 + (i * 37) % 1900);
  }
}

// The engine's backup of one source in a session of its own, as the
// command line makes it (a new snapshot every time).
Error EngineBackup(const Context& ctx, velmora::adapter::Repo& repo, const std::string& folder) {
  tavro::repo::WriteSessionOptions o;
  o.purpose = "bench";
  return tavro::repo::WriteSession(
      ctx, repo.engine(), o, [&](const Context& c, tavro::repo::Writer& w) -> Error {
        ASSIGN_OR_RETURN(auto session, tavro::snapshot::Session::ForWriter(c, w));
        return tavro::backup::BackupSource(c, *session, folder, repo.Source(folder), {}).error();
      });
}

}  // namespace

int main() {
  Context ctx = Context::Background();
  std::string why;
  auto server = velmora::testing::S3rver::Start(VELMORA_SOURCE_DIR, &why);
  if (!server) {
    std::fprintf(stderr, "s3rver: %s\n", why.c_str());
    return 1;
  }
  auto proxy = velmora::testing::FaultProxy::Start(server->port(), &why);
  if (!proxy) {
    std::fprintf(stderr, "proxy: %s\n", why.c_str());
    return 1;
  }
  velmora::testing::TempDir tmp;
  const velmora::adapter::Paths paths{tmp.path() + "/depolar", tmp.path() + "/cache"};
  velmora::adapter::Target t;
  t.service_id = 1;
  t.endpoint = "http://" + proxy->endpoint();
  t.region = "us-east-1";
  t.bucket = server->bucket();
  t.prefix = "bench/";
  t.access_key = velmora::testing::S3rver::kAccessKey;
  t.secret_key = velmora::testing::S3rver::kSecretKey;
  t.hostname = "bench";
  t.username = "bench";
  const std::string password = "bench parolası";
  Error init = velmora::adapter::Init(ctx, paths, password, t);
  if (init.failed()) {
    std::fprintf(stderr, "creating the repository failed (%s); run with a keyring\n",
                 init.text().c_str());
    return 1;
  }
  auto repo = velmora::adapter::Open(ctx, paths, password, t);
  bench::Die(repo.error(), "open");

  const int n = FileCount();
  const std::string folder = tmp.path() + "/agac";
  MakeTree(folder, n);
  const int64_t idle = bench::ResidentBytes();

  std::vector<velmora::store::FolderResult> results;
  auto job = [&] {
    velmora::agent::Progress progress;
    bench::Die((*repo)->Backup(ctx, {folder}, progress, &results), "backup");
    if (!results.empty() && !results[0].error.empty()) {
      bench::Die(Error::New(results[0].error), "backup of the folder");
    }
  };
  auto start = bench::Clock::now();
  double first_peak = bench::PeakGrowthMiB(job);
  const double first = bench::Seconds(start);
  const int64_t peak_first = idle + int64_t(first_peak * (1 << 20));
  velmora::agent::ReleaseEngineMemory();
  const int64_t after_first = bench::ResidentBytes();

  // Unchanged, best of two each, the engine alone first: the adapter (the
  // job's work, with the size estimate the job shows) against the engine.
  double engine_unchanged = 1e9, adapter_unchanged = 1e9;
  int requests = 0, puts = 0;
  for (int round = 0; round < 2; ++round) {
    start = bench::Clock::now();
    bench::Die(EngineBackup(ctx, **repo, folder), "engine backup");
    engine_unchanged = std::min(engine_unchanged, bench::Seconds(start));
    proxy->ResetCount();
    start = bench::Clock::now();
    job();
    adapter_unchanged = std::min(adapter_unchanged, bench::Seconds(start));
    requests = proxy->Count();
    puts = proxy->Count("PUT");
  }
  velmora::agent::ReleaseEngineMemory();

  std::printf("files: %d\n", n);
  std::printf("first backup through the adapter: %.2f s\n", first);
  std::printf("unchanged backup: adapter %.2f s, engine alone %.2f s (%+.1f %%; goal <= +10 %%)\n",
              adapter_unchanged, engine_unchanged,
              100.0 * (adapter_unchanged / engine_unchanged - 1));
  std::printf("S3 requests of a no-change run: %d (%d PUT)\n", requests, puts);
  std::printf(
      "resident: idle %.1f MiB, peak during the first backup %.1f MiB (goal < 150), "
      "after it with the block cache released %.1f MiB (goal < 30)\n",
      idle / 1048576.0, peak_first / 1048576.0, after_first / 1048576.0);
  std::printf("unchanged result: %s\n", results.empty()        ? "none"
                                        : results[0].unchanged ? "unchanged"
                                                               : "new snapshot");
  bench::Die((*repo)->Close(), "close");
  return 0;
}
