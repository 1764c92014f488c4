// The restore screen's reads and the restore itself through the adapter,
// on a service repository in s3rver:
//  - Snapshots of 2 devices x 10 folders x 111 kept snapshots (goal < 1 s);
//  - List of a snapshot folder with 100,000 entries: time and the size of
//    the JSON reply the control API sends;
//  - Restore (the agent's settings: 4 tasks, no sparse files, throttled
//    progress) against the engine's own folder restore with tavro restore's
//    settings, of the same snapshot, each into a fresh folder; goal: at most
//    5 % slower. The tree is the folder given as the first argument (e.g.
//    kernel tree B of bench/peers), else a generated one of 3,000 files.
// The connection's S3 secret lives in the Secret Service: run it in a
// session with a keyring, as scripts/test.sh does.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "adapter/repo.h"
#include "adapter/restore.h"
#include "adapter/snapshots.h"
#include "common/json.h"
#include "common/strings.h"
#include "process_measure.h"
#include "tavro/backup/backup_source.h"
#include "tavro/restore/folder_restore.h"
#include "tavro/snapshot/snapshotfs/listing.h"
#include "testing/s3rver.h"
#include "testing/temp_dir.h"

namespace {

namespace fs = std::filesystem;
namespace snap = tavro::snapshot;
using velmora::Context;
using velmora::Error;

// 2 × 10 × 111 gives 2,220 snapshot manifests for Snapshots to list, and kWideEntries sets the
// width of the one folder that List reads.
constexpr int kDevices = 2, kFolders = 10, kKept = 111, kWideEntries = 100000;

// Builds the default tree: 3,000 files in folders d0 to d29, with 100 files in each.
void MakeTree(const fs::path& root) {
  std::string data(20000, '\0');
  uint32_t seed = 1;
  for (int i = 0; i < 3000; ++i) {
    for (char& c : data) {
      // A linear congruential step whose state carries over from file to file, so each file gets
      // different bytes and none is a copy of another.
      seed = seed * 1664525u + 1013904223u;
      c = static_cast<char>(seed >> 24);
    }
    const fs::path p = root / velmora::StrCat("d", i / 100) / velmora::StrCat("f", i, ".bin");
    fs::create_directories(p.parent_path());
    // Writes the first 1000 + (i * 37) % 19000 bytes, between 1,000 and 19,999: file 1 gets 1,037
    // bytes, and file 600 gets 1000 + 22200 % 19000 = 4,200.
    std::ofstream(p, std::ios::binary) << data.substr(0, 1000 + (i * 37) % 19000);
  }
}

}  // namespace

int main(int argc, char** argv) {
  Context ctx = Context::Background();
  std::string why;
  // The S3 server runs for the whole benchmark; on failure `why` holds the reason.
  auto server = velmora::testing::S3rver::Start(VELMORA_SOURCE_DIR, &why);
  if (!server) {
    std::fprintf(stderr, "s3rver: %s\n", why.c_str());
    return 1;
  }
  velmora::testing::TempDir tmp;
  const velmora::adapter::Paths paths{tmp.path() + "/depolar", tmp.path() + "/cache"};
  velmora::adapter::Target t;
  t.service_id = 1;
  t.endpoint = "http://127.0.0.1:" + std::to_string(server->port());
  t.region = "us-east-1";
  t.bucket = server->bucket();
  t.prefix = "bench/";
  t.access_key = velmora::testing::S3rver::kAccessKey;
  t.secret_key = velmora::testing::S3rver::kSecretKey;
  t.hostname = "bench-0";
  t.username = "ayse";
  const std::string password = "bench parolası";
  // Creates the repository for this target, and a failure is reported with the hint to run under a
  // keyring, where the secret is kept.
  Error init = velmora::adapter::Init(ctx, paths, password, t);
  if (init.failed()) {
    std::fprintf(stderr, "creating the repository failed (%s); run with a keyring\n",
                 init.text().c_str());
    return 1;
  }
  auto opened = velmora::adapter::Open(ctx, paths, password, t);
  bench::Die(opened.error(), "open");
  velmora::adapter::Repo& repo = **opened;

  // The tree to restore, backed up once.
  fs::path tree = argc > 1 ? fs::path(argv[1]) : fs::path(tmp.path()) / "agac";
  if (argc <= 1) MakeTree(tree);
  // Made absolute and normalised before it becomes both the backup's path and the snapshot source
  // path, so the two name the same folder whatever argument was given.
  tree = fs::absolute(tree).lexically_normal();
  std::string tree_id;
  const snap::SourceInfo tree_source{t.hostname, t.username, tree.string()};
  auto began = bench::Clock::now();
  bench::Die(tavro::repo::WriteSession(
                 ctx, repo.engine(), {.purpose = "bench backup"},
                 [&](const Context& c, tavro::repo::Writer& w) -> Error {
                   ASSIGN_OR_RETURN(auto session, snap::Session::ForWriter(c, w));
                   ASSIGN_OR_RETURN(auto done, tavro::backup::BackupSource(
                                                   c, *session, tree.string(), tree_source, {}));
                   // The backed-up tree's snapshot id, which every restore round below restores.
                   tree_id = done.manifest.id;
                   return Error();
                 }),
             "backup");
  std::printf("backup of %s: %.1f s\n", tree.string().c_str(), bench::Seconds(began));

  // Many snapshots of 2 devices and 10 folders each, and one wide folder.
  std::string wide_id;
  bench::Die(tavro::repo::WriteSession(
                 ctx, repo.engine(), {.purpose = "bench snapshots"},
                 [&](const Context& c, tavro::repo::Writer& w) -> Error {
                   ASSIGN_OR_RETURN(auto session, snap::Session::ForWriter(c, w));
                   snap::snapshotfs::DirManifestBuilder wide;
                   // One tiny object is written once and referenced by all 100,000 entries, so the
                   // wide folder costs one object rather than one per entry.
                   tavro::object::Writer ow = session->objects().NewWriter({});
                   RETURN_IF_ERROR(ow.Write(c, "küçük"));
                   ASSIGN_OR_RETURN(auto small, ow.Finish(c));
                   for (int i = 0; i < kWideEntries; ++i) {
                     snap::DirEntry e;
                     e.name = velmora::StrCat("dosya-", i, ".txt");
                     e.type = "f";
                     e.mode = 0644;
                     e.size = 10;
                     e.mtime = int64_t{1'700'000'000'000'000'000} + i;
                     e.object_id = small;
                     wide.AddEntry(std::move(e));
                   }
                   // The listing is built and written once; its summary and object id form a
                   // single root entry that every saved manifest reuses.
                   snap::DirManifest listing = wide.Build(int64_t{1'700'000'000'000'000'000}, "");
                   snap::DirEntry root;
                   root.type = "d";
                   root.summary = listing.summary;
                   ASSIGN_OR_RETURN(root.object_id,
                                    snap::snapshotfs::WriteDirManifest(c, session->objects(), "",
                                                                       listing, "zstd-fastest"));
                   for (int d = 0; d < kDevices; ++d) {
                     for (int f = 0; f < kFolders; ++f) {
                       for (int k = 0; k < kKept; ++k) {
                         snap::Manifest m;
                         m.source = {velmora::StrCat("bench-", d), "ayse",
                                     velmora::StrCat("/home/ayse/klasor-", f)};
                         // Each kept snapshot of a source gets its own increasing start time, and
                         // its end time equals its start.
                         m.start_time = int64_t{1'700'000'000'000'000'000} + k * 3'600'000'000'000;
                         m.end_time = m.start_time;
                         m.root_entry = root;
                         ASSIGN_OR_RETURN(std::string id,
                                          snap::SaveSnapshot(c, session->manifests(), m));
                         // The first saved snapshot serves as the wide folder for List; all the
                         // snapshots share the same root, so any of them would list the same
                         // entries.
                         if (wide_id.empty()) wide_id = id;
                       }
                     }
                   }
                   return Error();
                 }),
             "snapshots");

  // Listed from a second connection, as another device would.
  velmora::adapter::Target other = t;
  other.service_id = 2;
  other.hostname = "bench-1";
  // A second target, with its own service id and host name, connects over the same paths, and all
  // the reads below go through it.
  auto second = velmora::adapter::Connect(ctx, paths, password, other);
  bench::Die(second.error(), "connect");
  // Three rounds: the first runs with cold caches, and the later two show the warm figure.
  for (int round = 0; round < 3; ++round) {
    began = bench::Clock::now();
    auto listed = velmora::adapter::Snapshots(ctx, **second);
    bench::Die(listed.error(), "Snapshots");
    std::printf("Snapshots, %zu snapshots (%d devices x %d folders x %d): %.3f s%s\n",
                listed->size(), kDevices, kFolders, kKept, bench::Seconds(began),
                round == 0 ? " (first, caches cold)" : "");
  }

  for (int round = 0; round < 2; ++round) {
    began = bench::Clock::now();
    std::vector<velmora::adapter::Item> items;
    bench::Die(velmora::adapter::List(ctx, **second, wide_id, "", &items), "List");
    // Time of the listing alone; the printed total also counts building and serialising the JSON
    // reply.
    const double listed = bench::Seconds(began);
    velmora::Json out = velmora::Json::array();
    for (const auto& i : items) {
      out.push_back(velmora::Json{{"name", i.name},
                                  {"dir", i.dir},
                                  {"size", i.size},
                                  {"modTime", i.mod_time.Rfc3339Local()}});
    }
    // The reply's size is printed in megabytes of 10^6 bytes.
    const std::string reply = velmora::DumpJson(out);
    std::printf("List of %zu entries: %.3f s, reply %.1f MB, %.3f s with the reply%s\n",
                items.size(), listed, reply.size() / 1e6, bench::Seconds(began),
                round == 0 ? " (first)" : "");
  }

  // The restore, agent settings against tavro restore's, alternating.
  // A first, untimed round of each fills the cache of contents, which both
  // read from.
  double agent_s = 0, engine_s = 0;
  constexpr int kRounds = 3;
  // Round -1 is the untimed warm-up; both totals are reset at round 0, so only the kRounds rounds
  // 0 to 2 count.
  for (int round = -1; round < kRounds; ++round) {
    if (round == 0) agent_s = engine_s = 0;
    const fs::path a = fs::path(tmp.path()) / velmora::StrCat("agent-", round);
    velmora::adapter::RestoreRequest request;
    request.snapshot_id = tree_id;
    request.target_folder = a.string();
    // An empty progress callback, so the agent path pays only for making the calls.
    request.progress = [](const velmora::adapter::RestoreStats&) {};
    velmora::adapter::RestoreStats stats;
    began = bench::Clock::now();
    bench::Die(velmora::adapter::Restore(ctx, **second, request, &stats), "adapter Restore");
    agent_s += bench::Seconds(began);
    // Restore can return success while single entries fail, so such a round is treated as fatal
    // too.
    if (stats.errors != 0) bench::Die(Error::New("entries failed"), "adapter Restore");

    const fs::path e = fs::path(tmp.path()) / velmora::StrCat("engine-", round);
    began = bench::Clock::now();
    // The engine side's time includes opening a reading session and finding the snapshot's root,
    // not only the folder restore.
    auto session = snap::Session::ForReading(ctx, (*second)->engine());
    bench::Die(session.error(), "session");
    auto found = tavro::restore::FindSnapshotEntry(ctx, **session, tree_id, "");
    bench::Die(found.error(), "find");
    tavro::restore::FolderRestoreOptions options;
    options.target_path = e.string();
    auto done = tavro::restore::RestoreToFolder(ctx, found->entry, options);
    bench::Die(done.error(), "engine restore");
    engine_s += bench::Seconds(began);
    // Both restored folders are removed in every round, so the next round writes into fresh, empty
    // folders.
    fs::remove_all(a);
    fs::remove_all(e);
  }
  // A ratio above 1 means the agent path is slower; for example, 10.4 s against 10.0 s gives 1.04,
  // which is within the 1.05 goal.
  const double ratio = agent_s / engine_s;
  std::printf(
      "restore of %s: agent %.2f s, tavro restore %.2f s (mean of %d): %.3fx (goal <= "
      "1.05) %s\n",
      tree.string().c_str(), agent_s / kRounds, engine_s / kRounds, kRounds, ratio,
      ratio <= 1.05 ? "ok" : "MISS");
  // Both connections are closed, and a failure of either ends the program.
  bench::Die((*second)->Close(ctx), "close");
  bench::Die(repo.Close(ctx), "close");
  return 0;
}
