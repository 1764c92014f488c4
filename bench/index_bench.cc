// Content indexes of 1,000,000 entries: building and serialising (sort and
// write, version 2), bytes per entry, and lookups per second on one core in
// the opened form, for hits and misses, in one index and in a merged view
// of four shards. The goal is at least 2 million lookups per second per core.
// Then the same entries as the committed set of a repository on the local
// file-system store, in 100 index blobs of about 10,000 entries each: the
// time to load it (files already in the page cache) and lookups through it.
// And the resident memory of a memory-mapped 1,000,000-entry index.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "common/gather.h"
#include "common/strings.h"
#include "tavro/blob/filesystem/filesystem_storage.h"
#include "tavro/content/index/builder.h"
#include "tavro/content/index/index.h"
#include "tavro/content/index/mapped_file.h"
#include "tavro/content/index/merged.h"
#include "tavro/content/indexblob/committed.h"
#include "tavro/epoch/manager.h"
#include "tavro/format/initialize.h"
#include "tavro/transforms/manager.h"
#include "testing/temp_dir.h"

namespace {

namespace ci = tavro::content::index;
using tavro::content::ID;
using tavro::content::Info;

constexpr size_t kEntries = 1000000;
constexpr size_t kEntriesPerPack = 1000;  // ~20 MB packs of ~20 KB contents

std::string RandomDigest(std::mt19937_64& rng) {
  std::string d(16, '\0');
  for (size_t i = 0; i < 16; i += 8) {
    uint64_t x = rng();
    for (size_t j = 0; j < 8; ++j) d[i + j] = char(x >> (8 * j));
  }
  return d;
}

// Entries as a backup writes them: mostly file data, some directories and
// manifests, packs named like real pack blobs.
struct Data {
  ci::Builder builder;
  std::vector<ID> present, absent;

  Data() {
    std::mt19937_64 rng(1);
    std::string pack;
    for (size_t i = 0; i < kEntries; ++i) {
      if (i % kEntriesPerPack == 0) {
        pack = "p" + velmora::HexEncode(RandomDigest(rng)) + "-s" +
               velmora::HexEncode(RandomDigest(rng).substr(0, 8));
      }
      const char* prefix = i % 50 == 0 ? "k" : (i % 997 == 0 ? "m" : "");
      Info e;
      e.content_id = *ID::FromHash(prefix, RandomDigest(rng));
      e.pack_blob_id = pack;
      e.timestamp_seconds = 1700000000 + int64_t(i / kEntriesPerPack);
      e.original_length = 20000 + uint32_t(rng() % 10000);
      e.packed_length = e.original_length - 100;
      e.pack_offset = uint32_t((i % kEntriesPerPack) * 20000);
      e.compression_header_id = 0x1100;
      e.format_version = 2;
      builder.Add(e);
      present.push_back(e.content_id);
      absent.push_back(*ID::FromHash("", RandomDigest(rng)));
    }
    std::shuffle(present.begin(), present.end(), rng);
  }
};

const Data& TheData() {
  static const Data d;
  return d;
}

std::shared_ptr<const ci::Index> OpenOne(const ci::Builder& b) {
  velmora::gather::WriteBuffer buf;
  if (b.Build(&buf, ci::kVersion2).failed()) std::abort();
  return *ci::OpenBytes(buf.ToString(), 0);
}

const ci::Index& Single() {
  static const auto idx = OpenOne(TheData().builder);
  return *idx;
}

const ci::Index& FourShards() {
  static const ci::Merged merged = [] {
    auto shards = *TheData().builder.BuildShards(ci::kVersion2, true, kEntries / 4);
    std::vector<std::shared_ptr<const ci::Index>> parts;
    for (const auto& s : shards) parts.push_back(*ci::OpenBytes(s.ToString(), 0));
    return ci::Merged(std::move(parts));
  }();
  return merged;
}

void BM_BuildAndSerialize(benchmark::State& state) {
  const ci::Builder& b = TheData().builder;
  int64_t bytes = 0;
  for (auto _ : state) {
    velmora::gather::WriteBuffer buf;
    if (b.Build(&buf, ci::kVersion2).failed()) return state.SkipWithError("build failed");
    bytes = buf.Length();
  }
  state.counters["entries"] = double(b.size());
  state.counters["bytes_per_entry"] = double(bytes) / double(b.size());
  state.counters["entries_per_second"] =
      benchmark::Counter(double(b.size()), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_BuildAndSerialize)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_Add(benchmark::State& state) {
  const ci::Builder& src = TheData().builder;
  std::vector<const Info*> entries = src.Sorted();
  for (auto _ : state) {
    ci::Builder b;
    for (const Info* e : entries) b.Add(*e);
    benchmark::DoNotOptimize(b.size());
  }
  state.counters["entries_per_second"] =
      benchmark::Counter(double(entries.size()), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_Add)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void Lookups(benchmark::State& state, const ci::Index& idx, const std::vector<ID>& ids,
             bool want_found) {
  ci::InfoRef ref;
  size_t i = 0;
  for (auto _ : state) {
    auto found = idx.Find(ids[i], &ref);
    if (!found.ok() || *found != want_found) return state.SkipWithError("wrong lookup result");
    benchmark::DoNotOptimize(ref.pack_offset);
    if (++i == ids.size()) i = 0;
  }
  state.counters["lookups_per_second"] =
      benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_LookupHit(benchmark::State& state) { Lookups(state, Single(), TheData().present, true); }
void BM_LookupMiss(benchmark::State& state) { Lookups(state, Single(), TheData().absent, false); }
void BM_MergedLookupHit(benchmark::State& state) {
  Lookups(state, FourShards(), TheData().present, true);
}

// GetInfo copies into a caller's Info, reused across calls.
void BM_GetInfoHit(benchmark::State& state) {
  const auto& ids = TheData().present;
  Info info;
  size_t i = 0;
  for (auto _ : state) {
    if (!*Single().GetInfo(ids[i], &info)) return state.SkipWithError("not found");
    if (++i == ids.size()) i = 0;
  }
  state.counters["lookups_per_second"] =
      benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

// The resident memory of a 1,000,000-entry index opened over a mapped file,
// after looking up every entry once: the pages of the mapping this process
// touched (its Rss in /proc/self/smaps) and the whole process's growth
// (the mapping plus what opening allocated), each against the file size.
// Goal: within 10 % of the file size, that is, no copy of the entries.
int64_t SmapsRss(const void* addr) {
  FILE* f = fopen("/proc/self/smaps", "r");
  if (!f) return -1;
  char line[512];
  bool inside = false;
  int64_t rss = -1;
  while (fgets(line, sizeof line, f)) {
    unsigned long from, to;
    // Mapping headers are "<from>-<to> perms ..."; field lines never parse so.
    if (sscanf(line, "%lx-%lx ", &from, &to) == 2) {
      inside = uintptr_t(addr) >= from && uintptr_t(addr) < to;
    } else if (inside && sscanf(line, "Rss: %ld kB", &rss) == 1) {
      rss *= 1024;
      break;
    }
  }
  fclose(f);
  return rss;
}

int64_t ProcessRss() {
  FILE* f = fopen("/proc/self/statm", "r");
  long pages = 0, resident = 0;
  if (!f) return -1;
  if (fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = -1;
  fclose(f);
  return int64_t(resident) * sysconf(_SC_PAGESIZE);
}

void BM_MappedResidentMemory(benchmark::State& state) {
  velmora::testing::TempDir dir;
  const std::string path = dir.path() + "/index.sndx";
  {
    velmora::gather::WriteBuffer buf;
    if (TheData().builder.Build(&buf, ci::kVersion2).failed()) return state.SkipWithError("build");
    FILE* f = fopen(path.c_str(), "wb");
    std::string bytes = buf.ToString();
    if (!f || fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) {
      return state.SkipWithError("write");
    }
    fclose(f);
  }
  const std::vector<ID>& ids = TheData().present;
  for (auto _ : state) {
    int64_t before = ProcessRss();
    auto file = ci::MappedFile::Open(path);
    if (file.failed()) return state.SkipWithError("map");
    auto idx = ci::Open((*file)->data(), *file, 0);
    if (idx.failed()) return state.SkipWithError("open");
    ci::InfoRef ref;
    for (const ID& id : ids) {
      if (!*(*idx)->Find(id, &ref)) return state.SkipWithError("not found");
    }
    const double size = double((*file)->data().size());
    state.counters["file_bytes"] = size;
    state.counters["mapping_rss_vs_file"] = double(SmapsRss((*file)->data().data())) / size;
    state.counters["process_growth_vs_file"] = double(ProcessRss() - before) / size;
  }
}
BENCHMARK(BM_MappedResidentMemory)->Unit(benchmark::kMillisecond)->Iterations(3);

BENCHMARK(BM_LookupHit)->MinTime(2.0);
BENCHMARK(BM_LookupMiss)->MinTime(2.0);
BENCHMARK(BM_GetInfoHit)->MinTime(2.0);
BENCHMARK(BM_MergedLookupHit)->MinTime(2.0);

// A new repository whose epoch 0 holds the entries as 100 index blobs.
struct Repo {
  velmora::testing::TempDir dir;
  tavro::blob::StoragePtr storage;
  std::unique_ptr<tavro::transforms::Manager> transforms;
  size_t blobs = 0;

  static constexpr size_t kEntriesPerBlob = kEntries / 100;

  Repo() {
    const velmora::Context ctx = velmora::Context::Background();
    tavro::blob::filesystem::Options o;
    o.path = dir.path() + "/repo";
    storage = Must(tavro::blob::filesystem::FilesystemStorage::New(ctx, o, true));
    auto f = Must(tavro::format::ResolveNewRepositoryOptions({}));
    if (tavro::format::Initialize(ctx, *storage, f.blob, f.config, {}, "pw").failed()) std::abort();
    transforms = Must(
        tavro::transforms::Manager::NewManager(ctx, storage, "", std::chrono::minutes(15), "pw"));
    auto shards = Must(TheData().builder.BuildShards(ci::kVersion2, true, kEntriesPerBlob));
    for (const auto& shard : shards) {
      char suffix[16];
      snprintf(suffix, sizeof suffix, "s%04zx-c1", blobs++);
      Must(Codec().Write(ctx, shard, "xn0_", suffix));
    }
  }

  tavro::content::indexblob::Codec Codec() const {
    return tavro::content::indexblob::Codec(storage, transforms.get());
  }
  std::unique_ptr<tavro::epoch::IndexBlobManager> Manager() const {
    tavro::epoch::Options o;
    o.params = tavro::format::DefaultEpochParameters();
    o.params.enabled = true;
    return std::make_unique<tavro::epoch::IndexBlobManager>(Codec(), o);
  }

  template <typename T>
  static T Must(velmora::Result<T> r) {
    if (r.failed()) {
      fprintf(stderr, "%s\n", r.error().text().c_str());
      std::abort();
    }
    return std::move(*r);
  }
};

const Repo& TheRepo() {
  static const Repo r;
  return r;
}

// Opening every blob anew: listing, download, decryption and parsing.
void BM_CommittedSetLoad(benchmark::State& state) {
  const Repo& repo = TheRepo();
  auto load = [&] {
    auto m = repo.Manager();
    tavro::content::indexblob::CommittedSet set(m.get(), repo.Codec());
    return set.Load(velmora::Context::Background());
  };
  if (load().failed()) return state.SkipWithError("load failed");  // warms the page cache
  for (auto _ : state) {
    if (load().failed()) return state.SkipWithError("load failed");
  }
  state.counters["blobs"] = double(repo.blobs);
  state.counters["entries"] = double(kEntries);
}
BENCHMARK(BM_CommittedSetLoad)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// A refresh that finds nothing new: listing and merging only.
void BM_CommittedSetReload(benchmark::State& state) {
  const Repo& repo = TheRepo();
  auto m = repo.Manager();
  tavro::content::indexblob::CommittedSet set(m.get(), repo.Codec());
  if (set.Load(velmora::Context::Background()).failed()) return state.SkipWithError("load failed");
  for (auto _ : state) {
    m->Invalidate();
    if (set.Load(velmora::Context::Background()).failed()) {
      return state.SkipWithError("load failed");
    }
  }
}
BENCHMARK(BM_CommittedSetReload)->Unit(benchmark::kMillisecond)->MinTime(2.0);

const ci::Index& CommittedView() {
  static const auto view = [] {
    const Repo& repo = TheRepo();
    static auto m = repo.Manager();
    tavro::content::indexblob::CommittedSet set(m.get(), repo.Codec());
    if (set.Load(velmora::Context::Background()).failed()) std::abort();
    return set.View();
  }();
  return *view;
}

void BM_CommittedLookupHit(benchmark::State& state) {
  Lookups(state, CommittedView(), TheData().present, true);
}
void BM_CommittedLookupMiss(benchmark::State& state) {
  Lookups(state, CommittedView(), TheData().absent, false);
}
BENCHMARK(BM_CommittedLookupHit)->MinTime(2.0);
BENCHMARK(BM_CommittedLookupMiss)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
