// The content manager's write and read paths against the bare transforms.
//
// Writes distinct 4 MiB contents (half text-like, half random) with zstd
// into a repository on the local file-system store from 2 threads, and
// compares the time with a pipeline that only hashes, compresses and
// encrypts the same buffers on 2 threads (goal: at least 85 %). Then writes
// them all again (every one a duplicate) against hashing alone (goal: at
// least 90 %), and reads every content back through empty and then warm
// caches. The peak memory is the largest growth of the resident set while
// writing, against 4 x max pack size per pack prefix plus the index.
//
// VELMORA_BENCH_MIB sets the total size (default 2048).
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/gather.h"
#include "process_measure.h"
#include "tavro/blob/filesystem/filesystem_storage.h"
#include "tavro/compression/decision.h"
#include "tavro/compression/registry.h"
#include "tavro/content/cache/content_cache.h"
#include "tavro/content/iv.h"
#include "tavro/content/manager/write_manager.h"
#include "tavro/format/initialize.h"
#include "tavro/transforms/manager.h"
#include "testing/temp_dir.h"

namespace {

using bench::Die;
using bench::PeakGrowthMiB;

using namespace tavro;
using bench::Clock;
using content::ID;
using velmora::gather::Bytes;

// Each content is 4 MiB, and every size printed by main derives from this.
constexpr size_t kContentSize = 4 << 20;

// Compressible text built from 2000 pseudo-words, each 2 to 10 letters long (2 + r() % 9), made
// once with a fixed seed. Each word is followed by ".\n" with chance 1 in 12, otherwise by a
// space.
std::string TextLike(std::mt19937_64& rng, size_t n) {
  static const std::vector<std::string> words = [] {
    std::vector<std::string> w;
    std::mt19937_64 r(7);
    for (int i = 0; i < 2000; ++i) {
      std::string s;
      size_t len = 2 + r() % 9;
      for (size_t j = 0; j < len; ++j) s += char('a' + r() % 26);
      w.push_back(s);
    }
    return w;
  }();
  std::string s;
  // One pass overshoots n by at most a 10-letter word plus two separator bytes, so 16 spare bytes
  // avoid reallocation.
  s.reserve(n + 16);
  while (s.size() < n) {
    s += words[rng() % words.size()];
    s += (rng() % 12 == 0) ? ".\n" : " ";
  }
  // Trims that overshoot, so the result is exactly n bytes.
  s.resize(n);
  return s;
}

// One 64-bit draw fills 8 bytes. The last copy is cut to what remains, so n = 10 copies 8 bytes
// and then 2.
std::string Random(std::mt19937_64& rng, size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i += 8) {
    uint64_t v = rng();
    std::memcpy(&s[i], &v, std::min<size_t>(8, n - i));
  }
  return s;
}

// Runs fn(i) for every content on 2 threads; returns the seconds taken.
double OnTwoThreads(size_t n, const std::function<void(size_t)>& fn) {
  std::atomic<size_t> next{0};
  auto start = Clock::now();
  auto work = [&] {
    // Each worker stops once a claimed index reaches n.
    for (size_t i = next++; i < n; i = next++) fn(i);
  };
  std::thread other(work);
  // The calling thread is the second worker, and thread start and join fall inside the timing.
  work();
  other.join();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main() {
  const char* mib_text = std::getenv("VELMORA_BENCH_MIB");
  // A value that does not parse gives 0, which the clamp below raises to 2 contents; the default
  // 2048 gives 512 contents.
  const size_t total_mib = mib_text ? std::strtoull(mib_text, nullptr, 10) : 2048;
  // Each content is 4 MiB, hence the division by 4.
  const size_t n = std::max<size_t>(2, total_mib / 4);
  const double total = double(n) * kContentSize / (1 << 20);
  velmora::Context ctx = velmora::Context::Background();

  std::fprintf(stderr, "generating %zu contents of 4 MiB...\n", n);
  std::vector<std::string> contents(n);
  {
    // A fixed seed makes the contents identical on every run.
    std::mt19937_64 rng(42);
    for (size_t i = 0; i < n; ++i) {
      // Even indices get text and odd ones random bytes, so zstd sees both compressible and
      // incompressible data.
      contents[i] = i % 2 ? Random(rng, kContentSize) : TextLike(rng, kContentSize);
    }
  }

  velmora::testing::TempDir dir;
  blob::filesystem::Options fo;
  fo.path = dir.path() + "/repo";
  auto fs = blob::filesystem::FilesystemStorage::New(ctx, fo, true);
  Die(fs.error(), "storage");
  blob::StoragePtr storage = *fs;
  auto f = format::ResolveNewRepositoryOptions({});
  Die(f.error(), "options");
  Die(format::Initialize(ctx, *storage, f->blob, f->config, {}, "pw"), "initialize");
  auto tm = transforms::Manager::NewManager(ctx, storage, "", std::chrono::minutes(15), "pw");
  Die(tm.error(), "transforms");
  auto t = (*tm)->Current(ctx);
  Die(t.error(), "transforms");
  auto zstd = compression::CompressorByName("zstd");
  Die(zstd.error(), "zstd");
  // The bare pipeline and the manager writes use the same compressor header, so both do the same
  // compression work.
  const compression::HeaderID zstd_id = (*zstd)->header_id();
  // Kept for max_pack_size, which sets the memory budget printed at the end.
  auto params = (*tm)->Format().GetMutableParameters(ctx);
  Die(params.error(), "parameters");

  // The bare pipeline: hash, compress, encrypt.
  double bare = OnTwoThreads(n, [&](size_t i) {
    // These per-thread scratch buffers are reused across contents, so allocation mostly drops out
    // after the first content on each thread.
    thread_local std::string compressed;
    thread_local std::string sealed;
    Bytes data = Bytes::FromView(contents[i]);
    auto d = (*t)->HashFunc().Sum(data.Chunks());
    Die(d.error(), "hash");
    compressed.resize(contents[i].size() + compression::kCompressIntoSlack);
    auto c = compression::CompressContent({zstd_id, 2, false}, data, std::span(compressed));
    Die(c.error(), "compress");
    Bytes cb = c->stored;
    // Sized from the compressed length, not the content length.
    sealed.resize((*t)->Encryptor().EncryptedLength(cb.Length()));
    // The IV comes from the digest computed above, so hashing has to precede encryption here.
    Die((*t)->Encryptor().EncryptTo(
            cb.Chunks(), content::ContentIV(*d),
            std::span(reinterpret_cast<uint8_t*>(sealed.data()), sealed.size())),
        "encrypt");
  });
  double hashing =
      OnTwoThreads(n, [&](size_t i) { Die((*t)->HashFunc().Sum(contents[i]).error(), "hash"); });

  // Shared by the writer and the reader managers, so the reader finds the index entries that the
  // writes produced.
  content::indexblob::LegacyManager index_blobs(content::indexblob::Codec(storage, tm->get()));
  content::manager::SharedOptions so;
  so.storage = storage;
  so.transforms = tm->get();
  so.index_blobs = &index_blobs;
  auto shared = content::manager::SharedManager::Open(ctx, std::move(so));
  Die(shared.error(), "open");
  std::vector<ID> ids(n);
  double write = 0, rewrite = 0;
  // Write time covers both the writes and the final flush, and the writer is destroyed inside the
  // measured function.
  double peak_mib = PeakGrowthMiB([&] {
    content::manager::WriteManager w(shared->get(), {});
    write = OnTwoThreads(n, [&](size_t i) {
      auto id = w.WriteContent(ctx, Bytes::FromView(contents[i]), "", zstd_id);
      Die(id.error(), "write");
      // Each slot is written only by the thread that claimed its index.
      ids[i] = *id;
    });
    auto start = Clock::now();
    Die(w.Flush(ctx), "flush");
    write += std::chrono::duration<double>(Clock::now() - start).count();
  });
  {
    // A fresh writer given the same contents again, which is the duplicate path compared with
    // hashing alone.
    content::manager::WriteManager w(shared->get(), {});
    rewrite = OnTwoThreads(n, [&](size_t i) {
      Die(w.WriteContent(ctx, Bytes::FromView(contents[i]), "", zstd_id).error(), "write");
    });
    Die(w.Flush(ctx), "flush");
  }

  // Reads through a content cache that starts empty.
  content::cache::CacheOptions co;
  co.directory = dir.path() + "/cache/contents";
  // Twice the total plus one content: for n = 512 that is 513 × 4,194,304 × 2 = 4,303,355,904
  // bytes.
  co.target_size_bytes = int64_t(n + 1) * kContentSize * 2;
  co.hmac_key = std::string(16, 'k');
  auto cache = content::cache::NewContentCache(ctx, storage, co);
  Die(cache.error(), "cache");
  content::manager::SharedOptions ro;
  ro.storage = storage;
  ro.transforms = tm->get();
  ro.index_blobs = &index_blobs;
  ro.content_cache = std::move(*cache);
  auto reader_shared = content::manager::SharedManager::Open(ctx, std::move(ro));
  Die(reader_shared.error(), "open");
  // A write manager used only for GetContent over the cache-backed shared manager.
  content::manager::WriteManager reader(reader_shared->get(), {});
  auto read_all = [&] {
    return OnTwoThreads(n, [&](size_t i) {
      thread_local velmora::gather::WriteBuffer out;
      Die(reader.GetContent(ctx, ids[i], &out), "read");
      // A length mismatch is treated as a failed read and ends the run.
      if (out.Length() != int64_t(contents[i].size())) Die(velmora::Error::New("short"), "read");
    });
  };
  // The first pass starts with an empty cache; the second reads after that pass has gone through
  // it.
  double cold = read_all();
  double warm = read_all();

  // For example, a 20 MiB max pack size gives an 80 MiB budget.
  const double budget = 4.0 * double(params->max_pack_size) / (1 << 20);
  std::printf("content manager, %zu contents of 4 MiB (%.0f MiB), 2 threads, zstd\n", n, total);
  std::printf("%-44s %10s %10s\n", "", "seconds", "MiB/s");
  auto row = [&](const char* name, double s) {
    std::printf("%-44s %10.2f %10.1f\n", name, s, total / s);
  };
  row("hash + compress + encrypt (no manager)", bare);
  row("write new contents (manager, with flush)", write);
  row("hash only", hashing);
  row("write duplicates (manager)", rewrite);
  row("read, cache empty", cold);
  row("read, cache warm", warm);
  // Time ratio as throughput ratio: bare 10 s and write 11.2 s print 89.3 %.
  std::printf("\nnew writes / bare pipeline: %.1f %% (goal >= 85 %%)\n", 100 * bare / write);
  std::printf("duplicate writes / hashing: %.1f %% (goal >= 90 %%)\n", 100 * hashing / rewrite);
  std::printf(
      "peak resident growth while writing: %.1f MiB (budget %.0f MiB for one prefix + index)\n",
      peak_mib, budget);
  return 0;
}
