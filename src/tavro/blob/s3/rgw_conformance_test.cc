// The S3 back end against the Ceph RADOS Gateway, a peer that checks what
// s3rver lets pass: signatures, Content-MD5, exact ranges, byte-ordered
// paged listings, storage classes, object-lock retention and point-in-time
// views of a versioned bucket. Skipped with
// the reason when Ceph is not installed or cannot run here.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tavro/blob/s3/s3_storage.h"
#include "tavro/blob/s3/testing/ceph_rgw.h"
#include "tavro/blob/s3/xml.h"

namespace tavro::blob::s3 {
namespace {

using testing::CephRgw;
using velmora::gather::Bytes;
using velmora::gather::WriteBuffer;
// One background context shared by every call in these tests.
const Context kCtx = Context::Background();

// Shares one gateway across the whole suite. SetUpTestSuite starts it and creates three buckets;
// when either step fails, each test is skipped with the recorded reason.
class RgwTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Start fills why_ when it returns null; the raw pointer is freed in TearDownTestSuite.
    rgw_ = CephRgw::Start(&why_).release();
    if (rgw_ == nullptr) return;
    struct Bucket {
      const char* name;
      bool lock, versioned;
    };
    // One bucket each for plain objects, object-lock retention and versioned point-in-time views.
    for (auto b : {Bucket{"plain", false, false}, Bucket{"locked", true, false},
                   Bucket{"versioned", false, true}}) {
      Error err = rgw_->CreateBucket(b.name, b.lock, b.versioned);
      if (err.failed()) {
        // A failed bucket leaves no gateway, so every test skips with this error text instead of
        // failing later in a confusing way.
        why_ = err.text();
        delete rgw_;
        rgw_ = nullptr;
        return;
      }
    }
  }
  static void TearDownTestSuite() {
    delete rgw_;
    rgw_ = nullptr;
  }
  void SetUp() override {
    if (rgw_ == nullptr) GTEST_SKIP() << why_;
  }
  std::shared_ptr<S3Storage> Open(const std::string& bucket, const std::string& prefix) {
    // Returns the concrete S3Storage, so tests can call SetListPageSizeForTesting and
    // ExtendBlobRetention. On failure it records a test failure and returns null for the caller's
    // ASSERT_TRUE.
    auto s = S3Storage::NewUnwrapped(kCtx, rgw_->MakeOptions(bucket, prefix));
    EXPECT_TRUE(s.ok()) << s.error().text();
    return s.ok() ? *s : nullptr;
  }
  static std::vector<std::string> List(Storage& st, const std::string& prefix) {
    // Ids are kept in callback order, which the byte-order test compares exactly.
    std::vector<std::string> ids;
    Error err = st.ListBlobs(kCtx, prefix, [&](const Metadata& m) {
      ids.push_back(m.blob_id);
      return Error();
    });
    EXPECT_TRUE(err.ok()) << err.text();
    return ids;
  }
  // A header of the stored object, read with a signed HEAD.
  static std::string HeadHeader(const std::string& path, const std::string& name) {
    HttpResponse resp;
    Error err = rgw_->Call("HEAD", path, {}, {}, "", &resp);
    EXPECT_TRUE(err.ok()) << err.text();
    // The name must be lowercase, because response header names are stored that way.
    return resp.Header(name);
  }

  static CephRgw* rgw_;
  static std::string why_;
};
CephRgw* RgwTest::rgw_ = nullptr;
std::string RgwTest::why_;

TEST_F(RgwTest, SignaturesAreCheckedAndAwkwardKeysSignCorrectly) {
  Options wrong = rgw_->MakeOptions("plain", "sig/");
  // Only the secret is wrong, so the gateway accepts the key id and rejects the signature.
  wrong.secret_access_key = "not-the-secret-but-close";
  auto denied = S3Storage::NewUnwrapped(kCtx, wrong);
  ASSERT_TRUE(denied.failed());
  // Opening the storage already reads .storageconfig, so the bad signature surfaces at open time
  // in that GetObject.
  EXPECT_NE(denied.error().text().find("GetObject \".storageconfig\": SignatureDoesNotMatch"),
            std::string::npos)
      << denied.error().text();
  // The wrong secret must not appear in the error text.
  EXPECT_EQ(denied.error().text().find(wrong.secret_access_key), std::string::npos);

  auto st = Open("plain", "sig/");
  ASSERT_TRUE(st);
  // Each of these must be encoded once, the same way in the URL and in the
  // signed canonical request, or the gateway refuses the signature.
  std::vector<std::string> ids = {
      "telefon/anahtar.json", "a b+c=d&e", "\xC5\x9F-\xC4\x9F-\xC3\xBC", "x~y*z", "p!$'()", "100%",
      "semi;colon,comma"};
  // Each id goes through PutBlob, GetBlob and GetMetadata, then a listing with the id itself as
  // prefix, which must return exactly that id.
  for (const auto& id : ids) {
    ASSERT_TRUE(st->PutBlob(kCtx, id, Bytes::FromView(id), {}).ok()) << id;
    WriteBuffer out;
    Error err = st->GetBlob(kCtx, id, 0, -1, &out);
    ASSERT_TRUE(err.ok()) << id << ": " << err.text();
    EXPECT_EQ(out.ToString(), id);
    auto m = st->GetMetadata(kCtx, id);
    ASSERT_TRUE(m.ok()) << m.error().text();
    EXPECT_EQ(m->blob_id, id);
    EXPECT_EQ(List(*st, id), std::vector<std::string>{id}) << id;
  }
  // After all the deletes, the prefix must be empty again.
  for (const auto& id : ids) EXPECT_TRUE(st->DeleteBlob(kCtx, id).ok()) << id;
  EXPECT_TRUE(List(*st, "").empty());
}

TEST_F(RgwTest, ConditionalWritesNeverReplaceAnExistingObject) {
  auto st = Open("plain", "once/");
  ASSERT_TRUE(st);
  PutOptions once;
  once.do_not_recreate = true;
  // The first write succeeds because the key is new.
  ASSERT_TRUE(st->PutBlob(kCtx, "tavro.repository", Bytes::FromView("first"), once).ok());
  Error again = st->PutBlob(kCtx, "tavro.repository", Bytes::FromView("second"), once);
  EXPECT_TRUE(again.Is(kBlobAlreadyExists)) << again.text();
  // The refused write must leave the first content in place, which is checked by reading it back.
  WriteBuffer out;
  ASSERT_TRUE(st->GetBlob(kCtx, "tavro.repository", 0, -1, &out).ok());
  EXPECT_EQ(out.ToString(), "first");
}

TEST_F(RgwTest, ContentMd5IsSentAndChecked) {
  // The gateway refuses a wrong digest...
  HttpResponse resp;
  // Sent raw through the gateway helper, bypassing the client, with a digest that does not match
  // "data".
  ASSERT_TRUE(rgw_->Call("PUT", "/plain/md5/raw", {}, {{"Content-MD5", "AAAAAAAAAAAAAAAAAAAAAA=="}},
                         "data", &resp)
                  .ok());
  EXPECT_EQ(resp.status, 400);
  EXPECT_EQ(XmlText(resp.body, "Code").value_or(""), "BadDigest");
  // ...and takes ours for every size, the empty blob included.
  auto st = Open("plain", "md5/");
  ASSERT_TRUE(st);
  // A fixed seed gives the same 3 MiB of bytes on every run.
  std::mt19937 gen(5);
  std::string big(3 << 20, '\0');
  for (auto& c : big) c = static_cast<char>(gen());
  // The sizes are 0, 1 and 3145728 bytes, stored as b0, b1 and b3145728.
  for (const std::string& data : {std::string(), std::string("x"), big}) {
    std::string id = "b" + std::to_string(data.size());
    ASSERT_TRUE(st->PutBlob(kCtx, id, Bytes::FromView(data), {}).ok()) << id;
    WriteBuffer out;
    ASSERT_TRUE(st->GetBlob(kCtx, id, 0, -1, &out).ok());
    EXPECT_TRUE(out.ToString() == data) << id;
    EXPECT_TRUE(st->DeleteBlob(kCtx, id).ok());
  }
}

TEST_F(RgwTest, RangesAreExact) {
  auto st = Open("plain", "ranges/");
  ASSERT_TRUE(st);
  ASSERT_TRUE(st->PutBlob(kCtx, "five", Bytes::FromView("01234"), {}).ok());
  ASSERT_TRUE(st->PutBlob(kCtx, "empty", Bytes(), {}).ok());
  // A length of -1 means the whole blob, and a range must end within the blob. On the 5-byte
  // "five", offset 3 with length 5 would need bytes up to 8 and fails, while offset 2 with length
  // 0 asks for nothing and succeeds.
  struct Case {
    std::string id;
    int64_t offset, length;
    bool ok;
  } cases[] = {
      {"five", 0, 1, true},   {"five", 4, 1, true},  {"five", 1, 3, true},   {"five", 0, 5, true},
      {"five", 0, -1, true},  {"five", 2, 0, true},  {"five", 0, 6, false},  {"five", 3, 5, false},
      {"five", 5, 1, false},  {"five", 9, 2, false}, {"empty", 0, -1, true}, {"empty", 0, 0, true},
      {"empty", 0, 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id + " " + std::to_string(c.offset) + "+" + std::to_string(c.length));
    WriteBuffer out;
    Error err = st->GetBlob(kCtx, c.id, c.offset, c.length, &out);
    EXPECT_EQ(err.ok(), c.ok) << err.text();
    if (c.ok) {
      std::string whole = c.id == "five" ? "01234" : "";
      // For offset 1 and length 3, the expected text is "01234".substr(1, 3), that is "123".
      EXPECT_EQ(out.ToString(), c.length < 0 ? whole : whole.substr(c.offset, c.length));
    } else {
      // Every rejected range must be reported as kInvalidRange, not as a network or not-found
      // error.
      EXPECT_TRUE(err.Is(kInvalidRange)) << err.text();
    }
  }
  // The gateway clips a range that runs past the end; the client notices.
  WriteBuffer out;
  // From offset 3 only the bytes "34" exist, so 2 bytes arrive where 5 were asked for.
  EXPECT_EQ(st->GetBlob(kCtx, "five", 3, 5, &out).text(),
            "GetObject \"five\": invalid length 2, expected 5: invalid blob offset or length");
}

TEST_F(RgwTest, PagedListingsAreInByteOrder) {
  auto st = Open("plain", "order/");
  ASSERT_TRUE(st);
  // A page size of 7 spreads the 43 keys, .storageconfig included, over several pages, so byte
  // order must hold across continuations.
  st->SetListPageSizeForTesting(7);
  std::vector<std::string> ids;
  for (const char* head : {"p", "P", "q", "_", "0", "x", "Z"}) {
    // i * 7 % 10 for i from 0 to 5 gives the digits 0, 7, 4, 1, 8 and 5, producing ids such as
    // "p0-p", "p7-p" and "p5-p".
    for (int i = 0; i < 6; ++i) ids.push_back(head + std::to_string(i * 7 % 10) + "-" + head);
  }
  std::vector<std::string> shuffled = ids;
  // Uploading in shuffled order means the sorted result has to come from the listing, not from the
  // order of the uploads.
  std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(3));
  for (const auto& id : shuffled) ASSERT_TRUE(st->PutBlob(kCtx, id, Bytes::FromView(id), {}).ok());
  ASSERT_TRUE(st->PutBlob(kCtx, ".storageconfig", Bytes::FromView("{}"), {}).ok());
  // In byte order, digits come first, then uppercase letters, then '_', then lowercase letters:
  // "0" < "P" < "Z" < "_" < "p" < "q" < "x".
  std::sort(ids.begin(), ids.end());
  // .storageconfig is written under the same prefix but must not appear in the listing.
  EXPECT_EQ(List(*st, ""), ids);
  std::vector<std::string> ps;
  std::copy_if(ids.begin(), ids.end(), std::back_inserter(ps),
               [](const std::string& id) { return id[0] == 'p'; });
  // Prefixes are case-sensitive, so "p" matches none of the "P" ids.
  EXPECT_EQ(List(*st, "p"), ps);
  // Another prefix of the same bucket sees none of them.
  auto other = Open("plain", "order-other/");
  ASSERT_TRUE(other);
  // "order-other/" shares "order" with "order/" but not the slash after it, so no key of the first
  // storage falls under it.
  EXPECT_TRUE(List(*other, "").empty());
}

TEST_F(RgwTest, StorageClassesComeFromStorageConfig) {
  auto st = Open("plain", "classes/");
  ASSERT_TRUE(st);
  // The config maps prefix "p" to the gateway's extra class and prefix "x" to DEEP_ARCHIVE, which
  // this gateway does not offer.
  ASSERT_TRUE(
      st->PutBlob(kCtx, ".storageconfig",
                  Bytes::FromView(std::string(R"({"blobOptions":[{"prefix":"p","storageClass":")") +
                                  CephRgw::kExtraStorageClass +
                                  R"("},{"prefix":"x","storageClass":"DEEP_ARCHIVE"}]})"),
                  {})
          .ok());
  // Reopened because the storage config is read when a storage is opened.
  auto configured = Open("plain", "classes/");
  ASSERT_TRUE(configured);
  ASSERT_TRUE(configured->PutBlob(kCtx, "p1", Bytes::FromView("pack"), {}).ok());
  ASSERT_TRUE(configured->PutBlob(kCtx, "q1", Bytes::FromView("pack"), {}).ok());
  EXPECT_EQ(HeadHeader("/plain/classes/p1", "x-amz-storage-class"), CephRgw::kExtraStorageClass);
  std::string q_class = HeadHeader("/plain/classes/q1", "x-amz-storage-class");
  // q1 matches no rule, so the gateway either reports the default class or omits the header.
  EXPECT_TRUE(q_class.empty() || q_class == "STANDARD") << q_class;
  // A class the gateway does not have is refused, naming the call.
  Error bad = configured->PutBlob(kCtx, "x1", Bytes::FromView("pack"), {});
  EXPECT_TRUE(bad.text().starts_with("PutObject \"x1\": InvalidArgument")) << bad.text();
  // x1 was refused, and .storageconfig is hidden from listings.
  EXPECT_EQ(List(*configured, ""), (std::vector<std::string>{"p1", "q1"}));
}

TEST_F(RgwTest, ObjectLockRetentionIsSetAndExtended) {
  auto st = Open("locked", "lock/");
  ASSERT_TRUE(st);
  PutOptions opts;
  opts.retention_mode = "GOVERNANCE";
  opts.retention_period = std::chrono::hours(1);
  ASSERT_TRUE(st->PutBlob(kCtx, "p1", Bytes::FromView("locked data"), opts).ok());
  // Reads the retention subresource and returns its mode and the seconds left, or -1 when
  // RetainUntilDate is missing or cannot be parsed.
  auto retention = [&]() -> std::pair<std::string, int64_t> {
    HttpResponse resp;
    EXPECT_TRUE(rgw_->Call("GET", "/locked/lock/p1", {{"retention", ""}}, {}, "", &resp).ok());
    EXPECT_EQ(resp.status, 200) << resp.body;
    auto until = Time::ParseRfc3339(XmlText(resp.body, "RetainUntilDate").value_or(""));
    return {XmlText(resp.body, "Mode").value_or(""),
            until.ok() ? until->UnixSeconds() - Time::Now().UnixSeconds() : -1};
  };
  auto [mode, left] = retention();
  EXPECT_EQ(mode, "GOVERNANCE");
  // The 120 s of slack covers the time between the write and this read.
  EXPECT_NEAR(left, 3600, 120);

  ExtendOptions longer;
  longer.retention_mode = "GOVERNANCE";
  longer.retention_period = std::chrono::hours(3);
  Error err = st->ExtendBlobRetention(kCtx, "p1", longer);
  ASSERT_TRUE(err.ok()) << err.text();
  std::tie(mode, left) = retention();
  EXPECT_EQ(mode, "GOVERNANCE");
  // The extension replaces the one-hour date with one about three hours ahead.
  EXPECT_NEAR(left, 3 * 3600, 120);

  // The locked version cannot be deleted without the bypass header.
  std::string version = HeadHeader("/locked/lock/p1", "x-amz-version-id");
  ASSERT_FALSE(version.empty());
  HttpResponse resp;
  // Deleting a specific version, rather than adding a delete marker, is what object lock forbids
  // here.
  ASSERT_TRUE(
      rgw_->Call("DELETE", "/locked/lock/p1", {{"versionId", version}}, {}, "", &resp).ok());
  EXPECT_EQ(resp.status, 403) << resp.body;

  // A bucket without object lock refuses lock headers: a clear error.
  auto plain = Open("plain", "lock/");
  ASSERT_TRUE(plain);
  Error refused = plain->PutBlob(kCtx, "p1", Bytes::FromView("x"), opts);
  // Only the call name and the blob id at the start of the text are pinned.
  EXPECT_TRUE(refused.text().starts_with("PutObject \"p1\": ")) << refused.text();
  // The refused PutBlob stored nothing.
  EXPECT_TRUE(plain->GetMetadata(kCtx, "p1").error().Is(kBlobNotFound));
  Error ext = plain->ExtendBlobRetention(kCtx, "p1", longer);
  EXPECT_TRUE(
      ext.text().starts_with("unable to extend retention period: PutObjectRetention \"p1\""))
      << ext.text();
}

TEST_F(RgwTest, PointInTimeViewsSeeTheVersionsOfThatTime) {
  auto st = Open("versioned", "pit/");
  ASSERT_TRUE(st);
  for (const char* id : {"a", "b", "c"}) {
    ASSERT_TRUE(st->PutBlob(kCtx, id, Bytes::FromView(std::string(id) + "-one"), {}).ok());
  }
  // The 1.1 s gaps keep then strictly after the first writes and before the later ones, even if
  // LastModified is kept to whole seconds.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  const Time then = Time::Now();
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  ASSERT_TRUE(st->PutBlob(kCtx, "a", Bytes::FromView("a-two-longer"), {}).ok());
  ASSERT_TRUE(st->DeleteBlob(kCtx, "b").ok());
  ASSERT_TRUE(st->PutBlob(kCtx, "d", Bytes::FromView("d-one"), {}).ok());

  // Each view is a fresh storage opened with pointInTime set to t.
  auto view_at = [&](Time t) {
    Options o = rgw_->MakeOptions("versioned", "pit/");
    o.point_in_time = t.Rfc3339Utc();
    auto v = New(kCtx, o, false);
    EXPECT_TRUE(v.ok()) << v.error().text();
    return v.ok() ? *v : nullptr;
  };
  auto lengths = [&](Storage& s) {
    std::map<std::string, int64_t> out;
    Error err = s.ListBlobs(kCtx, "", [&](const Metadata& m) {
      out[m.blob_id] = m.length;
      return Error();
    });
    EXPECT_TRUE(err.ok()) << err.text();
    return out;
  };
  // At then, b still exists and d does not. Five seconds from now, b is hidden by its delete
  // marker and a shows its second version.
  struct Case {
    Time at;
    std::map<std::string, std::string> blobs;  // what the view must show
  } cases[] = {
      {then, {{"a", "a-one"}, {"b", "b-one"}, {"c", "c-one"}}},
      {Time::Now() + std::chrono::seconds(5),
       {{"a", "a-two-longer"}, {"c", "c-one"}, {"d", "d-one"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.at.Rfc3339Utc());
    StoragePtr view = view_at(c.at);
    ASSERT_TRUE(view);
    // A point-in-time view refuses writes.
    EXPECT_TRUE(view->IsReadOnly());
    std::map<std::string, int64_t> want;
    // Expected lengths come from the content text: "a-one" is 5 bytes and "a-two-longer" is 12.
    for (const auto& [id, data] : c.blobs) want[id] = static_cast<int64_t>(data.size());
    EXPECT_EQ(lengths(*view), want);
    for (const char* id : {"a", "b", "c", "d"}) {
      WriteBuffer out;
      Error err = view->GetBlob(kCtx, id, 0, -1, &out);
      auto m = view->GetMetadata(kCtx, id);
      if (c.blobs.count(id) != 0) {
        ASSERT_TRUE(err.ok()) << err.text();
        EXPECT_EQ(out.ToString(), c.blobs.at(id));
        ASSERT_TRUE(m.ok()) << m.error().text();
        EXPECT_EQ(m->length, want[id]);
        // Offset 2 with length 3 reads "one" from "a-one" and "two" from "a-two-longer", so ranged
        // reads also hit the version of the view's time.
        ASSERT_TRUE(view->GetBlob(kCtx, id, 2, 3, &out).ok());
        EXPECT_EQ(out.ToString(), c.blobs.at(id).substr(2, 3));
      } else {
        // A blob not yet written at that time (d at then) and one hidden by a delete marker (b
        // later) both read as not found.
        EXPECT_TRUE(err.Is(kBlobNotFound)) << err.text();
        EXPECT_TRUE(m.error().Is(kBlobNotFound)) << m.error().text();
      }
    }
    EXPECT_TRUE(view->PutBlob(kCtx, "e", Bytes::FromView("x"), {}).Is(kReadOnly));
    EXPECT_TRUE(view->DeleteBlob(kCtx, "a").Is(kReadOnly));
  }
  // Pages of two versions split keys' histories across pages.
  Options o = rgw_->MakeOptions("versioned", "pit/");
  o.point_in_time = then.Rfc3339Utc();
  auto paged = S3Storage::NewUnwrapped(kCtx, o);
  ASSERT_TRUE(paged.ok()) << paged.error().text();
  (*paged)->SetListPageSizeForTesting(1);
  // With a page size of 1, a's two versions fall on different pages, so the key state carried
  // across pages decides which version is seen. All three keys show their first versions of 5
  // bytes each, and a's newer 12-byte version must not appear.
  EXPECT_EQ(lengths(**paged), (std::map<std::string, int64_t>{{"a", 5}, {"b", 5}, {"c", 5}}));

  Options plain = rgw_->MakeOptions("plain", "pit/");
  plain.point_in_time = then.Rfc3339Utc();
  // Opening fails in the versioning check, with that check's exact message.
  EXPECT_EQ(New(kCtx, plain, false).error().text(),
            "cannot create point-in-time view for non-versioned bucket 'plain'");
}

// What the gateway answers for the keys a provider hands out per device,
// so that the texts the agent recognises are the real ones.
TEST_F(RgwTest, RefusedDeviceKeysCarryTheGatewaysCodes) {
  // Creates a second gateway user whose keys are valid but own none of the buckets.
  ASSERT_TRUE(rgw_->Admin("user create --uid cihaz1 --display-name cihaz1 "
                          "--access-key CIHAZ1ACCESSKEY --secret-key cihaz1-gizli")
                  .ok());
  auto with_key = [&](const char* access, const char* secret) {
    Options o = rgw_->MakeOptions("plain");
    o.access_key_id = access;
    o.secret_access_key = secret;
    return S3Storage::NewUnwrapped(kCtx, o);
  };
  auto code_of = [&](const char* access, const char* secret) -> std::optional<std::string> {
    auto s = with_key(access, secret);
    WriteBuffer out;
    // The denial can come while opening, when .storageconfig is read, or from the GetBlob; both
    // paths must carry the same kind and status.
    Error err = s.ok() ? (*s)->GetBlob(kCtx, "yok", 0, -1, &out) : s.error();
    EXPECT_TRUE(err.Is(kAccessDenied)) << access << ": " << err.text();
    // The payload keeps the HTTP status and the gateway's error code from the refused request.
    EXPECT_EQ(err.Payload().status, 403) << access;
    return err.Payload().code;
  };
  // A key id the gateway has never issued, answered with InvalidAccessKeyId.
  EXPECT_EQ(code_of("BILINMEYENANAHTAR", "x"), std::optional<std::string>("InvalidAccessKeyId"));
  // A valid key of a device that does not own the bucket.
  EXPECT_EQ(code_of("CIHAZ1ACCESSKEY", "cihaz1-gizli"), std::optional<std::string>("AccessDenied"));
  // Suspending the user changes only the error code, not the 403 status or the error kind.
  ASSERT_TRUE(rgw_->Admin("user suspend --uid cihaz1").ok());
  EXPECT_EQ(code_of("CIHAZ1ACCESSKEY", "cihaz1-gizli"),
            std::optional<std::string>("UserSuspended"));
}

}  // namespace
}  // namespace tavro::blob::s3
