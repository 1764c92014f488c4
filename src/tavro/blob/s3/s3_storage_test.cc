/*
 * Tests the S3 back end at two levels: pure functions (error translation, XML helpers, options and
 * credential resolution) run anywhere, while the S3rverTest fixture runs the storage against a
 * local s3rver started once per suite. Each server test opens its own key prefix, so tests share
 * one bucket without seeing each other's blobs. Stores come from S3Storage::NewUnwrapped, so
 * retries never hide a failure; only the registry test goes through the retrying wrapper. Blobs
 * are written through PutBlob and then checked through GetBlob, GetMetadata and ListBlobs.
 */
#include "tavro/blob/s3/s3_storage.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "common/json.h"
#include "tavro/blob/connection_info.h"
#include "tavro/blob/s3/testing/s3rver_options.h"
#include "tavro/blob/s3/xml.h"

namespace tavro::blob::s3 {
namespace {

using velmora::gather::Bytes;
using velmora::gather::WriteBuffer;
const Context kCtx = Context::Background();

// Each case feeds a status and body to TranslateError and checks the op and blob name in the text,
// an expected fragment, exactly one matching error kind (or none), and the payload fields.
TEST(TranslateErrorTest, Table) {
  struct Case {
    long status;
    std::string body;
    const velmora::ErrorKind* kind;
    std::string text_has;
  } cases[] = {
      {404,
       "<Error><Code>NoSuchKey</Code><Message>The specified key does not exist.</Message></Error>",
       &kBlobNotFound, "NoSuchKey: The specified key does not exist."},
      {404, "", &kBlobNotFound, "no error details (HTTP 404)"},
      {404,
       "<Error><Code>NoSuchBucket</Code><Message>The specified bucket does not "
       "exist</Message></Error>",
       nullptr, "NoSuchBucket"},
      {416, "<Error><Code>InvalidRange</Code></Error>", &kInvalidRange, "InvalidRange"},
      {400,
       "<Error><Code>ExpiredToken</Code><Message>The provided token has expired.</Message></Error>",
       &kInvalidCredentials, "ExpiredToken"},
      {403, "<Error><Code>SignatureDoesNotMatch</Code><Message>nope</Message></Error>",
       &kAccessDenied, "SignatureDoesNotMatch: nope (HTTP 403)"},
      {403, "<Error><Code>AccessDenied</Code><Message>Access Denied</Message></Error>",
       &kAccessDenied, "AccessDenied: Access Denied (HTTP 403)"},
      {400, "<Error><Code>InvalidAccessKeyId</Code></Error>", &kAccessDenied,
       "InvalidAccessKeyId (HTTP 400)"},
      {403, "", &kAccessDenied, "no error details (HTTP 403)"},
      {403, "<Error><Code>QuotaExceeded</Code><Message>Bucket is full</Message></Error>",
       &kQuotaExceeded, "QuotaExceeded: Bucket is full (HTTP 403)"},
      {502, "<html>Bad Gateway</html>\x01", nullptr, "error answer without an error code"},
      {500, "upstream exploded\x01", nullptr,
       "unexpected answer (not XML): \"upstream exploded?\""},
  };
  // A 404 naming NoSuchBucket maps to no kind at all, so a missing bucket is never mistaken for a
  // missing blob.
  for (const auto& c : cases) {
    HttpResponse resp;
    resp.status = c.status;
    resp.body = c.body;
    Error err = TranslateError("GetObject", "blob-1", resp);
    ASSERT_TRUE(err.failed());
    EXPECT_NE(err.text().find("GetObject \"blob-1\""), std::string::npos) << err.text();
    EXPECT_NE(err.text().find(c.text_has), std::string::npos) << err.text();
    // Checks every kind for each case, so a case with `kind` null proves the error matches none of
    // the five.
    for (const auto* k :
         {&kBlobNotFound, &kInvalidRange, &kInvalidCredentials, &kAccessDenied, &kQuotaExceeded}) {
      EXPECT_EQ(err.Is(*k), k == c.kind) << c.status << " " << err.text();
    }
    // The payload must survive wrapping with extra context, since callers add their own message on
    // top.
    velmora::ErrorPayload p = err.Wrap("depo okunamadı").Payload();
    EXPECT_EQ(p.status, c.status);
    EXPECT_EQ(p.blob_id, "blob-1");
    // No case sends a Retry-After header, so none may report one.
    EXPECT_FALSE(p.retry_after);
  }
  // SlowDown with a numeric Retry-After of 3 must give a three-second retry hint in the payload.
  HttpResponse slow;
  slow.status = 503;
  slow.body = "<Error><Code>SlowDown</Code><Message>Reduce your request rate.</Message></Error>";
  slow.headers = {{"retry-after", "3"}};
  velmora::ErrorPayload p = TranslateError("PutObject", "p1", slow).Payload();
  EXPECT_EQ(p.code, "SlowDown");
  EXPECT_EQ(p.retry_after, std::chrono::seconds(3));
  // Only the seconds form of Retry-After is used; an HTTP-date leaves retry_after unset.
  slow.headers = {{"retry-after", "Wed, 21 Oct 2026 07:28:00 GMT"}};
  EXPECT_FALSE(TranslateError("PutObject", "p1", slow).Payload().retry_after);
  // Status alone decides success: a 200 whose body looks like an error is still ok.
  HttpResponse ok;
  ok.status = 200;
  ok.body = "<Error><Code>InternalError</Code></Error>";
  EXPECT_TRUE(TranslateError("PutObject", "x", ok).ok());
}

// Elements match by exact name: "<Contents >" counts, "<ContentsX>" does not, and a self-closing
// element is found too.
TEST(XmlTest, ElementsAndEntities) {
  std::string xml =
      R"(<R><Contents><Key>a&amp;b&#x2F;&#47;</Key></Contents><Contents ><Key>c</Key></Contents>
    <ContentsX>no</ContentsX><Empty/></R>)";
  auto all = XmlElements(xml, "Contents");
  ASSERT_EQ(all.size(), 2u);
  // Named, hex and decimal references are all decoded, so "a&amp;b&#x2F;&#47;" becomes "a&b//".
  EXPECT_EQ(*XmlText(all[0], "Key"), "a&b//");
  EXPECT_EQ(XmlElements(xml, "Empty").size(), 1u);
  EXPECT_FALSE(XmlText(xml, "Missing").has_value());
  // A decimal character reference above 127 comes out as its multi-byte UTF-8 encoding.
  EXPECT_EQ(XmlDecode("&#4660;"), "\xE1\x88\xB4");
}

TEST(OptionsTest, JsonRedactionAndCredentialChain) {
  Options o;
  o.bucket_name = "b";
  o.endpoint = "s3.example:9000";
  o.access_key_id = "AK";
  o.secret_access_key = "very-secret";
  // The JSON form keeps the secret so a stored config can reopen the bucket; hiding it is left to
  // the display path.
  auto back = Options::FromJson(o.ToJson());
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->secret_access_key, "very-secret");
  EXPECT_EQ(
      o.ToJson(),
      R"({"bucket":"b","endpoint":"s3.example:9000","accessKeyID":"AK","secretAccessKey":"very-secret"})");
  RegisterS3Backend();
  // Display goes through the registered "s3" back end, which is why RegisterS3Backend is called
  // first.
  std::string shown = ConnectionInfoForDisplay(ConnectionInfo{"s3", o.ToJson()});
  EXPECT_EQ(shown.find("very-secret"), std::string::npos) << shown;
  EXPECT_TRUE(Options::FromJson(R"({"bucket": 3})")
                  .error()
                  .text()
                  .starts_with("unable to unmarshal config"));

  // Keys set in the options are used as they stand, without looking at the environment.
  auto keys = ResolveCredentials(o);
  ASSERT_TRUE(keys.ok());
  EXPECT_EQ(keys->access_key_id, "AK");
  Options env_only = o;
  env_only.access_key_id.clear();
  env_only.secret_access_key.clear();
  // With no keys in the options and none in the environment, resolution must fail.
  unsetenv("AWS_ACCESS_KEY_ID");
  EXPECT_TRUE(ResolveCredentials(env_only).failed());
  setenv("AWS_ACCESS_KEY_ID", "ENVKEY", 1);
  setenv("AWS_SECRET_ACCESS_KEY", "ENVSECRET", 1);
  keys = ResolveCredentials(env_only);
  // Variables are cleared before the assertions, so a failing check cannot leave them set for
  // later tests.
  unsetenv("AWS_ACCESS_KEY_ID");
  unsetenv("AWS_SECRET_ACCESS_KEY");
  ASSERT_TRUE(keys.ok());
  EXPECT_EQ(keys->secret_access_key, "ENVSECRET");
  Options role = o;
  // A role still needs a base key pair; with the secret cleared the error names the missing keys.
  role.role_arn = "arn:aws:iam::1:role/x";
  role.secret_access_key.clear();
  EXPECT_EQ(
      ResolveCredentials(role).error().text(),
      "getting assume role credentials: AssumeRole credentials access/secretkey is mandatory");
  // The bucket name is checked before any request, so this needs no server.
  Options no_bucket = o;
  no_bucket.bucket_name.clear();
  EXPECT_EQ(S3Storage::NewUnwrapped(kCtx, no_bucket).error().text(),
            "bucket name must be specified");
}

// Everything below runs against a real s3rver.
class S3rverTest : public ::testing::Test {
 protected:
  // Start returns null and fills `why_` when s3rver can't run; the raw pointer lives for the suite
  // and is deleted in TearDownTestSuite.
  static void SetUpTestSuite() {
    server_ = testing::S3rver::Start(VELMORA_SOURCE_DIR, &why_).release();
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    // Server tests are skipped with the start-up reason, not failed, where s3rver is unavailable.
    if (server_ == nullptr) GTEST_SKIP() << why_;
  }
  // Returns null on failure so callers can ASSERT_TRUE on the result.
  std::shared_ptr<S3Storage> Open(const std::string& prefix) {
    auto s = S3Storage::NewUnwrapped(kCtx, testing::S3rverOptions(*server_, prefix));
    EXPECT_TRUE(s.ok()) << s.error().text();
    return s.ok() ? *s : nullptr;
  }
  // Collects id to length; every listed blob must carry a modification time.
  static std::map<std::string, int64_t> List(Storage& st, const std::string& prefix) {
    std::map<std::string, int64_t> got;
    Error err = st.ListBlobs(kCtx, prefix, [&](const Metadata& m) {
      EXPECT_FALSE(m.timestamp.IsZero());
      got[m.blob_id] = m.length;
      return Error();
    });
    EXPECT_TRUE(err.ok()) << err.text();
    return got;
  }
  static testing::S3rver* server_;
  static std::string why_;
};
testing::S3rver* S3rverTest::server_ = nullptr;
std::string S3rverTest::why_;

// Deterministic bytes for a given seed; each 32-bit draw is cut to its low byte.
std::string Data(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

// Runs once with no prefix and once with "repo/", so keys are built from Prefix + identifier both
// ways.
TEST_F(S3rverTest, RoundTripsRangesAndMissingBlobs) {
  for (std::string prefix : {"", "repo/"}) {
    auto st = Open(prefix);
    ASSERT_TRUE(st);
    // Covers an empty blob, a 3 MiB blob and an identifier with a slash.
    std::map<std::string, std::string> blobs = {{"empty", ""},
                                                {"one", "x"},
                                                {"five", "01234"},
                                                {"big", Data(3 << 20, 7)},
                                                {"telefon/anahtar.json", "{}"}};
    for (const auto& [id, data] : blobs) {
      Time stored;
      PutOptions opts;
      // PutBlob reports the stored modification time through this pointer.
      opts.get_mod_time = &stored;
      ASSERT_TRUE(st->PutBlob(kCtx, id, Bytes::FromView(data), opts).ok()) << id;
      EXPECT_FALSE(stored.IsZero());
    }
    // One buffer is reused; the checks rely on each GetBlob leaving only that call's bytes in it.
    WriteBuffer out;
    for (const auto& [id, data] : blobs) {
      Error err = st->GetBlob(kCtx, id, 0, -1, &out);
      ASSERT_TRUE(err.ok()) << err.text();
      EXPECT_EQ(out.ToString(), data) << id;
      auto m = st->GetMetadata(kCtx, id);
      ASSERT_TRUE(m.ok()) << m.error().text();
      EXPECT_EQ(m->length, static_cast<int64_t>(data.size()));
    }
    // "five" holds 5 bytes: {0,0} reads nothing, {4,1} reads the last byte, while {0,10} and {3,5}
    // run past the end and {7,2} starts past it, all kInvalidRange.
    struct Range {
      int64_t offset, length;
      bool ok;
    } ranges[] = {{0, 0, true},   {1, 3, true},  {4, 1, true}, {0, 5, true},
                  {0, 10, false}, {3, 5, false}, {7, 2, false}};
    for (const auto& r : ranges) {
      Error err = st->GetBlob(kCtx, "five", r.offset, r.length, &out);
      EXPECT_EQ(err.ok(), r.ok) << r.offset << "+" << r.length << ": " << err.text();
      if (r.ok) {
        EXPECT_EQ(out.ToString(), std::string("01234").substr(r.offset, r.length));
      } else {
        EXPECT_TRUE(err.Is(kInvalidRange)) << err.text();
      }
    }
    // For 0+10 the server sends the 5 bytes it has; the back end compares the received 5 with the
    // requested 10 and fails rather than returning short data.
    EXPECT_EQ(st->GetBlob(kCtx, "five", 0, 10, &out).text(),
              "GetObject \"five\": invalid length 5, expected 10: invalid blob offset or length");
    // A range from the middle of the 3 MiB blob must match the same slice of the source.
    ASSERT_TRUE(st->GetBlob(kCtx, "big", 2000000, 100000, &out).ok());
    EXPECT_EQ(out.ToString(), blobs["big"].substr(2000000, 100000));

    EXPECT_TRUE(st->GetBlob(kCtx, "missing", 0, -1, &out).Is(kBlobNotFound));
    EXPECT_TRUE(st->GetMetadata(kCtx, "missing").error().Is(kBlobNotFound));
    // Deleting a missing blob succeeds, so deletes can be repeated.
    EXPECT_TRUE(st->DeleteBlob(kCtx, "missing").ok());
    ASSERT_TRUE(st->DeleteBlob(kCtx, "one").ok());
    EXPECT_TRUE(st->GetMetadata(kCtx, "one").error().Is(kBlobNotFound));
  }
  // The prefixed store only sees its own blobs; the bare one sees the
  // prefixed ones as a common prefix, not as blobs.
  auto bare = Open("");
  // Listing is one level deep: "one" was deleted, leaving empty, five and big, while "repo/" and
  // "telefon/" appear only as common prefixes.
  auto listed = List(*bare, "");
  EXPECT_EQ(listed.size(), 3u);  // empty, five, big; nothing under telefon/ (not recursive)
  EXPECT_EQ(listed.count("telefon/anahtar.json"), 0u);
  EXPECT_EQ(List(*bare, "telefon/").count("telefon/anahtar.json"), 1u);
  auto prefixed = Open("repo/");
  EXPECT_EQ(List(*prefixed, "").size(), 3u);
  // The listing prefix is applied after the store prefix, so "fi" matches only "five".
  EXPECT_EQ(List(*prefixed, "fi"), (std::map<std::string, int64_t>{{"five", 5}}));
  for (const auto& id : {"empty", "five", "big", "telefon/anahtar.json"}) {
    ASSERT_TRUE(bare->DeleteBlob(kCtx, id).ok());
    ASSERT_TRUE(prefixed->DeleteBlob(kCtx, id).ok());
  }
}

// With 7 keys per page, 60 blobs take 9 listing pages (8 full, one of 4), exercising continuation.
TEST_F(S3rverTest, PagedListingInParallelAndConnectionReuse) {
  auto st = Open("paged/");
  ASSERT_TRUE(st);
  st->SetListPageSizeForTesting(7);
  const int kBlobs = 60;
  std::atomic<int> next{0}, failures{0};
  std::vector<std::thread> workers;
  for (int w = 0; w < 4; ++w) {
    workers.emplace_back([&] {
      // Workers share an atomic counter, so each index from 0 to 59 is written exactly once
      // whatever the interleaving.
      for (int i = next++; i < kBlobs; i = next++) {
        char id[16];
        // Zero-padded ids keep byte order equal to numeric order.
        std::snprintf(id, sizeof id, "n%05d", i);
        if (st->PutBlob(kCtx, id, Bytes::FromView(id), {}).failed()) ++failures;
      }
    });
  }
  for (auto& t : workers) t.join();
  ASSERT_EQ(failures.load(), 0);
  // 4 workers each kept their connection: no reconnect per request.
  EXPECT_LE(st->http().ConnectionsOpened(), 8);
  auto listed = List(*st, "");
  EXPECT_EQ(static_cast<int>(listed.size()), kBlobs);
  // "n0001" matches n00010 through n00019, ten blobs.
  EXPECT_EQ(List(*st, "n0001").size(), 10u);
  int seen = 0;
  // An error from the callback stops the listing and comes back unchanged, after exactly three
  // calls.
  Error stop = st->ListBlobs(
      kCtx, "", [&](const Metadata&) { return ++seen == 3 ? Error::New("enough") : Error(); });
  EXPECT_EQ(stop.text(), "enough");
  EXPECT_EQ(seen, 3);
}

// The config is written through a prefixed store, so it lands at "classes/.storageconfig"; it is
// read only when a store is opened, hence the second Open.
TEST_F(S3rverTest, StorageConfigIsReadAndHidden) {
  auto st = Open("classes/");
  ASSERT_TRUE(st);
  ASSERT_TRUE(
      st->PutBlob(kCtx, ".storageconfig",
                  Bytes::FromView(R"({"blobOptions":[{"prefix":"p","storageClass":"STANDARD_IA"},
                                                             {"prefix":"x","storageClass":"NOT_A_CLASS"}]})"),
                  {})
          .ok());
  auto configured = Open("classes/");
  ASSERT_TRUE(configured);
  // Classes are chosen by identifier prefix; an identifier matching no entry gets "" for the
  // bucket default.
  EXPECT_EQ(configured->StorageClassFor("p123"), "STANDARD_IA");
  EXPECT_EQ(configured->StorageClassFor("q123"), "");
  EXPECT_TRUE(configured->PutBlob(kCtx, "p123", Bytes::FromView("data"), {}).ok());
  // The class goes to the server, which refuses an unknown one.
  Error bad = configured->PutBlob(kCtx, "x123", Bytes::FromView("data"), {});
  EXPECT_TRUE(bad.failed());
  EXPECT_NE(bad.text().find("PutObject \"x123\""), std::string::npos) << bad.text();
  auto listed = List(*configured, "");
  // The config object is kept out of listings although it lives under the store prefix.
  EXPECT_EQ(listed.count(".storageconfig"), 0u);
  EXPECT_EQ(listed.count("p123"), 1u);

  // A config that is not valid JSON makes the open fail, with the bucket named in the error.
  ASSERT_TRUE(st->PutBlob(kCtx, ".storageconfig", Bytes::FromView("{broken"), {}).ok());
  auto broken = S3Storage::NewUnwrapped(kCtx, testing::S3rverOptions(*server_, "classes/"));
  ASSERT_TRUE(broken.failed());
  EXPECT_TRUE(
      broken.error().text().starts_with("error parsing storage config for bucket \"test-bucket\""))
      << broken.error().text();

  // Anyone with write access to the bucket can plant these; each fails the
  // open with an error instead of taking the process down.
  struct Bomb {
    std::string body;
    const velmora::ErrorKind* kind;
  } bombs[] = {
      {std::string(100000, '[') + std::string(100000, ']'), &velmora::kJsonTooDeep},
      {std::string(kMaxStorageConfigBytes + 1, ' '), &velmora::kJsonTooLarge},
  };
  // Each bomb overwrites the config before a fresh open, which must fail with that bomb's error
  // kind.
  for (const auto& b : bombs) {
    ASSERT_TRUE(st->PutBlob(kCtx, ".storageconfig", Bytes::FromView(b.body), {}).ok());
    auto opened = S3Storage::NewUnwrapped(kCtx, testing::S3rverOptions(*server_, "classes/"));
    ASSERT_TRUE(opened.failed());
    EXPECT_TRUE(opened.error().Is(*b.kind)) << opened.error().text();
  }
}

TEST_F(S3rverTest, PutOptionsRefusedOrSent) {
  auto st = Open("opts/");
  ASSERT_TRUE(st);
  PutOptions no_recreate;
  no_recreate.do_not_recreate = true;
  // Sent as a conditional write; s3rver may ignore the condition (the
  // gateway test checks a server that honours it), but a new blob lands.
  EXPECT_TRUE(st->PutBlob(kCtx, "fresh", Bytes::FromView("x"), no_recreate).ok());
  PutOptions set_time;
  set_time.set_mod_time = Time::FromUnixSeconds(1);
  // Setting a modification time is refused with kSetTimeUnsupported.
  EXPECT_TRUE(st->PutBlob(kCtx, "a", Bytes::FromView("x"), set_time).Is(kSetTimeUnsupported));
  PutOptions bad_mode;
  bad_mode.retention_mode = "FOREVER";
  bad_mode.retention_period = std::chrono::hours(1);
  // The message has no operation and blob prefix like the server errors above, so the mode is
  // refused by the back end's own check.
  EXPECT_EQ(st->PutBlob(kCtx, "a", Bytes::FromView("x"), bad_mode).text(),
            "invalid retention mode: \"FOREVER\"");
}

// Both failures surface at open, from the requests NewUnwrapped makes against the bucket.
TEST_F(S3rverTest, MissingBucketAndWrongKeyAreClearErrors) {
  Options o = testing::S3rverOptions(*server_);
  o.bucket_name = "no-such-bucket";
  auto st = S3Storage::NewUnwrapped(kCtx, o);
  ASSERT_TRUE(st.failed());
  // The bucket's 404 must not read as a missing blob.
  EXPECT_FALSE(st.error().Is(kBlobNotFound)) << st.error().text();
  EXPECT_NE(st.error().text().find("NoSuchBucket"), std::string::npos) << st.error().text();
  Options wrong = testing::S3rverOptions(*server_);
  wrong.access_key_id = "WRONG";
  wrong.secret_access_key = "super-secret-value";
  auto denied = S3Storage::NewUnwrapped(kCtx, wrong);
  ASSERT_TRUE(denied.failed());
  EXPECT_NE(denied.error().text().find("InvalidAccessKeyId"), std::string::npos)
      << denied.error().text();
  EXPECT_TRUE(denied.error().Is(kAccessDenied)) << denied.error().text();
  // The secret key must not leak into the error text.
  EXPECT_EQ(denied.error().text().find("super-secret-value"), std::string::npos);
}

// The registry path wraps the back end in RetryingStorage, as repositories use it.
TEST_F(S3rverTest, RegistryBuildsARetryingStore) {
  RegisterS3Backend();
  auto st = NewStorage(kCtx, "s3", testing::S3rverOptions(*server_, "reg/").ToJson(), false);
  ASSERT_TRUE(st.ok()) << st.error().text();
  EXPECT_EQ((*st)->DisplayName(), "S3: " + server_->endpoint() + " test-bucket");
  EXPECT_EQ((*st)->String(), "s3://test-bucket/reg/");
  EXPECT_NE(dynamic_cast<RetryingStorage*>(st->get()), nullptr);
  WriteBuffer out;
  // Not found is final: one attempt, no sleeping.
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE((*st)->GetBlob(kCtx, "none", 0, -1, &out).Is(kBlobNotFound));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

}  // namespace
}  // namespace tavro::blob::s3
