// Snapshot listing, browsing and restore through the control routes: two
// devices on one repository in s3rver (behind the fault proxy), the panel
// emulator, secrets in a real keyring in a private session bus, and real
// folder trees compared byte for byte after the restore.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>
#include <tuple>

#include "adapter/repo.h"
#include "adapter/restore.h"
#include "agent/agent.h"
#include "agent/routes.h"
#include "common/json.h"
#include "common/strings.h"
#include "tavro/backup/backup_source.h"
#include "tavro/object/manager.h"
#include "tavro/repo/repository.h"
#include "tavro/snapshot/snapshotfs/listing.h"
#include "tavro/snapshot/snapshots.h"
#include "testing/emulator_process.h"
#include "testing/fault_proxy.h"
#include "testing/s3rver.h"
#include "testing/session_bus.h"
#include "testing/temp_dir.h"

namespace velmora::agent {
namespace {

namespace fs = std::filesystem;
using velmora::testing::EmulatorProcess;
using velmora::testing::Fault;
using velmora::testing::FaultProxy;
using velmora::testing::S3rver;

// Environment marker that tells a re-run of this binary it is inside the private session with a
// keyring. SetUp skips every case that lacks it.
constexpr char kMarker[] = "VELMORA_AGENT_RESTORE_KEYRING_SESSION";
// Service id used in the emulator config and in every route call. TearDown deletes the secrets
// stored under it and under id 0.
constexpr int64_t kService = 7;
// Repository password, with non-ASCII letters. The first device creates the repository with it,
// and the second opens the same repository with it.
constexpr char kPassword[] = "doğru parola 123";

// Re-runs this test binary inside a private session bus with a keyring, filtered to the
// AgentRestoreTest cases. It expects the driver to return an empty string.
TEST(AgentRestoreInKeyring, Driver) {
  EXPECT_EQ(velmora::testing::RunSelfInSession(
                {.filter = "AgentRestoreTest.*", .marker = kMarker, .keyring = true}),
            "");
}

// Creates the parent folders first. Then it creates or truncates the file in binary mode, so the
// file holds exactly the bytes in data.
void Write(const fs::path& p, const std::string& data) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << data;
}

// Makes deterministic pseudo-random bytes from a linear congruential step, keeping the top byte of
// each state. The same n and seed give the same string, so restored data can be compared with a
// fresh call.
std::string Pattern(size_t n, uint32_t seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) {
    seed = seed * 1664525u + 1013904223u;
    s[i] = static_cast<char>(seed >> 24);
  }
  return s;
}

// Files, an empty file, nested and empty folders, a relative link, a
// read-only file, a Turkish name and one file of several blocks.
void MakeTree(const fs::path& root) {
  Write(root / "a.txt", "alfa\n");
  Write(root / "Boş.txt", "");
  Write(root / "sub" / "b.txt", "beta beta\n");
  // 3 << 20 is 3,145,728 bytes.
  Write(root / "sub" / "deeper" / "c.bin", Pattern(3 << 20, 7));
  Write(root / "çalışma" / "not.md", "# not\n");
  fs::create_directories(root / "empty");
  // The link target is relative, so the link stays valid inside a restored copy. Diff compares it
  // as a link instead of following it.
  fs::create_symlink("sub/b.txt", root / "link");
  Write(root / "readonly.txt", "salt okunur\n");
  // Read-only for owner and group. The first test checks that these exact bits survive the
  // restore.
  fs::permissions(root / "readonly.txt", fs::perms::owner_read | fs::perms::group_read);
}

// "" when the trees are the same, links compared as links; else diff's
// output.
std::string Diff(const fs::path& a, const fs::path& b) {
  // Each path is wrapped in single quotes for the shell. stderr is merged into the output, so a
  // failing diff shows why.
  const std::string command =
      "diff -r --no-dereference '" + a.string() + "' '" + b.string() + "' 2>&1";
  std::FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return "diff did not start";
  std::string out;
  char buf[4096];
  // Reads until fread returns 0, which happens at the end of the output or on a read error.
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) out.append(buf, n);
  const int status = ::pclose(pipe);
  // diff exits with 0 only when the trees match. Any other status returns the captured text plus
  // the raw pclose status.
  return status == 0 ? "" : out + StrCat("(status ", status, ")");
}

// Keeps one device's store and agent together. The agent is built from st.get(), so the store must
// live as long as the agent does.
struct Device {
  std::unique_ptr<store::Store> st;
  std::unique_ptr<Agent> agent;
};

class AgentRestoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Outside the driver's session there is no keyring, so the cases are skipped instead of
    // failed.
    if (!velmora::testing::InSession(kMarker)) GTEST_SKIP() << "runs inside its driver";
    std::string why;
    server_ = S3rver::Start(VELMORA_SOURCE_DIR, &why);
    // A missing s3rver skips the case, but the fault proxy must start, or the case fails.
    if (!server_) GTEST_SKIP() << why;
    proxy_ = FaultProxy::Start(server_->port(), &why);
    ASSERT_TRUE(proxy_) << why;
    Json config = Json::parse(R"({
      "accounts": [{"email": "ayse@example.com", "password": "gizli parola", "name": "Ayşe"}]})");
    // The service points at the proxy and not at s3rver directly. This way, injected faults and
    // the key gate apply to every storage request.
    config["services"].push_back(Json{{"id", kService},
                                      {"owner", "ayse@example.com"},
                                      {"name", "Yedek"},
                                      {"key_mode", "own"},
                                      {"endpoint", "http://" + proxy_->endpoint()},
                                      {"region", "us-east-1"},
                                      {"bucket", server_->bucket()},
                                      {"prefix", "hizmet-7/"}});
    auto emu = EmulatorProcess::Start(config.dump());
    ASSERT_TRUE(emu.ok()) << emu.error().text();
    emu_ = std::move(*emu);
    // Only keys the panel handed out and has not revoked reach the bucket.
    proxy_->SetKeyGate([this](const std::string& key) { return emu_->JudgeKey(key); });
    source_ = fs::path(tmp_.path()) / "kaynak" / "Belgeler";
    MakeTree(source_);
    // Order matters here: the first call creates the repository (create=true) and the second only
    // connects to it. The returned Agent lives in a unique_ptr, so this pointer stays valid as
    // devices_ grows.
    one_ = &Device("Ofis PC", true);
    two_ = &Device("Ev", false);
  }
  void TearDown() override {
    // Drops the gate first because emu_ is declared after proxy_. It is therefore destroyed before
    // proxy_, while the gate's lambda still reads emu_.
    if (proxy_) proxy_->SetKeyGate(nullptr);
    devices_.clear();
    // Deletes the secrets the devices left in the session keyring, under both service id 0 and
    // kService, so the next case starts without them.
    for (const char* name : {"token", "s3", "parola"}) {
      for (int64_t id : {int64_t{0}, kService}) store::DelSecret(name, id);
    }
  }

  // A signed-in device with the service set up: the first creates the
  // repository, the second connects to it.
  Agent& Device(const std::string& name, bool create) {
    // Written as "struct Device" because the member function Device hides the struct's name inside
    // the class.
    struct Device d;
    const std::string root = tmp_.path() + "/" + name;
    // Gives each device its own data, cache and log folders under its name, with the emulator as
    // panel. The dereference assumes Open succeeded.
    d.st = std::move(*store::Store::Open({root + "/veri", root + "/onbellek", root + "/gunluk"},
                                         emu_->BaseUrl()));
    EXPECT_TRUE(d.st->Update([&](store::Config& c) { c.device_name = name; }).ok());
    d.agent = std::make_unique<Agent>(d.st.get(), "1.2.1", nullptr);
    Agent& a = *d.agent;
    // Moving d keeps the Agent at the same address because it sits behind a unique_ptr. The
    // reference returned below therefore stays usable.
    devices_.push_back(std::move(d));
    EXPECT_TRUE(a.Login(Context::Background(), "ayse@example.com", "gizli parola").ok());
    // Calls the routes in the order they need: sign in, set up the service, then give the
    // repository password. The create flag chooses between making the repository and opening it.
    auto setup = Call(a, "/setup", {{"id", kService}});
    EXPECT_TRUE(setup.ok()) << setup.error().text();
    auto set =
        Call(a, "/password", {{"id", kService}, {"password", kPassword}, {"create", create}});
    EXPECT_TRUE(set.ok()) << set.error().text();
    return a;
  }

  // Backs `folder` up into a snapshot of `agent`'s device through the
  // engine's backup of one source.
  static std::string Backup(Agent& agent, const fs::path& folder) {
    const Context ctx = Context::Background();
    auto open = agent.Repo(ctx, kService);
    EXPECT_TRUE(open.ok()) << open.error().text();
    if (open.failed()) return "";
    // A dynamic_cast to a reference throws std::bad_cast if the opened repository is not an
    // adapter::Repo.
    auto& repo = dynamic_cast<adapter::Repo&>(**open);
    // Labels the snapshot with the repository target's host and user. This is what makes the other
    // device report thisDevice as false.
    tavro::snapshot::SourceInfo source{repo.target().hostname, repo.target().username,
                                       folder.string()};
    std::string id;
    // The snapshot id is taken from the manifest inside the write session. If any step fails, id
    // stays empty, and every test asserts against that.
    Error err = tavro::repo::WriteSession(
        ctx, repo.engine(), {.purpose = "test backup"},
        [&](const Context& c, tavro::repo::Writer& w) -> Error {
          ASSIGN_OR_RETURN(auto session, tavro::snapshot::Session::ForWriter(c, w));
          ASSIGN_OR_RETURN(auto done,
                           tavro::backup::BackupSource(c, *session, folder.string(), source, {}));
          id = done.manifest.id;
          return Error();
        });
    EXPECT_TRUE(err.ok()) << err.text();
    return id;
  }

  // Calls a route the way the control API does.
  static Result<Json> Call(Agent& agent, const std::string& path, const Json& fields) {
    // Builds the full route list with no process actions and runs the first route whose path
    // matches. Empty response data becomes a null Json; any other response is parsed.
    for (const auto& route : AllRoutes(agent, {})) {
      if (route.path != path) continue;
      ASSIGN_OR_RETURN(control::Data out, route.op(Context::Background(), fields));
      return out.json.empty() ? Json() : Json::parse(out.json);
    }
    return Error::New("no route " + path);
  }

  // The job as /state shows it once it has finished.
  static Json Finished(Agent& agent) {
    // Polls the job in /state every 50 ms, up to 1200 times (about 60 seconds), until a job exists
    // that shows running as false.
    for (int i = 0; i < 1200; ++i) {
      Json job = Json::parse(agent.StateJson())["job"];
      if (job.is_object() && job["running"] == false) return job;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // On timeout it records a failure and returns a null Json instead of stopping the test.
    ADD_FAILURE() << "the job did not finish";
    return Json();
  }

  static Json Restore(Agent& agent, const std::string& snap, const std::string& path,
                      const std::string& target, bool overwrite) {
    auto started = Call(agent, "/restore",
                        {{"id", kService},
                         {"snap", snap},
                         {"path", path},
                         {"target", target},
                         {"overwrite", overwrite}});
    EXPECT_TRUE(started.ok()) << started.error().text();
    return Finished(agent);
  }

  velmora::testing::TempDir tmp_;
  std::unique_ptr<S3rver> server_;
  std::unique_ptr<FaultProxy> proxy_;
  std::unique_ptr<EmulatorProcess> emu_;
  std::vector<struct Device> devices_;
  fs::path source_;
  // Point at agents owned by devices_; SetUp sets them.
  Agent* one_ = nullptr;
  Agent* two_ = nullptr;
};

TEST_F(AgentRestoreTest, AnotherDeviceListsBrowsesAndRestoresByteForByte) {
  const std::string id = Backup(*one_, source_);
  ASSERT_FALSE(id.empty());

  // The second device sees the first one's snapshot as another device's.
  auto listed = Call(*two_, "/snapshots", {{"id", kService}});
  ASSERT_TRUE(listed.ok()) << listed.error().text();
  // Only the first device has backed up, so exactly one snapshot must be listed.
  ASSERT_EQ(listed->size(), 1u) << listed->dump();
  const Json snap = (*listed)[0];
  EXPECT_EQ(snap["id"], id);
  EXPECT_EQ(snap["path"], source_.string());
  // Example: the device named "Ofis PC" appears as "ofis-pc-" followed by the first device's id.
  EXPECT_EQ(snap["host"], StrCat("ofis-pc-", one_->st().Get().device_id));
  EXPECT_EQ(snap["thisDevice"], false);
  // The six files are a.txt, Boş.txt, b.txt, c.bin, not.md and readonly.txt. The five folders are
  // the root, sub, deeper, çalışma and empty.
  EXPECT_EQ(snap["files"], 6);  // the link is not a file
  EXPECT_EQ(snap["dirs"], 5);
  // 5 ("alfa\n") + 10 ("beta beta\n") + 3,145,728 (c.bin) + 6 ("# not\n") + 12 ("salt okunur\n") =
  // 3,145,761. The empty file adds 0.
  EXPECT_EQ(snap["bytes"], 5 + 10 + (3 << 20) + 6 + 12);
  EXPECT_EQ(snap["partial"], false);
  EXPECT_EQ(snap["errors"], 0);
  auto own = Call(*one_, "/snapshots", {{"id", kService}});
  ASSERT_TRUE(own.ok()) << own.error().text();
  EXPECT_EQ((*own)[0]["thisDevice"], true);

  // Folders first, then the rest, by name regardless of case and accents.
  auto root = Call(*two_, "/browse", {{"id", kService}, {"snap", id}, {"path", ""}});
  ASSERT_TRUE(root.ok()) << root.error().text();
  std::vector<std::string> names;
  for (const Json& i : *root) names.push_back(i["name"]);
  // "çalışma" sorts as if it began with c. Then a.txt, Boş.txt, link and readonly.txt follow, with
  // no regard to capitals or accents.
  EXPECT_EQ(names, (std::vector<std::string>{"çalışma", "empty", "sub", "a.txt", "Boş.txt", "link",
                                             "readonly.txt"}));
  // Index 3 is the first entry that is not a folder. Its modTime is copied from the reply because
  // it depends on when the tree was written.
  EXPECT_EQ(
      (*root)[3],
      (Json{{"name", "a.txt"}, {"dir", false}, {"size", 5}, {"modTime", (*root)[3]["modTime"]}}));
  // Backslashes and a trailing separator name the same folder.
  auto deeper = Call(*two_, "/browse", {{"id", kService}, {"snap", id}, {"path", "sub/deeper"}});
  auto again =
      Call(*two_, "/browse", {{"id", kService}, {"snap", id}, {"path", "\\sub\\deeper\\"}});
  ASSERT_TRUE(deeper.ok() && again.ok());
  EXPECT_EQ(*deeper, *again);
  // c.bin is the only entry in sub/deeper.
  EXPECT_EQ((*deeper)[0]["size"], 3 << 20);

  // Refusals.
  struct Case {
    // Each case gives a snapshot, a path and the error text the reply must start with. The cases
    // are: climbing above the root with / or with \, a file instead of a folder, a missing entry,
    // and an unknown snapshot id.
    std::string snap, path, text;
  } cases[] = {{id, "sub/../..", "geçersiz yol"},
               {id, "..\\x", "geçersiz yol"},
               {id, "a.txt", "klasör değil"},
               {id, "yok", "error reading directory: entry not found"},
               {"k0123456789abcdef0123456789abcdef", "", "sürüm bulunamadı: "}};
  for (const Case& c : cases) {
    auto r = Call(*two_, "/browse", {{"id", kService}, {"snap", c.snap}, {"path", c.path}});
    ASSERT_TRUE(r.failed()) << c.path;
    EXPECT_TRUE(StartsWith(r.error().text(), c.text)) << c.path << ": " << r.error().text();
  }

  // The whole snapshot lands in a folder named like the backed-up one.
  const fs::path into = fs::path(tmp_.path()) / "geri" / "yeni";
  // An empty path restores the whole snapshot. The target gets a folder named after the last part
  // of the source path, here "Belgeler".
  Json job = Restore(*two_, id, "", into.string(), false);
  EXPECT_EQ(job["kind"], "restore");
  EXPECT_EQ(job["error"], "") << job.dump();
  EXPECT_EQ(job["restore"]["target"], (into / "Belgeler").string());
  EXPECT_EQ(job["restore"]["files"], 6);
  // bytes and total both equal the snapshot's byte count, because the whole snapshot was restored.
  EXPECT_EQ(job["restore"]["bytes"], snap["bytes"]);
  EXPECT_EQ(job["restore"]["total"], snap["bytes"]);
  EXPECT_EQ(job["restore"]["errors"], 0);
  EXPECT_EQ(Diff(source_, into / "Belgeler"), "");
  // Masking with perms::all keeps only the permission bits before the comparison.
  EXPECT_EQ(fs::status(into / "Belgeler" / "readonly.txt").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::group_read);

  // Progress reaches the caller at most ten times a second; the last report
  // is the final count.
  {
    auto open = two_->Repo(Context::Background(), kService);
    ASSERT_TRUE(open.ok()) << open.error().text();
    int reports = 0;
    adapter::RestoreStats last;
    // Fields in order: snapshot id, path "" for the whole snapshot, target, overwrite false, and
    // the progress callback.
    adapter::RestoreRequest request{id, "", (fs::path(tmp_.path()) / "sayac").string(), false,
                                    [&](const adapter::RestoreStats& s) {
                                      ++reports;
                                      last = s;
                                    }};
    adapter::RestoreStats stats;
    const auto began = std::chrono::steady_clock::now();
    ASSERT_TRUE(adapter::Restore(Context::Background(), dynamic_cast<adapter::Repo&>(**open),
                                 request, &stats)
                    .ok());
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - began)
                        .count();
    EXPECT_GE(reports, 1);
    // Allows one report per 100 ms plus one. For example, a 250 ms restore allows at most 1 +
    // 250/100 = 3 reports.
    EXPECT_LE(reports, 1 + ms / 100) << ms << " ms";
    EXPECT_EQ(stats.files, 6);
    // The last report cannot show more bytes than the final stats.
    EXPECT_LE(last.bytes, stats.bytes);
  }

  // A single file and a sub-folder alone.
  const fs::path single = fs::path(tmp_.path()) / "tek";
  // A path with backslashes picks out a single file. The file lands directly in the target under
  // its own name.
  job = Restore(*two_, id, "sub\\deeper\\c.bin", single.string(), false);
  EXPECT_EQ(job["error"], "") << job.dump();
  EXPECT_EQ(job["restore"]["target"], (single / "c.bin").string());
  EXPECT_EQ(velmora::testing::ReadAll(single / "c.bin"), Pattern(3 << 20, 7));
  // A leading slash names the same folder. The folder is restored as "sub" inside the target.
  job = Restore(*two_, id, "/sub", single.string(), false);
  EXPECT_EQ(job["error"], "") << job.dump();
  EXPECT_EQ(Diff(source_ / "sub", single / "sub"), "");

  // Back in place is only for this device's snapshots.
  job = Restore(*two_, id, "a.txt", "", false);
  EXPECT_EQ(job["error"],
            "Bu sürüm başka bir cihazdan alınmış; geri yüklemek için bir hedef "
            "klasör seçin.");

  // Targets that cannot be used; nothing is written elsewhere.
  const fs::path file = fs::path(tmp_.path()) / "dosya";
  // A regular file, so that a target under it can never be created.
  Write(file, "x");
  struct BadTarget {
    std::string target, error;
  } bad[] = {
      {"göreli/klasör", "Hedef klasör tam bir yol olmalı: göreli/klasör"},
      {(file / "alt").string(), "hedef klasör oluşturulamadı: " + (file / "alt").string() + ": "},
  };
  for (const BadTarget& c : bad) {
    Json refused = Restore(*two_, id, "sub", c.target, false);
    // Compared by prefix only, because the second message ends with the system's reason.
    EXPECT_TRUE(StartsWith(refused["error"].get<std::string>(), c.error))
        << c.target << ": " << refused.dump();
    // A refused target writes no files at all.
    EXPECT_EQ(refused["restore"]["files"], 0);
  }
  EXPECT_EQ(velmora::testing::ReadAll(file), "x");
  // The relative path is checked against the working directory, where a wrong restore would have
  // created it.
  EXPECT_FALSE(fs::exists("göreli"));
}

TEST_F(AgentRestoreTest, InPlaceSkipsUnchangedFilesAndOverwritesOnlyWhenAsked) {
  const std::string id = Backup(*one_, source_);
  ASSERT_FALSE(id.empty());
  // a.txt now has different content, b.txt is emptied, and not.md is deleted. The rest of the tree
  // stays as backed up.
  Write(source_ / "a.txt", "değişti\n");
  Write(source_ / "sub" / "b.txt", "");
  fs::remove(source_ / "çalışma" / "not.md");

  // Without overwrite: unchanged files are skipped, changed ones are
  // counted errors and stay as they are, missing ones come back.
  Json job = Restore(*one_, id, "", "", false);
  EXPECT_EQ(job["restore"]["target"], source_.string());
  // The two errors are a.txt and sub/b.txt, which differ from the snapshot. The one file written
  // is not.md, which was missing.
  EXPECT_EQ(job["restore"]["errors"], 2) << job.dump();
  EXPECT_EQ(job["restore"]["files"], 1);
  // Three unchanged files and the link.
  EXPECT_EQ(job["restore"]["skipped"], 4);
  EXPECT_TRUE(StartsWith(job["error"].get<std::string>(), "2 dosya geri yüklenemedi: "))
      << job.dump();
  EXPECT_EQ(job["errList"].size(), 2u);
  EXPECT_EQ(velmora::testing::ReadAll(source_ / "a.txt"), "değişti\n");
  EXPECT_EQ(velmora::testing::ReadAll(source_ / "çalışma" / "not.md"), "# not\n");

  // With overwrite: everything is written again.
  job = Restore(*one_, id, "/", "", true);
  EXPECT_EQ(job["error"], "") << job.dump();
  EXPECT_EQ(job["restore"]["errors"], 0);
  EXPECT_EQ(job["restore"]["skipped"], 0);
  EXPECT_EQ(job["restore"]["files"], 6);
  EXPECT_EQ(velmora::testing::ReadAll(source_ / "a.txt"), "alfa\n");
  EXPECT_EQ(velmora::testing::ReadAll(source_ / "sub" / "b.txt"), "beta beta\n");
}

TEST_F(AgentRestoreTest, ACancelledRestoreEndsCancelledWithoutPartialFiles) {
  // Twelve 1 MiB files with distinct seeds, plus the six from MakeTree, make 18 files. That count
  // is the bound checked after the cancel.
  for (int i = 0; i < 12; ++i) {
    Write(source_ / "çok" / StrCat("dosya-", i, ".bin"), Pattern(1 << 20, 100 + i));
  }
  const std::string id = Backup(*one_, source_);
  ASSERT_FALSE(id.empty());
  // Every read of the storage is slow, so the restore is still running
  // when it is cancelled.
  proxy_->Add(Fault::Delay("GET", std::chrono::milliseconds(150), -1));
  const fs::path into = fs::path(tmp_.path()) / "iptal";
  ASSERT_TRUE(Call(*two_, "/restore",
                   {{"id", kService}, {"snap", id}, {"path", ""}, {"target", into.string()}})
                  .ok());
  // /state shows the counters while the restore runs.
  Json live;
  // Polls up to 200 times at 25 ms each (about 5 seconds) until the live job shows restored bytes.
  for (int i = 0; i < 200; ++i) {
    live = Json::parse(two_->StateJson())["job"];
    if (live["restore"]["bytes"].get<int64_t>() > 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  // The job must still be running here; otherwise the cancel below would test nothing.
  ASSERT_EQ(live["running"], true) << live.dump();
  EXPECT_GT(live["restore"]["bytes"].get<int64_t>(), 0) << live.dump();
  EXPECT_EQ(live["restore"]["target"], (into / "Belgeler").string());
  ASSERT_TRUE(Call(*two_, "/cancel", {}).ok());
  Json job = Finished(*two_);
  // Clears the faults only after the job has ended, so later calls are not slowed.
  proxy_->Clear();
  EXPECT_EQ(job["error"], "İşlem durduruldu.") << job.dump();
  EXPECT_LT(job["restore"]["files"].get<int64_t>(), 18) << job.dump();
  // What has a final name is whole.
  for (const auto& e : fs::recursive_directory_iterator(into)) {
    // Every regular file left in the target must equal its source. A half-written file under its
    // final name would fail this check.
    if (!e.is_regular_file() || e.is_symlink()) continue;
    const fs::path rel = fs::relative(e.path(), into / "Belgeler");
    EXPECT_EQ(velmora::testing::ReadAll(e.path()), velmora::testing::ReadAll(source_ / rel)) << rel;
  }

  // Quitting stops a running restore too, before the repositories close.
  // The first device has read nothing yet, so every read is a slow one.
  proxy_->Add(Fault::Delay("GET", std::chrono::milliseconds(1000), -1));
  ASSERT_TRUE(Call(*one_, "/restore",
                   {{"id", kService},
                    {"snap", id},
                    {"path", ""},
                    {"target", (fs::path(tmp_.path()) / "kapanis").string()}})
                  .ok());
  // Gives the restore time to start before the state is checked.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_EQ(Json::parse(one_->StateJson())["job"]["running"], true);
  const auto before = std::chrono::steady_clock::now();
  one_->Shutdown();
  // With 1 s per read, Shutdown can only finish within 8 s by stopping the running job instead of
  // waiting for it to end.
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(8));
  job = Json::parse(one_->StateJson())["job"];
  EXPECT_EQ(job["running"], false);
  EXPECT_EQ(job["error"], "İşlem durduruldu.") << job.dump();
  proxy_->Clear();
}

// A listing written by someone holding the key, with names that are not
// one plain name, a link out of the target and a file whose stored data was
// damaged afterwards.
TEST_F(AgentRestoreTest, HostileEntriesAreCountedNamedErrorsAndNothingLeavesTheTarget) {
  namespace snap = tavro::snapshot;
  const Context ctx = Context::Background();
  auto open = one_->Repo(ctx, kService);
  ASSERT_TRUE(open.ok()) << open.error().text();
  auto& repo = dynamic_cast<adapter::Repo&>(**open);
  const fs::path outside = fs::path(tmp_.path()) / "dışarısı";
  fs::create_directories(outside);
  std::string id;
  tavro::object::ID damaged;
  Error err = tavro::repo::WriteSession(
      ctx, repo.engine(), {.purpose = "test listing"},
      [&](const Context& c, tavro::repo::Writer& w) -> Error {
        ASSIGN_OR_RETURN(auto session, snap::Session::ForWriter(c, w));
        // Stores bytes as one object and returns an entry of the given type that points at it. The
        // entry has mode 0644, a fixed mtime and the byte count as its size.
        auto data = [&](std::string name, const std::string& bytes,
                        const char* type) -> Result<snap::DirEntry> {
          tavro::object::Writer ow = session->objects().NewWriter({});
          RETURN_IF_ERROR(ow.Write(c, bytes));
          snap::DirEntry e;
          ASSIGN_OR_RETURN(e.object_id, ow.Finish(c));
          e.name = std::move(name);
          e.type = type;
          e.mode = 0644;
          e.size = static_cast<int64_t>(bytes.size());
          e.mtime = int64_t{1'700'000'000'000'000'000};
          return e;
        };
        // Builds a folder manifest from the entries, stores it compressed, and returns a "d" entry
        // that carries the manifest's summary.
        auto dir = [&](std::string name,
                       std::vector<snap::DirEntry> entries) -> Result<snap::DirEntry> {
          snap::snapshotfs::DirManifestBuilder b;
          for (auto& e : entries) b.AddEntry(std::move(e));
          snap::DirManifest m = b.Build(int64_t{1'700'000'000'000'000'000}, "");
          snap::DirEntry e;
          ASSIGN_OR_RETURN(e.object_id, snap::snapshotfs::WriteDirManifest(
                                            c, session->objects(), name, m, "zstd-fastest"));
          e.name = std::move(name);
          e.type = "d";
          e.mode = 0755;
          e.summary = m.summary;
          return e;
        };
        std::vector<snap::DirEntry> top;
        // A plain file, a file named "..", a name with a separator that climbs out of the target,
        // and a file whose stored bytes are damaged below.
        for (auto [name, bytes, type] :
             {std::tuple{"iyi.txt", "sağlam", "f"}, std::tuple{"..", "yukarı", "f"},
              std::tuple{"../kaçak.txt", "kaçak", "f"},
              std::tuple{"bozuk.bin", "bu baytlar bozulacak", "f"}}) {
          ASSIGN_OR_RETURN(snap::DirEntry e, data(name, bytes, type));
          if (e.name == "bozuk.bin") damaged = e.object_id;
          top.push_back(std::move(e));
        }
        // A link entry (type "s") whose target is the absolute path of the outside folder.
        ASSIGN_OR_RETURN(snap::DirEntry link, data("dışarı", outside.string(), "s"));
        top.push_back(std::move(link));
        ASSIGN_OR_RETURN(snap::DirEntry inner, data("derin.txt", "derinde", "f"));
        ASSIGN_OR_RETURN(snap::DirEntry sub, dir("alt", {inner}));
        top.push_back(std::move(sub));
        ASSIGN_OR_RETURN(snap::DirEntry root, dir("", std::move(top)));
        snap::Manifest m;
        // The source path is fixed and unrelated to this machine's tree. The restore below gives
        // an explicit target.
        m.source = {repo.target().hostname, repo.target().username, "/home/ayse/Belgeler"};
        m.root_entry = std::move(root);
        ASSIGN_OR_RETURN(id, snap::SaveSnapshot(c, session->manifests(), m));
        return Error();
      });
  ASSERT_TRUE(err.ok()) << err.text();
  // Damage the stored bytes of one file in its pack.
  {
    // The content id leads to the pack blob and to the offset of the object's bytes inside it.
    auto cid = damaged.ContentID();
    ASSERT_TRUE(cid.has_value());
    auto w = repo.engine().NewWriter(ctx, {});
    ASSERT_TRUE(w.ok()) << w.error().text();
    auto info = (*w)->Contents().ContentInfo(ctx, *cid);
    ASSERT_TRUE(info.ok()) << info.error().text();
    auto& storage = repo.engine().BlobStorage();
    velmora::gather::WriteBuffer pack;
    ASSERT_TRUE(storage.GetBlob(ctx, info->pack_blob_id, 0, -1, &pack).ok());
    std::string bytes = pack.ToString();
    // XOR with 0x55 changes one byte in the middle of the packed content. For example, offset 1000
    // and length 40 change byte 1020.
    bytes[info->pack_offset + info->packed_length / 2] ^= 0x55;
    ASSERT_TRUE(
        storage.PutBlob(ctx, info->pack_blob_id, velmora::gather::Bytes::FromView(bytes), {}).ok());
  }

  // The second device has nothing of it cached.
  const fs::path into = fs::path(tmp_.path()) / "hedef";
  Json job = Restore(*two_, id, "", into.string(), false);
  const fs::path root = into / "Belgeler";
  EXPECT_EQ(job["restore"]["target"], root.string());
  // The two files are iyi.txt and alt/derin.txt. The three errors are "..", "../kaçak.txt" and
  // bozuk.bin. The link is neither a file nor an error.
  EXPECT_EQ(job["restore"]["files"], 2) << job.dump();
  EXPECT_EQ(job["restore"]["errors"], 3) << job.dump();
  EXPECT_TRUE(StartsWith(job["error"].get<std::string>(), "3 dosya geri yüklenemedi: "))
      << job.dump();
  std::string named;
  for (const Json& e : job["errList"]) named += e.get<std::string>() + "\n";
  for (const std::string& path :
       {(root / "..").string(), (root / "../kaçak.txt").string(), (root / "bozuk.bin").string()}) {
    // Each error names the entry's path joined onto the restore root, followed by ": ".
    EXPECT_NE(named.find(path + ": "), std::string::npos) << path << " in\n" << named;
  }
  EXPECT_EQ(velmora::testing::ReadAll(root / "iyi.txt"), "sağlam");
  EXPECT_EQ(velmora::testing::ReadAll(root / "alt" / "derin.txt"), "derinde");
  // The link comes back as a link pointing outside, but nothing is written through it.
  EXPECT_EQ(fs::read_symlink(root / "dışarı"), outside);
  std::vector<std::string> left;
  for (const auto& e : fs::recursive_directory_iterator(into)) {
    left.push_back(e.path().lexically_relative(into).string());
  }
  std::sort(left.begin(), left.end());
  // The exact listing of the target: nothing was left of bozuk.bin, and nothing exists beside
  // Belgeler.
  EXPECT_EQ(left, (std::vector<std::string>{"Belgeler", "Belgeler/alt", "Belgeler/alt/derin.txt",
                                            "Belgeler/dışarı", "Belgeler/iyi.txt"}));
  EXPECT_TRUE(fs::is_empty(outside));
  EXPECT_FALSE(fs::exists(into / "kaçak.txt"));
}

}  // namespace
}  // namespace velmora::agent
