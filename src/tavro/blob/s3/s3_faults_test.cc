// The S3 back end under a misbehaving server: a fault-injecting proxy in
// front of s3rver answers with errors, stalls, cuts connections and spoils
// bodies. Retries go through the retrying wrapper on a fake clock, so
// attempts and sleeps are counted exactly and take no real time.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tavro/blob/retrying.h"
#include "tavro/blob/s3/s3_storage.h"
#include "tavro/blob/s3/testing/s3rver_options.h"
#include "testing/fault_proxy.h"

namespace tavro::blob::s3 {
namespace {

using namespace std::chrono_literals;
using velmora::gather::Bytes;
using velmora::gather::WriteBuffer;
using velmora::testing::Fault;
using velmora::testing::FaultProxy;
// Shared background context; the tests that need a deadline derive their own from it.
const Context kCtx = Context::Background();

// Builds an XML error body with the Code and Message elements TranslateError reads, so
// S3Error("SlowDown", "Please reduce your request rate.") ends up as "SlowDown: Please reduce your
// request rate." in the error text.
std::string S3Error(const std::string& code, const std::string& message) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>" + code + "</Code><Message>" +
         message + "</Message><RequestId>4442587FB7D0A2F9</RequestId></Error>";
}

// Secret key of the stores under test; ExpectNoSecret checks that it shows up in no error text and
// no retry log line.
const std::string kSecret = "s3cr3t-must-never-show";
// Blob written in SetUp, so every test starts with it present.
const std::string kBlob = "p0123456789abcdef";
// 36 bytes; the GetRange operation reads bytes 10 to 15 of it, so a correct range read yields
// kData.substr(10, 6).
const std::string kData = "0123456789abcdefghijklmnopqrstuvwxyz";

// Sleeps of a retry sequence that failed `n` times: 100 ms growing by 1.5.
std::vector<Clock::Duration> Backoff(int n) {
  std::vector<Clock::Duration> out;
  std::chrono::nanoseconds d = 100ms;
  for (int i = 0; i < n; ++i) {
    out.push_back(d);
    // Each step multiplies the nanosecond count by 1.5 and truncates, so Backoff(3) is 100 ms, 150
    // ms and 225 ms.
    d = std::chrono::nanoseconds(static_cast<int64_t>(static_cast<double>(d.count()) * 1.5));
  }
  return out;
}

// One s3rver serves the whole suite, and each test gets a fresh fault proxy in front of it. A raw
// S3Storage talks through the proxy, and a RetryingStorage wraps it on a fake clock.
class S3FaultTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Released into a raw static pointer so the server outlives each test; on failure why_ keeps
    // the reason for the skips in SetUp.
    server_ = testing::S3rver::Start(VELMORA_SOURCE_DIR, &why_).release();
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  void SetUp() override {
    // Every test is skipped, not failed, when s3rver could not be started.
    if (server_ == nullptr) GTEST_SKIP() << why_;
    std::string why;
    proxy_ = FaultProxy::Start(server_->port(), &why);
    ASSERT_TRUE(proxy_) << why;
    // Built once per test with default HTTP options; every retrying store that Fresh makes wraps
    // this same instance.
    raw_ = Open({});
    ASSERT_TRUE(raw_);
    Fresh();
    ASSERT_TRUE(store_->PutBlob(kCtx, kBlob, Bytes::FromView(kData), {}).ok());
    // Fresh already reset the count, but the PUT above added one; resetting again keeps it out of
    // the tests' request counts.
    proxy_->ResetCount();
  }

  // A back end that talks to s3rver through the proxy.
  std::shared_ptr<S3Storage> Open(HttpOptions http) {
    Options o = testing::S3rverOptions(*server_, "faults/");
    o.endpoint = proxy_->endpoint();
    o.secret_access_key = kSecret;  // s3rver checks the key id only
    auto s = S3Storage::NewUnwrapped(kCtx, o, http);
    // EXPECT rather than ASSERT because the function returns a value; callers assert on the null
    // result instead.
    EXPECT_TRUE(s.ok()) << s.error().text();
    return s.ok() ? *s : nullptr;
  }

  // Runs one operation of the retrying store; GET results land in out_.
  Error Run(const std::string& op) {
    // Whole object: offset 0 with length -1.
    if (op == "GetBlob") return store_->GetBlob(kCtx, kBlob, 0, -1, &out_);
    // Six bytes from offset 10, sent as the header "bytes=10-15".
    if (op == "GetRange") return store_->GetBlob(kCtx, kBlob, 10, 6, &out_);
    // Only the error is kept; the metadata is dropped.
    if (op == "GetMetadata") return store_->GetMetadata(kCtx, kBlob).error();
    if (op == "PutBlob") return store_->PutBlob(kCtx, kBlob, Bytes::FromView(kData), {});
    if (op == "DeleteBlob") return store_->DeleteBlob(kCtx, kBlob);
    ADD_FAILURE() << "unknown operation " << op;
    return Error::New("unknown operation");
  }
  // Method the proxy sees for each operation, used to aim a fault at it and to count its requests;
  // both reads, and any unknown name, map to GET.
  static std::string MethodOf(const std::string& op) {
    if (op == "GetMetadata") return "HEAD";
    if (op == "PutBlob") return "PUT";
    if (op == "DeleteBlob") return "DELETE";
    return "GET";
  }
  // Forgets faults, counted requests, sleeps and log lines before a new
  // case; a new retrying store runs on a new fake clock.
  void Fresh() {
    proxy_->ResetCount();
    proxy_->Clear();
    // A new fake clock so Sleeps() and TotalSlept() hold only this case's waits.
    clock_ = std::make_unique<FakeClock>();
    log_.clear();
    RetryOptions retry;
    retry.clock = clock_.get();
    // Every debug line of the retry wrapper lands in log_; capturing this is sound because the
    // fixture owns store_ too.
    retry.debug_log = [this](std::string_view line) { log_.emplace_back(line); };
    // Wraps the same raw_, so the faults the proxy holds reach every retry attempt.
    store_ = std::make_shared<RetryingStorage>(raw_, retry);
  }
  void ExpectNoSecret(const Error& err) {
    EXPECT_EQ(err.text().find(kSecret), std::string::npos) << err.text();
    for (const auto& line : log_) EXPECT_EQ(line.find(kSecret), std::string::npos) << line;
  }

  static testing::S3rver* server_;
  static std::string why_;
  std::unique_ptr<FaultProxy> proxy_;
  std::shared_ptr<S3Storage> raw_;
  std::shared_ptr<RetryingStorage> store_;
  std::unique_ptr<FakeClock> clock_;
  std::vector<std::string> log_;
  WriteBuffer out_;
};
// Stays null until SetUpTestSuite manages to start s3rver, and TearDownTestSuite nulls it again.
testing::S3rver* S3FaultTest::server_ = nullptr;
std::string S3FaultTest::why_;

TEST_F(S3FaultTest, KeyGateRefusesUnknownAndSuspendedKeysAsS3Does) {
  // The proxy judges the access key id of each request: kValid passes the request on to s3rver,
  // and the other verdicts get a 403 refusal whose code the cases below expect.
  proxy_->SetKeyGate([](const std::string& key) {
    if (key == "CIHAZ-1") return velmora::testing::KeyVerdict::kValid;
    if (key == "ASKIDA") return velmora::testing::KeyVerdict::kSuspended;
    return velmora::testing::KeyVerdict::kUnknown;
  });
  // A raw store whose key id is the given one; the secret stays as S3rverOptions sets it.
  auto with_key = [&](const char* key) {
    Options o = testing::S3rverOptions(*server_, "faults/");
    o.endpoint = proxy_->endpoint();
    o.access_key_id = key;
    return S3Storage::NewUnwrapped(kCtx, o, {});
  };
  auto valid = with_key("CIHAZ-1");
  ASSERT_TRUE(valid.ok());
  ASSERT_TRUE((*valid)->GetBlob(kCtx, kBlob, 0, -1, &out_).ok()) << "passed on to s3rver";
  EXPECT_EQ(out_.ToString(), kData);

  struct Case {
    const char* key;
    const char* code;
  } cases[] = {{"S3RVER-ESKI", "InvalidAccessKeyId"}, {"ASKIDA", "AccessDenied"}};
  for (const Case& c : cases) {
    // Setting up the back end may already ask the store something.
    auto refused = with_key(c.key);
    // When creation itself failed, for instance while reading the storage config, its error is
    // checked in place of the GET's.
    Error get = refused.ok() ? (*refused)->GetBlob(kCtx, kBlob, 0, -1, &out_) : refused.error();
    // Both refusals must reach kAccessDenied through the 403 branch of TranslateError, keep the S3
    // code in the payload and carry status 403.
    EXPECT_TRUE(get.Is(kAccessDenied)) << get.text();
    EXPECT_EQ(get.Payload().code, std::optional<std::string>(c.code)) << get.text();
    EXPECT_EQ(get.Payload().status, 403);
  }
}

TEST_F(S3FaultTest, PassingFaultsAreRetriedOnTheBackoffSchedule) {
  struct Case {
    std::string name;
    Fault fault;
    std::vector<std::string> ops;
  } cases[] = {
      {"500 InternalError",
       Fault::Answer("", 500, S3Error("InternalError", "We encountered an internal error.")),
       {"PutBlob", "GetBlob", "GetRange", "GetMetadata", "DeleteBlob"}},
      {"503 SlowDown",
       Fault::Answer("", 503, S3Error("SlowDown", "Please reduce your request rate.")),
       {"PutBlob", "GetBlob", "GetRange", "GetMetadata", "DeleteBlob"}},
      {"429 without XML",
       Fault::Answer("", 429, "Too Many Requests"),
       {"PutBlob", "GetBlob", "GetMetadata", "DeleteBlob"}},
      {"connection cut mid-body", Fault::CutBody("GET", 3), {"GetBlob", "GetRange"}},
  };
  // Each fault is tried against each of its listed operations, on a fresh store and clock.
  for (const auto& c : cases) {
    for (const auto& op : c.ops) {
      SCOPED_TRACE(c.name + " on " + op);
      Fresh();
      Fault f = c.fault;
      // The method given to Fault::Answer is empty and is set here from the operation.
      f.method = MethodOf(op);
      // The first three matching requests get the fault and the fourth reaches s3rver.
      f.times = 3;
      proxy_->Add(f);
      Error err = Run(op);
      ASSERT_TRUE(err.ok()) << err.text();
      // Three failed attempts plus the successful one.
      EXPECT_EQ(proxy_->Count(f.method), 4);
      // One sleep after each failure: 100, 150 and 225 ms.
      EXPECT_EQ(clock_->Sleeps(), Backoff(3));
      ASSERT_EQ(log_.size(), 3u);
      // The third log line announces the third sleep, 225 ms.
      EXPECT_NE(log_[2].find("(#2), sleeping for 225ms before retrying"), std::string::npos)
          << log_[2];
      if (op == "GetBlob") {
        EXPECT_EQ(out_.ToString(), kData);
      } else if (op == "GetRange") {
        EXPECT_EQ(out_.ToString(), kData.substr(10, 6));
      }
      if (op == "DeleteBlob") {
        // Puts the blob back so the later operations of the loop still find it.
        ASSERT_TRUE(store_->PutBlob(kCtx, kBlob, Bytes::FromView(kData), {}).ok());
      }
    }
  }
}

TEST_F(S3FaultTest, LastingFaultsFailAfterTenAttemptsNamingTheCall) {
  struct Case {
    std::string op;
    Fault fault;
    // For example, the body "slow down, please\n" is not XML, and Snippet turns its newline into
    // '?'.
    std::string text;  // the full text after the wrapper's phrase
  } cases[] = {
      {"GetBlob",
       Fault::Answer("GET", 503, S3Error("SlowDown", "Please reduce your request rate.")),
       "unable to complete GetBlob(" + kBlob + ",0,-1) despite 10 retries: GetObject \"" + kBlob +
           "\": SlowDown: Please reduce your request rate. (HTTP 503)"},
      {"PutBlob", Fault::Answer("PUT", 429, "slow down, please\n"),
       "unable to complete PutBlob(" + kBlob + ") despite 10 retries: PutObject \"" + kBlob +
           "\": unexpected answer (not XML): \"slow down, please?\" (HTTP 429)"},
      {"GetMetadata", Fault::Answer("HEAD", 500, ""),
       "unable to complete GetMetadata(" + kBlob + ") despite 10 retries: StatObject \"" + kBlob +
           "\": no error details (HTTP 500)"},
      {"DeleteBlob",
       Fault::Answer("DELETE", 403,
                     S3Error("SignatureDoesNotMatch",
                             "The request signature we calculated does not match the signature "
                             "you provided.")),
       "unable to complete DeleteBlob(" + kBlob + ") despite 10 retries: DeleteObject \"" + kBlob +
           "\": SignatureDoesNotMatch: The request signature we calculated does not match the "
           "signature you provided. (HTTP 403)"},
      {"GetBlob",
       Fault::Answer("GET", 404, S3Error("NoSuchBucket", "The specified bucket does not exist")),
       "unable to complete GetBlob(" + kBlob + ",0,-1) despite 10 retries: GetObject \"" + kBlob +
           "\": NoSuchBucket: The specified bucket does not exist (HTTP 404)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Fresh();
    Fault f = c.fault;
    // A count of -1 makes the fault answer every matching request.
    f.times = -1;
    proxy_->Add(f);
    Error err = Run(c.op);
    EXPECT_EQ(err.text(), c.text);
    // None of the kinds that end retrying after one attempt: these errors are plain or access
    // errors, which the wrapper keeps retrying.
    EXPECT_FALSE(err.IsAny({&kBlobNotFound, &kInvalidRange, &kInvalidCredentials}));
    // Ten attempts in all, each answered by the proxy.
    EXPECT_EQ(proxy_->Count(), 10);
    // Ten sleeps, the last one being 100 ms times 1.5 to the ninth, about 3844 ms.
    EXPECT_EQ(clock_->Sleeps(), Backoff(10));
    // 100 ms * (1.5^10 - 1) / 0.5: the total the retry rule promises.
    EXPECT_NEAR(std::chrono::duration<double>(clock_->TotalSlept()).count(), 11.333, 0.001);
    EXPECT_EQ(log_.size(), 10u);
    // Neither the final text nor any of the ten log lines may carry the secret key.
    ExpectNoSecret(err);
  }
  // A cut connection that never heals: the transport's own words, with the
  // call and the blob.
  Fresh();
  // Cuts every GET after three bytes.
  proxy_->Add(Fault::CutBody("GET", 3, -1));
  Error cut = Run("GetBlob");
  // Only a prefix is fixed: after the wrapper's phrase and Send's "GetObject" wrap comes the
  // transport's own text, which starts with the method.
  EXPECT_TRUE(cut.text().starts_with("unable to complete GetBlob(" + kBlob +
                                     ",0,-1) despite 10 retries: GetObject \"" + kBlob +
                                     "\": GET "))
      << cut.text();
  EXPECT_EQ(proxy_->Count(), 10);
}

TEST_F(S3FaultTest, FinalAnswersAreReturnedAfterOneAttempt) {
  struct Case {
    std::string op;
    Fault fault;
    // Kind the single answer must map to.
    const velmora::ErrorKind* kind;
  } cases[] = {
      {"GetBlob",
       Fault::Answer("GET", 400, S3Error("ExpiredToken", "The provided token has expired.")),
       &kInvalidCredentials},
      {"PutBlob",
       Fault::Answer("PUT", 400, S3Error("ExpiredToken", "The provided token has expired.")),
       &kInvalidCredentials},
      {"GetBlob",
       Fault::Answer("GET", 404, S3Error("NoSuchKey", "The specified key does not exist.")),
       &kBlobNotFound},
      {"GetMetadata", Fault::Answer("HEAD", 404, ""), &kBlobNotFound},
      {"GetRange",
       Fault::Answer("GET", 416, S3Error("InvalidRange", "The requested range is not satisfiable")),
       &kInvalidRange},
      // The range was ignored and a whole object came back whose length
      // happens to be the one asked for: it holds none of the asked bytes.
      {"GetRange", Fault::Answer("GET", 200, "012345"), &kInvalidRange},
      // The range was honoured but the body was cut short.
      {"GetRange", Fault::ShortBody("GET", 4), &kInvalidRange},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.op + " " + c.fault.body);
    Fresh();
    proxy_->Add(c.fault);
    Error err = Run(c.op);
    // ExpiredToken reaches kInvalidCredentials only through its message containing
    // kInvalidCredentials.text. Both 404s map to not found and the 416 maps to invalid range. The
    // last two range cases get there through GetBlob's length check.
    EXPECT_TRUE(err.Is(*c.kind)) << err.text();
    // Each error starts with the S3 call name and the quoted blob id, with no retry phrase in
    // front.
    EXPECT_TRUE(err.text().starts_with((c.op == "GetMetadata" ? "StatObject"
                                        : c.op == "PutBlob"   ? "PutObject"
                                                              : "GetObject") +
                                       std::string(" \"") + kBlob + "\""))
        << err.text();
    // One request and no sleep: the wrapper gives up on these kinds at once.
    EXPECT_EQ(proxy_->Count(), 1);
    EXPECT_TRUE(clock_->Sleeps().empty());
  }
  // Deleting from a bucket that is gone must not pass for deleting a blob
  // that is gone.
  Fresh();
  proxy_->Add(Fault::Answer("DELETE", 404,
                            S3Error("NoSuchBucket", "The specified bucket does not exist"), -1));
  // Through raw_, without retries: NoSuchBucket is exempt from the 404-to-kBlobNotFound rule, so
  // DeleteBlob does not report it as an already deleted blob.
  EXPECT_TRUE(raw_->DeleteBlob(kCtx, kBlob).failed());
}

TEST_F(S3FaultTest, MalformedAnswersAreClearErrors) {
  // Only listing requests carry this in their target, so the fault spares the other calls.
  const std::string list = "list-type=2";
  // Opening of a listing page, up to the value of IsTruncated.
  const std::string page_start =
      "<?xml version=\"1.0\"?><ListBucketResult><Name>test-bucket</Name><IsTruncated>";
  struct Case {
    std::string name;
    Fault fault;
    std::string text;
  } cases[] = {
      {"listing that is not XML", Fault::Answer("GET", 200, "{\"objects\": []}"),
       "ListObjects \"\": unexpected answer (not a listing): \"{\\\"objects\\\": []}\""},
      {"listing of another document", Fault::Answer("GET", 200, "<Other/>"),
       "ListObjects \"\": unexpected answer (not a listing): \"<Other/>\""},
      {"listing entry without a key",
       Fault::Answer("GET", 200,
                     page_start +
                         "false</IsTruncated><Contents><Size>3</Size><LastModified>"
                         "2026-01-02T03:04:05.000Z</LastModified></Contents></ListBucketResult>"),
       "ListObjects \"\": listing entry without Key, Size or LastModified"},
      {"listing with a bad size",
       Fault::Answer("GET", 200,
                     page_start + "false</IsTruncated><Contents><Key>faults/a</Key><Size>3x</Size>"
                                  "<LastModified>2026-01-02T03:04:05.000Z</LastModified></Contents>"
                                  "</ListBucketResult>"),
       "ListObjects \"\": bad Size \"3x\""},
      {"cut-off page that claims more",
       Fault::Answer("GET", 200, page_start + "true</IsTruncated></ListBucketResult>"),
       "ListObjects \"\": truncated listing without a continuation token"},
      {"listing body cut short", Fault::ShortBody("GET", 300),
       "ListObjects \"\": listing answer cut short after 300 bytes"},
      {"listing error without a code",
       Fault::Answer("GET", 403, "<Error><Message>no</Message></Error>"),
       "ListObjects \"\": error answer without an error code (HTTP 403)"},
  };
  // Taken by reference because target_has is set on the case's own fault.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    c.fault.target_has = list;
    proxy_->Add(c.fault);
    int seen = 0;
    // The callback counts the entries handed on; the empty prefix lists the whole store prefix.
    Error err = store_->ListBlobs(kCtx, "", [&](const Metadata&) {
      ++seen;
      return Error();
    });
    // Exact texts without the wrapper's phrase: each came back from the first attempt.
    EXPECT_EQ(err.text(), c.text);
    // Each fault must stop the listing before any entry reaches the caller, even the cut-short
    // page, which may still hold whole entries.
    EXPECT_EQ(seen, 0);
  }
  // Answers to single-object calls that lack what the call needs.
  Fresh();
  // A HEAD answer with no Last-Modified header: the Content-Length check passes, and ParseHttpDate
  // fails on the empty date.
  proxy_->Add(Fault::Answer("HEAD", 200, ""));
  EXPECT_EQ(raw_->GetMetadata(kCtx, kBlob).error().text(),
            "StatObject \"" + kBlob + "\": unparsable date \"\"");
  // A whole-object read cut short by the connection: never a short success.
  proxy_->Add(Fault::CutBody("GET", 10));
  Error cut = raw_->GetBlob(kCtx, kBlob, 0, -1, &out_);
  // Send wraps the transport error with the call name and id; the rest of the text is the
  // transport's own.
  EXPECT_TRUE(cut.text().starts_with("GetObject \"" + kBlob + "\": GET http://")) << cut.text();
}

TEST_F(S3FaultTest, SlowAnswersMeetTimeLimitsAndCancellation) {
  // Slow but moving: waited for.
  proxy_->Add(Fault::Delay("GET", 300ms));
  ASSERT_TRUE(raw_->GetBlob(kCtx, kBlob, 0, -1, &out_).ok());
  EXPECT_EQ(out_.ToString(), kData);

  // A server that stops answering is abandoned after the stall limit.
  HttpOptions impatient;
  impatient.stall_timeout = 1s;
  auto st = Open(impatient);
  ASSERT_TRUE(st);
  // Delayed far beyond the 1 s stall limit of st; the call must come back well within 10 s.
  proxy_->Add(Fault::Delay("HEAD", 30s));
  auto start = std::chrono::steady_clock::now();
  auto stalled = st->GetMetadata(kCtx, kBlob);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  ASSERT_TRUE(stalled.failed());
  EXPECT_TRUE(stalled.error().text().starts_with("StatObject \"" + kBlob + "\": HEAD http://"))
      << stalled.error().text();

  // The caller's deadline ends a waiting request.
  proxy_->Clear();
  proxy_->Add(Fault::Delay("GET", 30s));
  // A 200 ms deadline on the caller's context; cancel releases it afterwards.
  auto [ctx, cancel] = kCtx.WithTimeout(200ms);
  start = std::chrono::steady_clock::now();
  Error err = raw_->GetBlob(ctx, kBlob, 0, -1, &out_);
  // The context's deadline, not a transport error, must be what ends the call.
  EXPECT_TRUE(err.Is(velmora::kDeadlineExceeded)) << err.text();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  cancel();

  // ...and the retry sleeps between attempts, on real time.
  proxy_->Clear();
  proxy_->Add(
      Fault::Answer("PUT", 503, S3Error("SlowDown", "Please reduce your request rate."), -1));
  // Default retry options, so the sleeps take real time.
  RetryingStorage real_time(raw_);
  // With 400 ms, attempts come at about 0, 100 and 250 ms. The next sleep of 225 ms would end past
  // the deadline, so the check below allows at most four PUTs.
  auto [short_ctx, cancel2] = kCtx.WithTimeout(400ms);
  // Keeps the earlier requests of this test out of the PUT count.
  proxy_->ResetCount();
  start = std::chrono::steady_clock::now();
  err = real_time.PutBlob(short_ctx, kBlob, Bytes::FromView(kData), {});
  EXPECT_TRUE(err.Is(velmora::kDeadlineExceeded)) << err.text();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_LE(proxy_->Count("PUT"), 4);
  cancel2();
}

}  // namespace
}  // namespace tavro::blob::s3
