// The object layer's cost over the content manager: the same mixed data
// (half text-like, half random) written as one object through a splitter
// and object writer, against the content manager alone taking 4 MiB
// contents, both with zstd into a repository on the local file-system store.
// Then the object read back while the growth of the resident set is watched:
// a reader holds one chunk at a time.
//
// VELMORA_BENCH_MIB sets the size (default 1024); VELMORA_BENCH_ONLY=objects
// or =contents runs one side alone, for a profiler.
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <thread>

#include "process_measure.h"
#include "tavro/blob/filesystem/filesystem_storage.h"
#include "tavro/compression/registry.h"
#include "tavro/object/content_store.h"
#include "tavro/object/manager.h"
#include "tavro/repo/repository.h"
#include "testing/temp_dir.h"

namespace {

using bench::CpuSeconds;
using bench::Die;
using bench::PeakGrowthMiB;
using bench::Seconds;

using namespace tavro;
using bench::Clock;

// 4 MiB blocks, alternately words and random bytes.
std::string Block(size_t i) {
  // Seeded with the block index, so every block is reproducible. Odd blocks are random 64-bit
  // words; since 4 MiB is a multiple of 8, each memcpy stays in bounds.
  std::mt19937_64 rng(i);
  std::string s(4 << 20, '\0');
  if (i % 2) {
    for (size_t k = 0; k < s.size(); k += 8) {
      uint64_t v = rng();
      std::memcpy(&s[k], &v, 8);
    }
  } else {
    // The literal holds 18 characters (16 letters, a space and a newline). % 18 never reaches the
    // terminating NUL, which keeps these blocks compressible.
    for (size_t k = 0; k < s.size(); ++k) s[k] = "abcdefgh ijklmnop\n"[rng() % 18];
  }
  return s;
}

}  // namespace

int main() {
  const char* mib_text = std::getenv("VELMORA_BENCH_MIB");
  // Integer division by 4 drops any remainder, with a floor of two blocks so both kinds appear.
  // For example, VELMORA_BENCH_MIB=10 gives 2 blocks (8 MiB reported); an unparsable value gives
  // 0, which also becomes 2 blocks.
  const size_t blocks =
      std::max<size_t>(2, (mib_text ? std::strtoull(mib_text, nullptr, 10) : 1024) / 4);
  const double mib = blocks * 4.0;
  velmora::Context ctx = velmora::Context::Background();
  std::vector<std::string> data(blocks);
  // All data is generated and held in memory before any timing starts: 1 GiB at the default size.
  for (size_t i = 0; i < blocks; ++i) data[i] = Block(i);

  // Each call creates and initialises a repository in its own temporary directory, so each side
  // starts from an empty store. Timing starts only after this setup.
  auto run = [&](bool through_objects, double* seconds, double* cpu_seconds,
                 double* read_growth_mib) {
    velmora::testing::TempDir dir;
    blob::filesystem::Options fo;
    fo.path = dir.path() + "/store";
    auto fs = blob::filesystem::FilesystemStorage::New(ctx, fo, true);
    Die(fs.error(), "storage");
    Die(repo::Initialize(ctx, **fs, {}, "parola"), "initialize");
    auto r = repo::OpenStorage(ctx, *fs, {}, {}, "", "parola", {});
    Die(r.error(), "open");
    auto w = (*r)->NewWriter(ctx, {});
    Die(w.error(), "writer");
    auto params = (*r)->FormatManager().GetMutableParameters(ctx);
    object::WriteManagerStore store(&(*w)->Contents(), params->index_version);
    auto objects = object::ObjectManager::Create(&store, "");
    Die(objects.error(), "objects");
    auto zstd = compression::CompressorByName("zstd");
    auto start = Clock::now();
    const double cpu_start = CpuSeconds();
    object::ID id;
    if (through_objects) {
      object::WriterOptions wo;
      wo.compressor = "zstd";
      wo.async_writes = 1;
      object::Writer writer = (*objects)->NewWriter(wo);
      for (const std::string& b : data) Die(writer.Write(ctx, b), "write");
      auto fin = writer.Finish(ctx);
      Die(fin.error(), "finish");
      id = *fin;
    } else {
      for (const std::string& b : data) {
        Die((*w)->Contents()
                .WriteContent(ctx, velmora::gather::Bytes::FromView(b), "", (*zstd)->header_id())
                .error(),
            "write");
      }
    }
    // The flush is inside the timed span, so both sides pay for writing out what is still pending.
    Die((*w)->Flush(ctx), "flush");
    *seconds = Seconds(start);
    *cpu_seconds = CpuSeconds() - cpu_start;
    // Only the object side is read back. The contents side never writes read_growth_mib, which is
    // why main passes it a variable named unused.
    if (!through_objects) return;
    *read_growth_mib = PeakGrowthMiB([&] {
      auto reader = (*objects)->Open(ctx, id);
      Die(reader.error(), "open object");
      std::string piece(1 << 20, '\0');
      for (;;) {
        auto n = (*reader)->Read(piece.data(), piece.size());
        Die(n.error(), "read");
        if (*n == 0) break;
      }
    });
  };
  double contents_s = 0, objects_s = 0, contents_cpu = 0, objects_cpu = 0, growth = 0, unused = 0;
  const char* only = std::getenv("VELMORA_BENCH_ONLY");
  const std::string side = only ? only : "";
  // "objects" skips the contents side and "contents" skips the object side; any other value runs
  // both, contents first.
  if (side != "objects") run(false, &contents_s, &contents_cpu, &unused);
  if (side != "contents") run(true, &objects_s, &objects_cpu, &growth);
  std::printf("object layer over the content manager, %.0f MiB, zstd, file-system store\n", mib);
  std::printf("                                            wall s   MiB/s   CPU s\n");
  // A side that did not run keeps 0 seconds, so its line is left out.
  if (contents_s > 0) {
    std::printf("  content manager alone (4 MiB contents)  %7.2f %7.1f %7.2f\n", contents_s,
                mib / contents_s, contents_cpu);
  }
  if (objects_s > 0) {
    std::printf("  one object (splitter + object writer)   %7.2f %7.1f %7.2f\n", objects_s,
                mib / objects_s, objects_cpu);
    std::printf(
        "  resident growth while reading the object back: %.1f MiB (chunks are at most 8 MiB)\n",
        growth);
  }
  if (contents_s > 0 && objects_s > 0) {
    // Overhead relative to the contents side: for example, 10 s alone and 10.8 s as one object
    // gives 8.0 %.
    std::printf(
        "  object layer adds %.1f %% of wall time, %.1f %% of CPU time (goal: under 10 %%)\n",
        100 * (objects_s - contents_s) / contents_s,
        100 * (objects_cpu - contents_cpu) / contents_cpu);
  }
  return 0;
}
