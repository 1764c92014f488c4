/*
 * Tests the Agent's single job slot, cancelling and finishing jobs, the state JSON, settings
 * checks, how the upload limit reaches open repositories, and the order of steps in shutdown. It
 * also covers how Friendly and Denied map errors, and how Newer compares versions. Each AgentTest
 * case opens an empty store in a temp directory named by pid and test name, then builds an Agent
 * on it with version "1.2.1" and no log. Jobs are driven by hand: StartJob claims the slot and
 * returns a job with its context, the test attaches progress or errors, and FinishJob releases the
 * slot using the context's error. FriendlyTest also runs a real S3 client against loopback servers
 * that are closed, never answer, or refuse.
 */
#include "agent/agent.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "adapter/errors.h"
#include "common/http_client.h"
#include "common/json.h"
#include "common/strings.h"
#include "tavro/blob/errors.h"
#include "tavro/blob/s3/s3_storage.h"
#include "testing/loopback_port.h"

namespace velmora::agent {
namespace {

namespace fs = std::filesystem;
using tavro::blob::kAccessDenied;
using tavro::blob::kQuotaExceeded;

class AgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The pid and the test name keep parallel test processes and separate cases from sharing one
    // directory.
    root_ = fs::temp_directory_path() /
            ("agent_test_" + std::to_string(::getpid()) + "_" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Removes what a crashed earlier run left behind, so the store always opens empty.
    fs::remove_all(root_);
    store::Dirs dirs{(root_ / "d").string(), (root_ / "c").string(), (root_ / "l").string()};
    st_ = std::move(*store::Store::Open(dirs, "https://panel.example"));
    // The agent gets st_.get(), a raw pointer, so the store must outlive it; the last argument is
    // the log, which is left empty here.
    agent_ = std::make_unique<Agent>(st_.get(), "1.2.1", nullptr);
  }
  void TearDown() override {
    // Destroys the agent before removing its directory, because the agent still points into st_.
    agent_.reset();
    fs::remove_all(root_);
  }
  // Parses StateJson again on every call, so each check sees a fresh snapshot.
  Json State() { return Json::parse(agent_->StateJson()); }

  fs::path root_;
  std::unique_ptr<store::Store> st_;
  std::unique_ptr<Agent> agent_;
};

// Eight threads race for the one job slot. Exactly one StartJob succeeds and the other seven get
// kJobBusy, checked by both text and kind, so the two counters always add up to 8.
TEST_F(AgentTest, OnlyOneJobAtATimeUnderRace) {
  std::atomic<int> started{0}, busy{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      // The store holds no service 1, yet StartJob still succeeds, so only the busy slot decides
      // the outcome.
      auto r = agent_->StartJob("backup", 1, true);
      if (r.ok()) {
        ++started;
      } else {
        EXPECT_EQ(r.error().text(), kJobBusy.text);
        EXPECT_TRUE(r.error().Is(kJobBusy));
        ++busy;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(started, 1);
  EXPECT_EQ(busy, 7);
}

TEST_F(AgentTest, CancelledJobEndsStoppedAndStaysVisible) {
  agent_->CancelJob();  // nothing running: no effect, no failure
  auto started = agent_->StartJob("backup", 4, false);
  ASSERT_TRUE(started.ok());
  auto prog = std::make_shared<Progress>();
  // Progress is attached after the start; CurrentJob then reads its live counters, files 5 and the
  // current path.
  started->job->prog = prog;
  prog->files = 5;
  prog->SetCurrent("/home/u/a.txt");
  auto live = agent_->CurrentJob();
  EXPECT_EQ(live->files, 5);
  EXPECT_EQ(live->current, "/home/u/a.txt");

  // Cancelling ends the job's context, so ctx.Err() is kCanceled, but the slot stays taken until
  // FinishJob.
  agent_->CancelJob();
  EXPECT_TRUE(started->ctx.Err().Is(kCanceled));
  // An error added after the cancel is still counted: errors becomes 1 and errList holds its text.
  prog->AddError("okunamadı: x");
  // Finishing with the cancel error gives the stopped message, clears current, sets finished to a
  // real time instead of the zero time, and adds no results key.
  agent_->FinishJob(started->job, started->ctx.Err());

  Json s = State();
  ASSERT_TRUE(s["job"].is_object());
  EXPECT_EQ(s["job"]["running"], false);
  EXPECT_EQ(s["job"]["error"], "İşlem durduruldu.");
  EXPECT_EQ(s["job"]["current"], "");
  EXPECT_EQ(s["job"]["errors"], 1);
  EXPECT_EQ(s["job"]["errList"][0], "okunamadı: x");
  EXPECT_NE(s["job"]["finished"], "0001-01-01T00:00:00Z");
  EXPECT_FALSE(s["job"].contains("results"));
  agent_->CancelJob();  // finished job: no effect
  EXPECT_TRUE(agent_->StartJob("restore", 4, true).ok()) << "a finished job frees the slot";
}

TEST_F(AgentTest, ErrorSetEarlierIsKept) {
  auto started = agent_->StartJob("backup", 1, true);
  // An error text already set on the job wins over the error later passed to FinishJob.
  started->job->error = "Depoya erişim kapatıldı.";
  agent_->FinishJob(started->job, Error::New("context canceled"));
  EXPECT_EQ(agent_->CurrentJob()->error, "Depoya erişim kapatıldı.");
}

TEST_F(AgentTest, WrongPasswordMarksServiceNotReady) {
  // services is keyed by id, so Update creates entry 3 and marks it ready.
  ASSERT_TRUE(st_->Update([](store::Config& c) { c.services[3].ready = true; }).ok());
  auto started = agent_->StartJob("backup", 3, true);
  // Wrapping does not hide kBadPassword: FinishJob still picks the password-changed message and
  // clears the ready flag of service 3.
  agent_->FinishJob(started->job, Error::New(adapter::kBadPassword).Wrap("depo açılamadı"));
  EXPECT_EQ(agent_->CurrentJob()->error,
            "Şifreleme parolası başka bir cihazda değiştirildi. Yedeklemeye devam etmek için yeni "
            "parolayı girin.");
  EXPECT_FALSE(st_->Get().services[3].ready);
}

TEST_F(AgentTest, StateReportsSettingsUpdateAndSignInTruthfully) {
  ASSERT_TRUE(st_->Update([](store::Config& c) {
                   c.device_id = 5;  // a device id without a stored token is signed out
                   store::Update u;
                   // "v1.2.1" equals the running "1.2.1" once the v is ignored, so no update is
                   // reported.
                   u.version = "v1.2.1";
                   c.latest = std::make_shared<store::Update>(u);
                   // Service 20 is ready and has folders and an hourly schedule, so it gets a real
                   // nextRun. Service 3 is not ready, so its nextRun stays the zero time.
                   c.services[20].id = 20;
                   c.services[20].ready = true;
                   c.services[20].folders = {"/x"};
                   c.services[20].schedule = {"hourly", 0, 0, 0};
                   c.services[3].id = 3;
                   c.services[3].schedule = {"hourly", 0, 0, 0};
                 })
                  .ok());
  Json s = State();
  EXPECT_EQ(s["version"], "1.2.1");
  EXPECT_EQ(s["loggedIn"], false);
  EXPECT_TRUE(s["update"].is_null()) << "the running version is not an update";
  EXPECT_EQ(s["platform"], "linux");
  EXPECT_EQ(s["services"].size(), 2u);
  EXPECT_EQ(s["services"][0]["id"], 3) << "ascending service id";
  EXPECT_EQ(s["services"][0]["nextRun"], "0001-01-01T00:00:00Z") << "not ready";
  EXPECT_NE(s["services"][1]["nextRun"], "0001-01-01T00:00:00Z");
  // These are the default settings of a fresh store.
  EXPECT_EQ(s["settings"], Json::parse(R"({"pauseOnBattery":true,"pauseOnMetered":true,)"
                                       R"("uploadLimitMbps":0,"lang":""})"));
  // Key order is checked as well, so StateJson must emit the fields in this order; the loop relies
  // on Json keeping insertion order.
  std::vector<std::string> keys;
  for (auto it = s.begin(); it != s.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"version", "loggedIn", "revoked", "userName",
                                            "userEmail", "deviceName", "panelUrl", "autostart",
                                            "services", "job", "update", "settings", "onBattery",
                                            "meteredSupported", "platform"}));

  ASSERT_TRUE(st_->Update([](store::Config& c) {
                   store::Update u;
                   u.version = "1.10.0";
                   c.latest = std::make_shared<store::Update>(u);
                 })
                  .ok());
  // "1.10.0" beats "1.2.1" because each part is compared as a number (10 > 2), not as text.
  EXPECT_EQ(State()["update"]["version"], "1.10.0");
}

TEST_F(AgentTest, SetSettingsValidates) {
  // The limit must lie in 0..10000; both -1 and 10001 fail with the same text.
  EXPECT_EQ(agent_->SetSettings(true, true, 10001, "tr").text(), "geçersiz hız sınırı");
  EXPECT_EQ(agent_->SetSettings(true, true, -1, "tr").text(), "geçersiz hız sınırı");
  // An unsupported language such as "de" is saved as "", while "en" is kept.
  ASSERT_TRUE(agent_->SetSettings(false, true, 10000, "de").ok());
  auto c = st_->Get();
  EXPECT_FALSE(c.pause_on_battery);
  EXPECT_EQ(c.upload_limit_mbps, 10000);
  EXPECT_EQ(c.lang, "");
  ASSERT_TRUE(agent_->SetSettings(false, false, 8, "en").ok());
  EXPECT_EQ(st_->Get().lang, "en");
}

// Records the last upload limit it was given and whether Close was called.
class RecordingRepo : public OpenRepo {
 public:
  Error SetUploadLimit(double bps) override {
    limit = bps;
    return Error();
  }
  Error Close() override {
    closed = true;
    return Error();
  }
  // -1 means SetUploadLimit was never called.
  double limit = -1;
  bool closed = false;
};

TEST_F(AgentTest, UploadLimitReachesOpenRepositoriesAndShutdownClosesThem) {
  auto repo = std::make_shared<RecordingRepo>();
  // PutRepo registers the repo under service 1, so later settings and shutdown reach it.
  agent_->PutRepo(1, repo);
  ASSERT_TRUE(agent_->SetSettings(true, true, 8, "").ok());
  // 8 Mbps is 8,000,000 bits/s, which is 1,000,000 bytes/s, so repositories receive the limit in
  // bytes per second.
  EXPECT_DOUBLE_EQ(repo->limit, 1'000'000);
  auto started = agent_->StartJob("backup", 1, true);
  agent_->Shutdown(std::chrono::milliseconds(50));  // the job never finishes here
  // Shutdown cancels both the job's context and the agent's context, and closes the repositories
  // even though the job never called FinishJob.
  EXPECT_TRUE(started->ctx.Done());
  EXPECT_TRUE(agent_->ctx().Done());
  EXPECT_TRUE(repo->closed);
}

TEST_F(AgentTest, ShutdownClosesRepositoriesOnlyAfterTheJobHasStopped) {
  std::atomic<bool> job_stopped = false;
  // Close records whether the job had already stopped at the moment it ran.
  struct WatchingRepo : OpenRepo {
    std::atomic<bool>* job_stopped;
    bool closed_after_job = false;
    Error SetUploadLimit(double) override { return Error(); }
    Error Close() override {
      closed_after_job = job_stopped->load();
      return Error();
    }
  };
  auto repo = std::make_shared<WatchingRepo>();
  repo->job_stopped = &job_stopped;
  agent_->PutRepo(1, repo);
  auto started = agent_->StartJob("backup", 1, true);
  ASSERT_TRUE(started.ok());
  // A job that takes a while to wind down after it is cancelled.
  agent_->Spawn([&, job = started->job, ctx = started->ctx] {
    (void)ctx.SleepFor(std::chrono::minutes(5));
    // The extra 400 ms after the cancel wakes the sleep means that closing the repositories too
    // early would be caught.
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    // The flag is set before FinishJob, so it reads true only if Close waits for the job to
    // finish.
    job_stopped = true;
    agent_->FinishJob(job, ctx.Err());
  });
  // No timeout is given; the check below holds only if this call waits past the job's 400 ms
  // wind-down.
  agent_->Shutdown();
  EXPECT_TRUE(repo->closed_after_job);
  // The job finished with its cancelled context, so it shows the stopped message.
  EXPECT_EQ(agent_->CurrentJob()->error, "İşlem durduruldu.");
}

// Friendly decides by the error's kind, not its words. Canceled, quota, access denied and host not
// found get fixed texts, and host not found also appends the raw text in parentheses. Every other
// error, kTlsFailure included, keeps its own text.
TEST(FriendlyTest, Table) {
  struct Case {
    Error err;
    std::string want;
  } cases[] = {
      {Error::New(kCanceled).Wrap("yükleme"), "İşlem durduruldu."},
      {Error::New(kQuotaExceeded, "put: QuotaExceeded"),
       "Yedekleme alanınız dolu. Eski yedekleri silin ya da paketinizi büyütün."},
      // A full quota wins over a refusal.
      {Error::New(kAccessDenied, "quota and Forbidden").Wrap(kQuotaExceeded, "put"),
       "Yedekleme alanınız dolu. Eski yedekleri silin ya da paketinizi büyütün."},
      {Error::New(kAccessDenied, "get: AccessDenied"),
       "Depoya erişim reddedildi: bu cihazın erişimi kapatılmış ya da hizmet askıda olabilir."},
      {Error::New(http::kHostNotFound, "dial tcp: lookup x: no such host"),
       "Yedekleme sunucusuna ulaşılamadı; internet bağlantınızı kontrol edin. (dial tcp: lookup x: "
       "no such host)"},
      {Error::New("Quota"), "Quota"},
      {Error::New("başka bir hata"), "başka bir hata"},
      // The words alone no longer decide; only what the error is.
      {Error::New("put: QuotaExceeded quota"), "put: QuotaExceeded quota"},
      {Error::New("403 Forbidden AccessDenied"), "403 Forbidden AccessDenied"},
      {Error::New("connection refused; no such host; i/o timeout"),
       "connection refused; no such host; i/o timeout"},
      {Error::New(http::kTlsFailure, "SSL connect error"), "SSL connect error"},
  };
  for (const auto& c : cases) EXPECT_EQ(Friendly(c.err), c.want) << c.err.text();
}

// A loopback stand-in for a storage service that answers every request with
// one S3 error.
class RefusingStore {
 public:
  // Answers every GET and PUT path with the same status and XML body.
  RefusingStore(int status, std::string xml) {
    server_.set_error_handler([](const httplib::Request&, httplib::Response&) {});
    auto answer = [status, xml](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      res.set_content(xml, "application/xml");
    };
    server_.Get(".*", answer);
    server_.Put(".*", answer);
    // Binds to a free port on loopback; Endpoint reports that port.
    port_ = server_.bind_to_any_port("127.0.0.1");
    // Serves on its own thread; the constructor then polls every millisecond until the server is
    // running.
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~RefusingStore() {
    // stop makes listen_after_bind return, so the join cannot hang.
    server_.stop();
    thread_.join();
  }
  // Gives host:port with no scheme; the client reaches it over plain HTTP because each case sets
  // do_not_use_tls.
  std::string Endpoint() const { return StrCat("127.0.0.1:", port_); }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
};

// Each case opens a real S3Storage, expects the open to fail, then checks the wrapped error's
// kind, its Friendly text and Denied.
TEST(FriendlyTest, ErrorsOfTheRealStorageStack) {
  using testing::LoopbackPort;
  // For network failures the expected text is this prefix, then err.text(), then ")".
  constexpr std::string_view kUnreachable =
      "Yedekleme sunucusuna ulaşılamadı; internet bağlantınızı kontrol edin. (";
  // closed refuses connections; silent accepts them but never answers, which is the timeout case.
  LoopbackPort closed(false), silent(true);
  ASSERT_NE(closed.port(), 0);
  ASSERT_NE(silent.port(), 0);
  RefusingStore denied(403,
                       "<Error><Code>AccessDenied</Code><Message>Access Denied</Message></Error>");
  RefusingStore wrong_key(403, "<Error><Code>InvalidAccessKeyId</Code></Error>");
  RefusingStore full(403, "<Error><Code>QuotaExceeded</Code><Message>full</Message></Error>");
  tavro::blob::s3::HttpOptions impatient;
  // A one-second stall limit makes the silent endpoint fail quickly with kTimedOut.
  impatient.stall_timeout = std::chrono::seconds(1);
  struct Case {
    const char* name;
    std::string endpoint;
    const ErrorKind* kind;
    std::string want;  // "" for the unreachable text around the error's own
    // true only for the AccessDenied and InvalidAccessKeyId replies; the quota reply is also a 403
    // but is not a refusal.
    bool denied;
  } cases[] = {
      {"connection refused", closed.Endpoint(), &http::kConnectionRefused, "", false},
      // Names under .invalid are refused before any resolver is asked.
      {"unknown host", "depo.velmora.invalid", &http::kHostNotFound, "", false},
      {"accepted, never answered", silent.Endpoint(), &http::kTimedOut, "", false},
      {"access denied", denied.Endpoint(), &kAccessDenied,
       "Depoya erişim reddedildi: bu cihazın erişimi kapatılmış ya da hizmet askıda olabilir.",
       true},
      {"unknown key", wrong_key.Endpoint(), &kAccessDenied,
       "Depoya erişim reddedildi: bu cihazın erişimi kapatılmış ya da hizmet askıda olabilir.",
       true},
      {"quota", full.Endpoint(), &kQuotaExceeded,
       "Yedekleme alanınız dolu. Eski yedekleri silin ya da paketinizi büyütün.", false},
  };
  for (const Case& c : cases) {
    tavro::blob::s3::Options o;
    o.bucket_name = "yedek";
    o.endpoint = c.endpoint;
    o.do_not_use_tls = true;
    o.access_key_id = "AKIA";
    o.secret_access_key = "gizli";
    o.region = "us-east-1";
    auto st = tavro::blob::s3::S3Storage::NewUnwrapped(Context::Background(), o, impatient);
    ASSERT_TRUE(st.failed()) << c.name;
    // Wrapping adds context, and Is still finds the kind underneath.
    Error err = st.error().Wrap("depo okunamadı");
    EXPECT_TRUE(err.Is(*c.kind)) << c.name << ": " << err.text();
    std::string want = c.want.empty() ? StrCat(kUnreachable, err.text(), ")") : c.want;
    EXPECT_EQ(Friendly(err), want) << c.name;
    EXPECT_EQ(Denied(err), c.denied) << c.name;
  }
}

// Newer(a, b) is true only when a is strictly newer. A leading v is ignored and parts compare as
// numbers (1.10.0 > 1.9.9). In these cases equal versions, a non-numeric part, an extra fourth
// part and an empty string all give false.
TEST(NewerTest, Table) {
  struct Case {
    const char *a, *b;
    bool want;
  } cases[] = {
      {"1.2.2", "1.2.1", true},    {"v1.3", "1.2.9", true},   {"1.2.1", "v1.2.1", false},
      {"1.10.0", "1.9.9", true},   {"1.2", "1.2.0", false},   {"1.2.x", "1.2.0", false},
      {"2.0.0.9", "2.0.0", false}, {"1.2.1", "1.2.2", false}, {"", "0.0.1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(Newer(c.a, c.b), c.want) << c.a << " vs " << c.b;
}

}  // namespace
}  // namespace velmora::agent
