// Opening a connected repository with warm caches: a repository on the
// local file-system store holding 100 index blobs, opened again and again
// from its configuration file after a first open filled the caches. Prints
// the median time of an open (goal: under 100 ms) and the storage requests
// one open makes, by kind.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "process_measure.h"
#include "tavro/blob/filesystem/filesystem_storage.h"
#include "tavro/repo/connect.h"
#include "testing/temp_dir.h"

namespace {

using bench::Die;

using namespace tavro;
using bench::Clock;

}  // namespace

int main() {
  // kIndexBlobs write sessions of kContentsPerBlob small contents each build the index, then
  // kOpens timed opens follow; the count is odd, so the middle element is a true median.
  constexpr int kIndexBlobs = 100, kContentsPerBlob = 200, kOpens = 15;
  velmora::Context ctx = velmora::Context::Background();
  blob::filesystem::RegisterFilesystemBackend();
  velmora::testing::TempDir dir;
  blob::filesystem::Options fo;
  fo.path = dir.path() + "/store";
  auto fs = blob::filesystem::FilesystemStorage::New(ctx, fo, true);
  Die(fs.error(), "storage");
  // Creates the repository in the store with the same password that the Connect and every Open
  // below pass.
  Die(repo::Initialize(ctx, **fs, {}, "parola"), "initialize");
  const std::string config = dir.path() + "/repo.config";
  repo::ConnectOptions co;
  co.caching.cache_directory = dir.path() + "/cache";
  co.caching.content_cache_size_bytes = 1 << 30;
  // Writes the configuration file at `config` that each repo::Open below reads, together with the
  // cache settings in co.
  Die(repo::Connect(ctx, config, *fs, "parola", co), "connect");

  std::fprintf(stderr, "writing %d index blobs...\n", kIndexBlobs);
  {
    auto r = repo::Open(ctx, config, "parola");
    Die(r.error(), "open");
    // One write session per index blob; the repository opened here is dropped when r leaves this
    // scope, before the cache-filling open.
    for (int b = 0; b < kIndexBlobs; ++b) {
      Die(repo::WriteSession(ctx, **r, {},
                             [&](const velmora::Context& c, repo::Writer& w) -> velmora::Error {
                               for (int i = 0; i < kContentsPerBlob; ++i) {
                                 // Contents such as "7/42" differ for every blob and index, so no
                                 // write repeats an earlier one.
                                 std::string data = std::to_string(b) + "/" + std::to_string(i);
                                 RETURN_IF_ERROR(
                                     w.Contents()
                                         .WriteContent(c, velmora::gather::Bytes::FromView(data),
                                                       "", 0)
                                         .error());
                               }
                               return velmora::Error();
                             }),
          "write");
    }
  }
  {  // fills the caches
    // An untimed open, so the timed ones below start with the caches already filled.
    auto r = repo::Open(ctx, config, "parola");
    Die(r.error(), "open");
  }
  std::vector<double> ms;
  std::map<std::string, int64_t> requests;
  for (int i = 0; i < kOpens; ++i) {
    auto start = Clock::now();
    auto r = repo::Open(ctx, config, "parola");
    Die(r.error(), "open");
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    // Only the first timed open's metrics are kept, and each method's latency count is taken as
    // the number of storage requests of that kind.
    if (i == 0) {
      for (const auto& [method, l] : (*r)->Metrics()->Latencies()) requests[method] = l.count;
    }
  }
  // Sorted so that ms[size / 2] is the median: with 15 opens that is index 7, the eighth fastest.
  std::sort(ms.begin(), ms.end());
  std::printf("open with warm caches, %d index blobs of %d entries\n", kIndexBlobs,
              kContentsPerBlob);
  std::printf("  median %.1f ms, min %.1f ms, max %.1f ms over %d opens (goal < 100 ms)\n",
              ms[ms.size() / 2], ms.front(), ms.back(), kOpens);
  std::printf("  storage requests of one open:");
  for (const auto& [method, n] : requests) std::printf(" %s %lld", method.c_str(), (long long)n);
  std::printf("\n");
  return 0;
}
