// Directory listings and snapshot lookups on a real repository on the
// local file-system store, on one core:
// - a listing of 100,000 entries encoded and decoded (the JSON codec
//   alone) and written and read as an object (codec, chunking,
//   compression, hashing, encryption), in entries per second of wall time
//   and per second of CPU time of the whole process (per core, so a busy
//   machine does not skew it), best of 3, with the bytes per entry of the
//   JSON text (goal: 500,000 entries per CPU second both ways);
// - the latest snapshot of one source among 10,000 snapshot manifests,
//   found by a fresh client (loading every manifest content) and again.
#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include "process_measure.h"
#include "tavro/blob/filesystem/filesystem_storage.h"
#include "tavro/repo/repository.h"
#include "tavro/snapshot/snapshotfs/listing.h"
#include "tavro/snapshot/snapshots.h"
#include "testing/temp_dir.h"

namespace {

using bench::CpuSeconds;
using bench::Die;
using bench::Seconds;

using namespace tavro;
using bench::Clock;
constexpr int64_t kSecond = 1'000'000'000;

// Runs `fn` 3 times; prints the best wall and CPU rates.
void Rate(const char* what, int n, const std::function<void()>& fn) {
  double wall = 1e30, cpu = 1e30;
  for (int round = 0; round < 3; ++round) {
    const auto t = Clock::now();
    const double c = CpuSeconds();
    fn();
    wall = std::min(wall, Seconds(t));
    cpu = std::min(cpu, CpuSeconds() - c);
  }
  std::printf("%-34s %9.0f entries/s wall %9.0f entries/CPU s  (%.1f ms)\n", what, n / wall,
              n / cpu, wall * 1000);
}

snapshot::DirManifest BigListing(int n, const object::ID& obj) {
  snapshot::snapshotfs::DirManifestBuilder b;
  for (int i = 0; i < n; ++i) {
    snapshot::DirEntry e;
    e.name = "IMG_" + std::to_string(20240000 + i) + ".jpg";
    e.type = i % 50 == 0 ? "d" : "f";
    e.mode = 0644;
    e.size = 1000 + i * 37;
    e.mtime = 1700000000 * kSecond + int64_t{i} * 123456789;
    e.uid = 1000;
    e.gid = 1000;
    e.object_id = obj;
    if (e.IsDirectory()) e.summary = snapshot::DirectorySummary{e.size, 3, 0, 1, e.mtime};
    b.AddEntry(std::move(e));
  }
  return b.Build(1700000000 * kSecond, "");
}

}  // namespace

int main() {
  constexpr int kEntries = 100000, kManifests = 10000, kSources = 10;
  const velmora::Context ctx = velmora::Context::Background();
  velmora::testing::TempDir dir;
  blob::filesystem::Options fo;
  fo.path = dir.path() + "/store";
  auto fs = blob::filesystem::FilesystemStorage::New(ctx, fo, true);
  Die(fs.error(), "storage");
  Die(repo::Initialize(ctx, **fs, {}, "parola"), "initialize");
  auto open = [&](const char* host) {
    repo::ClientOptions client;
    client.host_name = host;
    client.user_name = "bench";
    auto r = repo::OpenStorage(ctx, *fs, client, {}, "", "parola", {});
    Die(r.error(), "open");
    return std::move(*r);
  };

  auto repo = open("a");
  auto writer = repo->NewWriter(ctx, {});
  Die(writer.error(), "writer");
  auto session = snapshot::Session::ForWriter(ctx, **writer);
  Die(session.error(), "session");
  auto& objects = (*session)->objects();

  const object::ID obj = *object::ID::Parse("00112233445566778899aabbccddeeff");
  const snapshot::DirManifest listing = BigListing(kEntries, obj);

  std::string json;
  Rate("encode (JSON codec)", kEntries, [&] { json = snapshot::EncodeDirManifest(listing); });
  Rate("decode (JSON codec)", kEntries,
       [&] { Die(snapshot::DecodeDirManifest(json).error(), "decode"); });
  object::ID id;
  Rate("write as an object", kEntries, [&] {
    auto written =
        snapshot::snapshotfs::WriteDirManifest(ctx, objects, "big", listing, "zstd-fastest");
    Die(written.error(), "write");
    id = *written;
  });
  Rate("read as an object", kEntries, [&] {
    auto back = snapshot::snapshotfs::ReadDirManifest(ctx, objects, id);
    Die(back.error(), "read");
    if (back->entries.size() != static_cast<size_t>(kEntries))
      Die(velmora::Error::New("lost entries"), "read");
  });
  std::printf("%-34s %9.1f bytes/entry (JSON)\n", "listing size", double(json.size()) / kEntries);

  std::fprintf(stderr, "saving %d snapshot manifests...\n", kManifests);
  for (int i = 0; i < kManifests; ++i) {
    snapshot::Manifest m;
    m.source = {"host", "bench", "/data/" + std::to_string(i % kSources)};
    m.start_time = (1700000000 + int64_t{i} * 60) * kSecond;
    m.end_time = (1700000000 + int64_t{i} * 60 + 30) * kSecond;
    m.root_entry = listing.entries[1];
    m.root_entry->summary = listing.summary;
    Die(snapshot::SaveSnapshot(ctx, (*session)->manifests(), m).error(), "save");
    if (i % 1000 == 999) Die((*writer)->Flush(ctx), "flush");
  }
  Die((*writer)->Close(ctx), "close");

  auto reader_repo = open("b");
  auto reading = snapshot::Session::ForReading(ctx, *reader_repo);
  Die(reading.error(), "reading session");
  const snapshot::SourceInfo source{"host", "bench", "/data/3"};
  for (const char* round : {"latest snapshot, fresh client", "latest snapshot, loaded view"}) {
    const auto t = Clock::now();
    auto found = (*reading)->manifests().Find(ctx, snapshot::SourceLabels(source));
    Die(found.error(), "find");
    auto latest =
        snapshot::LoadSnapshot(ctx, (*reading)->manifests(), manifest::PickLatestID(*found));
    Die(latest.error(), "load");
    std::printf("%-34s %9.2f ms (%zu of %d manifests)\n", round, Seconds(t) * 1000, found->size(),
                kManifests);
  }
  return 0;
}
