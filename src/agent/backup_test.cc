// Backup jobs end to end through the control API's routes: the panel
// emulator hands out the device's keys, s3rver behind the fault proxy's key
// gate holds the repository, secrets live in a real keyring, and the trees
// are real folders.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "adapter/repo.h"
#include "agent/agent.h"
#include "agent/routes.h"
#include "common/json.h"
#include "common/strings.h"
#include "tavro/maintenance/schedule.h"
#include "tavro/restore/folder_restore.h"
#include "tavro/snapshot/snapshots.h"
#include "testing/emulator_process.h"
#include "testing/fault_proxy.h"
#include "testing/s3rver.h"
#include "testing/session_bus.h"
#include "testing/temp_dir.h"

namespace velmora::agent {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using velmora::testing::EmulatorProcess;
using velmora::testing::Fault;
using velmora::testing::FaultProxy;
using velmora::testing::S3rver;

// SetUp skips every AgentBackupTest case unless InSession finds this marker, so the cases run only
// when Driver starts them with the same marker.
constexpr char kMarker[] = "VELMORA_AGENT_BACKUP_KEYRING_SESSION";
// Must agree with the emulator's service entry in SetUp, whose prefix hizmet-7/ is what kPacks
// matches.
constexpr int64_t kService = 7;
// Pack blobs of the service's repository, as the proxy sees their requests.
constexpr char kPacks[] = "hizmet-7/p";

// Runs this binary's AgentBackupTest cases again with the marker and a keyring; it passes only
// when that call returns an empty string.
TEST(AgentBackupInKeyring, Driver) {
  EXPECT_EQ(velmora::testing::RunSelfInSession(
                {.filter = "AgentBackupTest.*", .marker = kMarker, .keyring = true}),
            "");
}

using Tree = std::map<std::string, std::string>;

// Names may contain slashes, as in alt/ikinci.txt, so each file's parent folders are created
// first; binary mode keeps the bytes unchanged.
void WriteTree(const std::string& root, const Tree& files) {
  for (const auto& [name, data] : files) {
    fs::create_directories(fs::path(root + "/" + name).parent_path());
    std::ofstream(root + "/" + name, std::ios::binary) << data;
  }
}

// Keys are paths relative to root, so the result compares directly with the Tree a folder was
// written from; empty folders leave no entry.
Tree ReadTree(const std::string& root) {
  Tree out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (!e.is_regular_file()) continue;
    std::ifstream in(e.path(), std::ios::binary);
    out[fs::relative(e.path(), root).string()] =
        std::string(std::istreambuf_iterator<char>(in), {});
  }
  return out;
}

// Each case gets its own S3rver, fault proxy, emulator, store and logged-in Agent whose service
// already has a repository.
class AgentBackupTest : public ::testing::Test {
 protected:
  // The order follows the links: the proxy needs the server's port, the service entry needs the
  // proxy's endpoint, and the key gate needs the emulator.
  void SetUp() override {
    if (!velmora::testing::InSession(kMarker)) GTEST_SKIP() << "runs inside its driver";
    std::string why;
    server_ = S3rver::Start(VELMORA_SOURCE_DIR, &why);
    if (!server_) GTEST_SKIP() << why;
    proxy_ = FaultProxy::Start(server_->port(), &why);
    ASSERT_TRUE(proxy_) << why;
    Json config = Json::parse(R"({
      "accounts": [{"email": "ayse@example.com", "password": "gizli parola", "name": "Ayşe"}]})");
    // The endpoint is the proxy, not the server, so every storage request passes through the
    // proxy's faults, counters and key gate.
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
    // The proxy judges each request's key with emu_->JudgeKey; the access test relies on this when
    // it suspends the service in the emulator.
    proxy_->SetKeyGate([this](const std::string& key) { return emu_->JudgeKey(key); });

    const std::string root = tmp_.path() + "/cihaz";
    st_ = std::move(*store::Store::Open({root + "/veri", root + "/onbellek", root + "/gunluk"},
                                        emu_->BaseUrl()));
    ASSERT_TRUE(st_->Update([&](store::Config& c) { c.device_name = "Ofis PC"; }).ok());
    agent_ = std::make_unique<Agent>(st_.get(), "1.2.1", nullptr);
    ASSERT_TRUE(agent_->Login(Context::Background(), "ayse@example.com", "gizli parola").ok());
    // The repository is created here, but no folders are chosen: each case picks its own with
    // /folders, since StartBackup refuses a service without folders.
    ASSERT_TRUE(Call("/setup", {{"id", kService}}).ok());
    auto created =
        Call("/password", {{"id", kService}, {"password", "ayşenin deposu"}, {"create", true}});
    ASSERT_TRUE(created.ok()) << created.error().text();
  }
  // The key gate calls emu_, which is destroyed before proxy_ because members go in reverse order,
  // so the gate is cleared first; secrets are deleted because the keyring outlives the case.
  void TearDown() override {
    if (agent_) agent_->Shutdown();
    agent_.reset();
    if (proxy_) proxy_->SetKeyGate(nullptr);
    for (const char* name : {"token", "s3", "parola"}) {
      for (int64_t id : {int64_t{0}, kService}) store::DelSecret(name, id);
    }
  }

  // Runs the route's op directly with a background context, bypassing the HTTP server, token, body
  // limit and route timeout; an empty reply gives a null Json.
  Result<Json> Call(const std::string& path, const Json& fields) {
    for (const auto& route : AllRoutes(*agent_, {})) {
      if (route.path != path) continue;
      ASSIGN_OR_RETURN(control::Data out, route.op(Context::Background(), fields));
      return out.json.empty() ? Json() : Json::parse(out.json);
    }
    return Error::New("no route " + path);
  }
  Json State() { return Json::parse(agent_->StateJson()); }
  Json Service() {
    const Json services = State()["services"];
    for (const Json& s : services) {
      if (s["id"] == kService) return s;
    }
    return Json();
  }

  std::string Folder(const std::string& name, const Tree& files) {
    const std::string path = tmp_.path() + "/agac/" + name;
    fs::create_directories(path);
    WriteTree(path, files);
    return path;
  }

  // Waits for the running job to end; returns it as /state shows it.
  Json WaitJob() {
    // Polls every 50 ms up to 2400 times, about two minutes, and returns the first job /state
    // shows as not running, so a job must already be started.
    for (int i = 0; i < 2400; ++i) {
      Json job = State()["job"];
      if (!job.is_null() && job["running"] == false) return job;
      std::this_thread::sleep_for(milliseconds(50));
    }
    ADD_FAILURE() << "the job did not end";
    return Json();
  }
  Json Backup() {
    auto started = Call("/backup", {{"id", kService}});
    EXPECT_TRUE(started.ok()) << started.error().text();
    return WaitJob();
  }

  // The cast reaches the engine beneath the agent's repository; a failed open or another
  // repository type gives null.
  adapter::Repo* Engine() {
    auto r = agent_->Repo(Context::Background(), kService);
    EXPECT_TRUE(r.ok()) << r.error().text();
    return r.ok() ? dynamic_cast<adapter::Repo*>(r->get()) : nullptr;
  }

  // The snapshot restored with the engine into a fresh folder.
  Tree Restored(const std::string& snapshot_id) {
    // Restores the snapshot into geri-<id> under the temp dir and reads it back, so callers
    // compare it with what was written; any failure yields an empty Tree.
    adapter::Repo* repo = Engine();
    if (!repo) return {};
    const Context ctx = Context::Background();
    auto session = tavro::snapshot::Session::ForReading(ctx, repo->engine());
    EXPECT_TRUE(session.ok());
    auto found = tavro::restore::FindSnapshotEntry(ctx, **session, snapshot_id, "");
    EXPECT_TRUE(found.ok()) << found.error().text();
    if (found.failed()) return {};
    const std::string target = tmp_.path() + "/geri-" + snapshot_id;
    tavro::restore::FolderRestoreOptions o;
    o.target_path = target;
    auto stats = tavro::restore::RestoreToFolder(ctx, found->entry, o);
    EXPECT_TRUE(stats.ok()) << stats.error().text();
    return ReadTree(target);
  }

  // Recorded maintenance runs of every task.
  size_t MaintenanceRuns() {
    adapter::Repo* repo = Engine();
    if (!repo) return 0;
    // Read while maintenance may be writing it: s3rver does not replace
    // a blob atomically, so a torn read counts as none yet.
    auto schedule = tavro::maintenance::GetSchedule(Context::Background(), repo->engine());
    // Sums the recorded runs over every task type; a failed read of the schedule counts as zero.
    size_t n = 0;
    if (schedule.ok()) {
      for (const auto& [type, runs] : schedule->runs) n += runs.size();
    }
    return n;
  }

  velmora::testing::TempDir tmp_;
  std::unique_ptr<S3rver> server_;
  std::unique_ptr<FaultProxy> proxy_;
  std::unique_ptr<EmulatorProcess> emu_;
  std::unique_ptr<store::Store> st_;
  std::unique_ptr<Agent> agent_;
};

TEST_F(AgentBackupTest, EachFolderGetsARestorableSnapshotAndAMissingOneIsNamed) {
  const Tree a = {{"not.txt", "birinci"}, {"alt/ikinci.txt", std::string(70000, 'x')}};
  const Tree b = {{"veri.bin", std::string(200000, 'b') + "son"}};
  const std::string pa = Folder("a", a), pb = Folder("b", b), pc = Folder("c", {{"c.txt", "c"}});
  ASSERT_TRUE(Call("/folders", {{"id", kService}, {"folders", {pa, pb, pc}}}).ok());
  // c was accepted by /folders while it existed; removing it now makes the run meet a missing
  // folder, so the outcome is partial with c's error text.
  fs::remove_all(pc);

  Json job = Backup();
  EXPECT_EQ(job["kind"], "backup");
  EXPECT_EQ(job["trigger"], "manual");
  EXPECT_EQ(job["error"], "");
  // Three files: two in a and one in b; the missing c adds none.
  EXPECT_EQ(job["files"], 3);
  EXPECT_GT(job["uploaded"].get<int64_t>(), 0);
  Json svc = Service();
  EXPECT_EQ(svc["lastStatus"], "partial");
  EXPECT_EQ(svc["lastError"], pc + ": klasöre erişilemiyor: No such file or directory");
  // A partial run stored something, so lastRun is set and differs from the text of a zero Time.
  EXPECT_NE(svc["lastRun"], Time().Rfc3339Local());
  const Json results = svc["lastResults"];
  // Results keep the configured order a, b, c, and c has a result even though it has no snapshot
  // id.
  ASSERT_EQ(results.size(), 3u) << svc.dump();
  EXPECT_EQ(results[0]["path"], pa);
  EXPECT_EQ(results[0]["files"], 2);
  // 7 bytes of not.txt plus 70000 of alt/ikinci.txt give 70007.
  EXPECT_EQ(results[0]["bytes"], 70007);
  EXPECT_EQ(results[1]["path"], pb);
  EXPECT_EQ(results[1]["files"], 1);
  EXPECT_EQ(results[2]["path"], pc);
  EXPECT_FALSE(results[2].contains("id"));
  EXPECT_EQ(job["results"], results);
  EXPECT_EQ(Restored(results[0]["id"]), a);
  EXPECT_EQ(Restored(results[1]["id"]), b);

  // Maintenance follows a run that stored something.
  for (int i = 0; i < 600 && (MaintenanceRuns() == 0 || agent_->MaintenanceRunning()); ++i) {
    // Waits up to 600 × 50 ms until a maintenance run is recorded and maintenance has ended, so
    // the second backup starts after it.
    std::this_thread::sleep_for(milliseconds(50));
  }
  EXPECT_GT(MaintenanceRuns(), 0u);

  // Nothing changed: no new data, the same snapshots stand for the folders.
  proxy_->ResetCount();
  Json again = Backup();
  EXPECT_EQ(again["uploaded"], 0);
  // The proxy's counts were reset before this run, so zero pack PUTs means the run wrote no new
  // pack data.
  EXPECT_EQ(proxy_->Count("PUT", kPacks), 0);
  const Json second = Service()["lastResults"];
  ASSERT_EQ(second.size(), 3u);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(second[i]["unchanged"], true);
    EXPECT_EQ(second[i]["id"], results[i]["id"]);
  }
}

// The only folder's path now holds a file, so no snapshot is made: the run is an error with that
// folder's text, lastRun stays zero and no maintenance follows.
TEST_F(AgentBackupTest, EveryFolderFailingIsAnErrorAndKeepsTheLastRun) {
  const std::string pa = Folder("a", {{"x", "x"}});
  ASSERT_TRUE(Call("/folders", {{"id", kService}, {"folders", {pa}}}).ok());
  fs::remove_all(pa);
  std::ofstream(pa) << "a file where the folder was";
  Json job = Backup();
  Json svc = Service();
  EXPECT_EQ(svc["lastStatus"], "error");
  EXPECT_EQ(svc["lastError"], pa + ": klasöre erişilemiyor: bir klasör değil");
  EXPECT_EQ(job["error"], svc["lastError"]);
  EXPECT_EQ(svc["lastRun"], Time().Rfc3339Local());
  EXPECT_EQ(MaintenanceRuns(), 0u);
}

// Pack uploads are slowed so the cancel lands mid-run; folder a's snapshot must survive, lastRun
// stays unset and no maintenance starts.
TEST_F(AgentBackupTest, CancellingDuringAnUploadKeepsTheEarlierFoldersAndSkipsMaintenance) {
  const Tree a = {{"a.txt", "önceki klasör"}};
  const std::string pa = Folder("a", a), pb = Folder("b", {{"b.txt", "sonraki klasör"}});
  ASSERT_TRUE(Call("/folders", {{"id", kService}, {"folders", {pa, pb}}}).ok());
  Fault slow = Fault::Delay("PUT", milliseconds(1500), -1);
  slow.target_has = kPacks;
  proxy_->Add(slow);
  ASSERT_TRUE(Call("/backup", {{"id", kService}}).ok());
  // The second folder's pack is on its way.
  for (int i = 0; i < 600 && proxy_->Count("PUT", kPacks) < 2; ++i) {
    std::this_thread::sleep_for(milliseconds(20));
  }
  ASSERT_GE(proxy_->Count("PUT", kPacks), 2);
  ASSERT_TRUE(Call("/cancel", {}).ok());
  Json job = WaitJob();
  EXPECT_EQ(job["error"], "İşlem durduruldu.");
  Json svc = Service();
  EXPECT_EQ(svc["lastStatus"], "cancelled");
  EXPECT_EQ(svc["lastError"], "İşlem durduruldu.");
  // A cancelled run does not count as storing something, so lastRun keeps the zero Time even
  // though folder a was saved.
  EXPECT_EQ(svc["lastRun"], Time().Rfc3339Local());
  ASSERT_GE(svc["lastResults"].size(), 1u);
  EXPECT_EQ(svc["lastResults"][0]["path"], pa);
  EXPECT_EQ(Restored(svc["lastResults"][0]["id"]), a);
  std::this_thread::sleep_for(milliseconds(500));
  EXPECT_FALSE(agent_->MaintenanceRunning());
  EXPECT_EQ(MaintenanceRuns(), 0u);

  proxy_->Clear();
  Backup();
  EXPECT_EQ(Service()["lastStatus"], "ok");
}

// With a 200 ms watch and slowed uploads, the service is suspended while uploading; the job must
// stop with the access text and the opened repository must be dropped.
TEST_F(AgentBackupTest, AccessClosedDuringARunIsAnErrorWithTheAccessText) {
  const std::string pa = Folder("a", {{"a.txt", "a"}});
  ASSERT_TRUE(Call("/folders", {{"id", kService}, {"folders", {pa}}}).ok());
  agent_->SetAccessWatchPeriod(milliseconds(200));
  auto before = agent_->Repo(Context::Background(), kService);
  ASSERT_TRUE(before.ok());
  Fault slow = Fault::Delay("PUT", milliseconds(1500), -1);
  slow.target_has = kPacks;
  proxy_->Add(slow);
  ASSERT_TRUE(Call("/backup", {{"id", kService}}).ok());
  for (int i = 0; i < 600 && proxy_->Count("PUT", kPacks) < 1; ++i) {
    std::this_thread::sleep_for(milliseconds(20));
  }
  ASSERT_EQ(emu_->Send("POST", "/_emulator/service",
                       Json{{"id", kService}, {"status", "suspended"}}.dump())
                ->first,
            200);
  Json job = WaitJob();
  const char* text = "Depoya erişim kapatıldı (cihaz iptal edildi ya da hizmet askıya alındı).";
  EXPECT_EQ(job["error"], text);
  Json svc = Service();
  EXPECT_EQ(svc["lastStatus"], "error");
  EXPECT_EQ(svc["lastError"], text);
  EXPECT_EQ(svc["lastRun"], Time().Rfc3339Local());
  // The repository opened with the refused keys is gone.
  auto after = agent_->Repo(Context::Background(), kService);
  // Either opening now fails or it gives a different object from before, so the cached repository
  // was dropped.
  EXPECT_TRUE(after.failed() || *after != *before);
}

// Pack PUTs answer 403 with QuotaExceeded; the job shows the full-storage text, the folder result
// keeps the raw code, and the next run succeeds once faults are cleared.
TEST_F(AgentBackupTest, AFullBucketFailsTheRunWithItsTextAndTheNextRunSucceeds) {
  const Tree a = {{"a.txt", "dolu alan"}};
  const std::string pa = Folder("a", a);
  ASSERT_TRUE(Call("/folders", {{"id", kService}, {"folders", {pa}}}).ok());
  Fault full = Fault::Answer(
      "PUT", 403, "<Error><Code>QuotaExceeded</Code><Message>Bucket is full</Message></Error>", -1);
  full.target_has = kPacks;
  proxy_->Add(full);
  Json job = Backup();
  Json svc = Service();
  EXPECT_EQ(svc["lastStatus"], "error");
  EXPECT_EQ(job["error"],
            "Yedekleme alanınız dolu. Eski yedekleri silin ya da paketinizi büyütün.");
  ASSERT_EQ(svc["lastResults"].size(), 1u);
  EXPECT_NE(svc["lastResults"][0]["error"].get<std::string>().find("QuotaExceeded"),
            std::string::npos)
      << svc.dump();
  EXPECT_EQ(svc["lastRun"], Time().Rfc3339Local());

  proxy_->Clear();
  Backup();
  svc = Service();
  EXPECT_EQ(svc["lastStatus"], "ok") << svc.dump();
  EXPECT_EQ(Restored(svc["lastResults"][0]["id"]), a);
}

}  // namespace
}  // namespace velmora::agent
