// Creating, loading, caching and re-keying a repository's format against the
// local file-system store.
#include "tavro/format/manager.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <latch>
#include <map>
#include <mutex>
#include <thread>

#include "common/base64.h"
#include "common/json.h"
#include "common/random.h"
#include "common/strings.h"
#include "platform/files.h"
#include "tavro/blob/errors.h"
#include "tavro/blob/filesystem/filesystem_storage.h"
#include "tavro/blob/wrapper.h"
#include "tavro/format/constants.h"
#include "tavro/format/crypto.h"
#include "tavro/format/errors.h"
#include "tavro/format/initialize.h"

namespace tavro::format {
namespace {

using namespace std::chrono_literals;
using velmora::gather::Bytes;
namespace fs = std::filesystem;

// Each test gets a fresh file-system repository in a randomly named temp directory and a fake
// clock. now_ is shared by pointer, so every clock handed out follows Advance.
class ManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Eight random bytes, hex-encoded, keep runs from sharing a directory.
    root_ = fs::temp_directory_path() /
            ("tavro-format-" + velmora::HexEncode(*velmora::RandomBytes(8)));
    blob::filesystem::Options options;
    options.path = (root_ / "repo").string();
    auto storage = blob::filesystem::FilesystemStorage::New(ctx_, options, true);
    ASSERT_TRUE(storage.ok()) << storage.error().text();
    storage_ = *storage;
    *now_ = Time::Now();
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  // The lambda holds the shared_ptr by value, so the clock stays valid as long as any manager uses
  // it.
  Clock FakeClock() {
    return [now = now_] { return *now; };
  }
  void Advance(std::chrono::nanoseconds d) { *now_ = *now_ + d; }

  // Resolves every default and initializes with an empty blob configuration.
  Error Create(std::string_view password, NewRepositoryOptions options = {}) {
    ASSIGN_OR_RETURN(NewRepositoryFormat f, ResolveNewRepositoryOptions(options));
    return Initialize(ctx_, *storage_, f.blob, f.config, {}, password);
  }

  // With the default 15-minute validity and no cache directory, the manager gets an in-memory
  // cache.
  Result<std::unique_ptr<Manager>> Open(std::string_view password,
                                        std::chrono::nanoseconds validity = 15min,
                                        std::string cache_dir = "") {
    return Manager::NewManager(ctx_, storage_, std::move(cache_dir), validity,
                               std::string(password), FakeClock());
  }

  std::string Read(std::string_view id) {
    velmora::gather::WriteBuffer buf;
    Error err = storage_->GetBlob(ctx_, id, 0, -1, &buf);
    EXPECT_TRUE(err.ok()) << err.text();
    return buf.ToString();
  }
  void Write(std::string_view id, std::string bytes) {
    ASSERT_TRUE(storage_->PutBlob(ctx_, id, Bytes::FromString(std::move(bytes)), {}).ok());
  }
  // Lists every blob (empty prefix) and reads each one, for whole-repository before/after
  // comparisons.
  std::map<std::string, std::string> AllBlobs() {
    std::map<std::string, std::string> out;
    Error err = storage_->ListBlobs(ctx_, "", [&](const blob::Metadata& md) {
      out[md.blob_id] = Read(md.blob_id);
      return Error();
    });
    EXPECT_TRUE(err.ok()) << err.text();
    return out;
  }

  velmora::Context ctx_ = velmora::Context::Background();
  fs::path root_;
  std::shared_ptr<blob::filesystem::FilesystemStorage> storage_;
  std::shared_ptr<Time> now_ = std::make_shared<Time>();
};

TEST_F(ManagerTest, NewRepositoryHasExactlyTwoBlobsAndTheDefaults) {
  ASSERT_TRUE(Create("pw").ok());
  auto blobs = AllBlobs();
  ASSERT_EQ(blobs.size(), 2u);
  ASSERT_TRUE(blobs.count("tavro.repository") && blobs.count("tavro.blobcfg"));

  const std::string raw = blobs["tavro.repository"];
  auto blob = ParseFormatBlob(raw);
  ASSERT_TRUE(blob.ok());
  // The stored bytes must reparse and reserialize to themselves.
  EXPECT_EQ(SerializeFormatBlob(*blob), raw) << "the stored bytes are the canonical layout";
  EXPECT_EQ(blob->tool, "Velmora Yedekleme");
  EXPECT_EQ(blob->build_version, "1.2.1");
  EXPECT_EQ(blob->key_algo, "scrypt-65536-8-1");
  EXPECT_EQ(blob->encryption, "AES256_GCM");
  EXPECT_EQ(blob->unique_id.size(), 32u);

  auto m = Open("pw");
  ASSERT_TRUE(m.ok()) << m.error().text();
  Manager& mgr = **m;
  auto f = mgr.ContentFormat(ctx_);
  ASSERT_TRUE(f.ok());
  EXPECT_EQ(f->hash, "BLAKE2B-256-128");
  EXPECT_EQ(f->encryption, "AES256-GCM-HMAC-SHA256");
  EXPECT_EQ(f->ecc, "");
  EXPECT_EQ(f->ecc_overhead_percent, 0);
  EXPECT_TRUE(f->enable_password_change);
  // Defaults: version 3, max pack size 20971520 (20 x 1048576), index version 2.
  EXPECT_EQ(f->mutable_parameters, (MutableParameters{3, 20971520, 2, DefaultEpochParameters()}));
  EXPECT_EQ(mgr.ObjectFormat(ctx_)->splitter, "DYNAMIC-4M-BUZHASH");
  EXPECT_EQ(*mgr.BlobCfgBlob(ctx_), BlobStorageConfiguration{});
  EXPECT_TRUE(mgr.RequiredFeatures(ctx_)->empty());
  EXPECT_FALSE(mgr.UpgradeLockIntent(ctx_)->has_value());
  EXPECT_EQ(mgr.UniqueID(), blob->unique_id);
  // RepositoryFormatBytes is the framed form of exactly the stored bytes.
  EXPECT_EQ(*mgr.RepositoryFormatBytes(ctx_), *ChecksummedFormatBytes(raw));
  // The blob configuration of a repository without retention is "{}", encrypted.
  EXPECT_EQ(
      *DecryptRepositoryBlob(blobs["tavro.blobcfg"], mgr.FormatEncryptionKey(), mgr.UniqueID()),
      "{}");
}

// A second creation fails and leaves every blob unchanged, byte for byte.
TEST_F(ManagerTest, InitializingOverAFormatBlobWritesNothing) {
  ASSERT_TRUE(Create("pw").ok());
  const auto before = AllBlobs();
  Error err = Create("other");
  EXPECT_TRUE(err.Is(kAlreadyInitialized));
  EXPECT_EQ(err.text(), "repository already initialized");
  EXPECT_EQ(AllBlobs(), before);

  // Without its blob configuration the format blob still blocks creation.
  ASSERT_TRUE(storage_->DeleteBlob(ctx_, kBlobCfgBlobID).ok());
  // Only the format blob is left: the refused creation wrote no blob configuration.
  EXPECT_TRUE(Create("other").Is(kAlreadyInitialized));
  EXPECT_EQ(AllBlobs().size(), 1u);
}

// A blob configuration without a format blob refuses creation, and the leftover stays the only
// blob.
TEST_F(ManagerTest, ALoneBlobConfigurationIsCorruption) {
  Write(kBlobCfgBlobID, "leftover");
  Error err = Create("pw");
  EXPECT_EQ(err.text(), "possible corruption: blobcfg blob exists, but format blob is not found");
  EXPECT_EQ(AllBlobs().size(), 1u);
}

TEST_F(ManagerTest, OpeningFailures) {
  auto missing = Open("pw");
  ASSERT_TRUE(missing.failed());
  // The kBlobNotFound kind survives the wrapping by ReadBlob and Load.
  EXPECT_TRUE(missing.error().Is(blob::kBlobNotFound));
  EXPECT_TRUE(velmora::StartsWith(
      missing.error().text(), "unable to read format blob: error getting tavro.repository blob"));

  ASSERT_TRUE(Create("right").ok());
  auto wrong = Open("wrong");
  ASSERT_TRUE(wrong.failed());
  EXPECT_TRUE(wrong.error().Is(kInvalidPassword));
  EXPECT_EQ(wrong.error().text(), "invalid repository password");
}

TEST_F(ManagerTest, DamagedConfigurationIsTheInvalidPasswordError) {
  ASSERT_TRUE(Create("pw").ok());
  const std::string good = Read(kFormatBlobID);
  const std::string sealed = velmora::Base64Encode(ParseFormatBlob(good)->encrypted_block_format);
  // Locates the Base64 of the sealed configuration inside the serialized blob so each case
  // replaces only that text.
  const size_t at = good.find(sealed);
  ASSERT_NE(at, std::string::npos);
  struct Case {
    const char* what;
    std::string value;
  };
  // For 64 Base64 characters, "other bytes" encodes 64*3/4-2 = 46 bytes of 'x': valid Base64 that
  // is not the sealed data.
  const Case cases[] = {
      {"other bytes", velmora::Base64Encode(std::string(sealed.size() * 3 / 4 - 2, 'x'))},
      {"broken Base64", sealed.substr(0, 10) + "*" + sealed.substr(11)},
      {"cut Base64", sealed.substr(0, sealed.size() - 3)},
      {"emptied", ""},
  };
  // Every kind of damage must give the same kind and text as a wrong password, so the two cannot
  // be told apart.
  for (const Case& c : cases) {
    std::string damaged = good;
    damaged.replace(at, sealed.size(), c.value);
    Write(kFormatBlobID, damaged);
    auto m = Open("pw");
    ASSERT_TRUE(m.failed()) << c.what;
    EXPECT_TRUE(m.error().Is(kInvalidPassword)) << c.what << ": " << m.error().text();
    EXPECT_EQ(m.error().text(), "invalid repository password") << c.what;
  }
}

// A 65000-character tool name pushes the serialized blob past the framing, so the checksum step
// rejects it before parsing.
TEST_F(ManagerTest, FormatBlobOverTheFramingLimitIsRefused) {
  FormatBlob huge;
  huge.tool = std::string(65000, 't');
  huge.unique_id = std::string(32, 'u');
  huge.key_algo = std::string(kScryptAlgorithm);
  huge.encryption = std::string(kEncryptionAes256Gcm);
  Write(kFormatBlobID, SerializeFormatBlob(huge));
  auto m = Open("pw");
  ASSERT_TRUE(m.failed());
  EXPECT_TRUE(m.error().Is(kFormatBlobTooBig));
  EXPECT_TRUE(
      velmora::StartsWith(m.error().text(), "unable to add checksum: format blob too big: "));
}

TEST_F(ManagerTest, NestedFormatBlobsAreRefusedBeforeTheyCanOverflowTheStack) {
  // Nesting depth arrays inside buildInfo makes a blob of about 2 x depth bytes: about 60000 for
  // 30000 levels and about 2000000 for a million.
  auto bomb = [](int depth) {
    return R"({"tool":"t","buildInfo":)" + std::string(depth, '[') + std::string(depth, ']') +
           "}\n";
  };
  struct Case {
    int depth;
    const velmora::ErrorKind* kind;
  } cases[] = {
      {30000, &velmora::kJsonTooDeep},  // fits the framing: refused while parsing
      {1000000, &kFormatBlobTooBig},    // refused by its size, never parsed
  };
  for (const auto& c : cases) {
    Write(kFormatBlobID, bomb(c.depth));
    auto m = Open("pw", -1min);
    ASSERT_TRUE(m.failed()) << c.depth;
    EXPECT_TRUE(m.error().Is(*c.kind)) << m.error().text();
  }
  // The last blob written is the million-deep one, so the error names the size; rewriting the
  // 30000-deep one brings back the nesting error.
  EXPECT_NE(Open("pw", -1min).error().text().find("too big"), std::string::npos);
  Write(kFormatBlobID, bomb(30000));
  EXPECT_NE(Open("pw", -1min).error().text().find("too deeply nested"), std::string::npos);
}

// Checks the exact expiry boundary and that an unexpired snapshot is served without a storage
// read.
TEST_F(ManagerTest, RefreshesOnlyAfterTheValidityRunsOut) {
  ASSERT_TRUE(Create("pw").ok());
  auto m = Open("pw", 10min);
  ASSERT_TRUE(m.ok());
  Manager& mgr = **m;
  const Time first_load = *now_;
  EXPECT_EQ(mgr.RefreshCount(), 1);
  EXPECT_EQ(mgr.LoadedTime(), first_load);

  // Another writer rewrites the format blob (same keys, new build info).
  auto blob = *ParseFormatBlob(Read(kFormatBlobID));
  blob.build_info = "rewritten";
  const std::string rewritten = SerializeFormatBlob(blob);
  Write(kFormatBlobID, rewritten);

  // One nanosecond before expiry, the old snapshot still serves and the rewrite is not seen.
  Advance(10min - 1ns);
  EXPECT_NE(*mgr.RepositoryFormatBytes(ctx_), *ChecksummedFormatBytes(rewritten));
  EXPECT_EQ(mgr.RefreshCount(), 1);

  // At exactly the validity, clock_() < valid_until_ is false, so this accessor reloads.
  Advance(1ns);
  // The refresh reuses the key derived at the first load: the password is
  // no longer held, so a second derivation could not succeed.
  EXPECT_EQ(*mgr.RepositoryFormatBytes(ctx_), *ChecksummedFormatBytes(rewritten));
  EXPECT_EQ(mgr.RefreshCount(), 2);
  // The fresh read is stamped with the fake now.
  EXPECT_EQ(mgr.LoadedTime(), *now_);
  EXPECT_TRUE(mgr.GetMasterKey(ctx_).ok());
  // A second accessor inside the new validity does not reload.
  EXPECT_EQ(mgr.RefreshCount(), 2);
}

// 24 hours is capped to 15 minutes, so an access 15 minutes later reloads and the count reaches 2.
TEST_F(ManagerTest, ValidityIsCappedAtFifteenMinutes) {
  ASSERT_TRUE(Create("pw").ok());
  auto m = Open("pw", 24h);
  ASSERT_TRUE(m.ok());
  Advance(15min);
  ASSERT_TRUE((*m)->GetHashFunction(ctx_).ok());
  EXPECT_EQ((*m)->RefreshCount(), 2);
}

// Covers the disk cache's files and directory, copy expiry and the negative-validity bypass.
TEST_F(ManagerTest, DiskCacheServesValidCopiesAndIsSkippedWhenAsked) {
  ASSERT_TRUE(Create("pw").ok());
  const std::string cache_dir = (root_ / "cache" / "repo1").string();
  auto first = Open("pw", 15min, cache_dir);
  ASSERT_TRUE(first.ok()) << first.error().text();
  // The first write made the directory and tagged it as a cache.
  EXPECT_EQ(velmora::platform::ReadFile(cache_dir + "/tavro.repository").value_or(""),
            Read(kFormatBlobID));
  EXPECT_EQ(velmora::platform::ReadFile(cache_dir + "/tavro.blobcfg").value_or(""),
            Read(kBlobCfgBlobID));
  auto tag = velmora::platform::ReadFile(cache_dir + "/CACHEDIR.TAG");
  ASSERT_TRUE(tag.ok());
  EXPECT_TRUE(velmora::StartsWith(*tag, "Signature: 8a477f597d28d172789f06886806bc55\n"));
  // The cache directory gets owner-only permissions.
  EXPECT_EQ(fs::status(cache_dir).permissions() & fs::perms::all, fs::perms::owner_all);

  // With the blobs gone from storage, a valid cached copy still opens.
  ASSERT_TRUE(storage_->DeleteBlob(ctx_, kFormatBlobID).ok());
  // At 14 minutes the cached copy is still younger than the 15-minute validity, and LoadedTime
  // reports when it was cached, not now.
  Advance(14min);
  auto cached = Open("pw", 15min, cache_dir);
  ASSERT_TRUE(cached.ok()) << cached.error().text();
  EXPECT_EQ((*cached)->LoadedTime(), *now_ - 14min);

  // A negative validity skips the cache on the first load.
  auto skipping = Open("pw", -1ns, cache_dir);
  ASSERT_TRUE(skipping.failed());
  EXPECT_TRUE(skipping.error().Is(blob::kBlobNotFound));

  // Once the copy is too old the storage is asked again.
  Advance(1min);
  auto expired = Open("pw", 15min, cache_dir);
  ASSERT_TRUE(expired.failed());
  EXPECT_TRUE(velmora::StartsWith(expired.error().text(), "unable to read format blob: "));
  // And the manager that loaded from the cache fails at its next refresh.
  EXPECT_TRUE((*cached)->GetMutableParameters(ctx_).error().Is(blob::kBlobNotFound));
}

TEST_F(ManagerTest, PasswordChangeRekeysOnlyTheFormatBlobs) {
  ASSERT_TRUE(Create("old").ok());
  Write("p0123456789abcdef", "pack bytes");
  Write("xn0_0123456789abcdef", "index bytes");
  auto before = AllBlobs();
  // The pack's timestamp is kept to show the change rewrites no other blob.
  auto pack_md = storage_->GetMetadata(ctx_, "p0123456789abcdef");

  // Opened with the old key before the change; nothing tells it the password changed.
  auto bystander = Open("old", 15min);  // opened before the change, in-memory cache
  ASSERT_TRUE(bystander.ok());
  auto changer = Open("old", 15min);
  ASSERT_TRUE(changer.ok());
  const std::string unique_id = (*changer)->UniqueID();
  const std::string secret = *(*changer)->GetHmacSecret(ctx_);
  const std::string master = *(*changer)->GetMasterKey(ctx_);

  ASSERT_TRUE((*changer)->ChangePassword(ctx_, "new").ok());

  auto after = AllBlobs();
  ASSERT_EQ(after.size(), before.size());
  EXPECT_EQ(after["p0123456789abcdef"], before["p0123456789abcdef"]);
  EXPECT_EQ(after["xn0_0123456789abcdef"], before["xn0_0123456789abcdef"]);
  EXPECT_EQ(storage_->GetMetadata(ctx_, "p0123456789abcdef")->timestamp, pack_md->timestamp);
  EXPECT_NE(after["tavro.repository"], before["tavro.repository"]);
  EXPECT_NE(after["tavro.blobcfg"], before["tavro.blobcfg"]);

  EXPECT_TRUE(Open("old").error().Is(kInvalidPassword));
  auto reopened = Open("new");
  ASSERT_TRUE(reopened.ok()) << reopened.error().text();
  EXPECT_EQ((*reopened)->UniqueID(), unique_id);
  // The secrets match because the configuration plaintext is re-encrypted as it was.
  EXPECT_EQ(*(*reopened)->GetHmacSecret(ctx_), secret);
  EXPECT_EQ(*(*reopened)->GetMasterKey(ctx_), master);
  EXPECT_EQ(*(*reopened)->BlobCfgBlob(ctx_), BlobStorageConfiguration{});

  // The changer keeps working under its new key.
  EXPECT_EQ(*(*changer)->GetMasterKey(ctx_), master);

  // The bystander serves its loaded format until it expires, then fails.
  EXPECT_EQ(*(*bystander)->GetMasterKey(ctx_), master);
  Advance(15min);
  auto stale = (*bystander)->GetMutableParameters(ctx_);
  ASSERT_TRUE(stale.failed());
  EXPECT_TRUE(stale.error().Is(kInvalidPassword));
}

TEST_F(ManagerTest, OfTwoRacingCreationsOnlyTheOneWhoseRepositoryItIsSucceeds) {
  // Both creations get past their absence checks before either writes.
  std::latch both_checked(2);
  blob::OperationHooks hooks;
  hooks.on_put_blob = [&](const velmora::Context&, std::string_view id, blob::PutOptions*) {
    // Each creation blocks at its blob configuration write until both have arrived, so both have
    // passed their absence checks before either writes.
    if (id == kBlobCfgBlobID) both_checked.arrive_and_wait();
    return Error();
  };
  auto gated = std::make_shared<blob::HookStorage>(storage_, hooks);
  auto create = [&](std::string password, Error* out) {
    auto f = ResolveNewRepositoryOptions({});
    *out = Initialize(ctx_, *gated, f->blob, f->config, {}, password);
  };
  Error first, second;
  std::thread a(create, "first", &first), b(create, "second", &second);
  a.join();
  b.join();
  // Exactly one creation must succeed.
  ASSERT_NE(first.ok(), second.ok()) << first.text() << " / " << second.text();
  EXPECT_TRUE((first.ok() ? second : first).Is(kAlreadyInitialized));
  // The winner's password must open what is stored.
  EXPECT_TRUE(Open(first.ok() ? "first" : "second", -1min).ok());
}

// A store that does not honour DoNotRecreate, on which another creation's
// write of `id` lands right after this one's.
class OverwrittenAfterWrite : public blob::StorageWrapper {
 public:
  OverwrittenAfterWrite(blob::StoragePtr inner, std::string id)
      : StorageWrapper(std::move(inner)), id_(std::move(id)) {}
  Error PutBlob(const velmora::Context& ctx, std::string_view id, const Bytes& data,
                const blob::PutOptions& opts) override {
    // Ignores do_not_recreate, writes the real bytes, then overwrites id_ with foreign bytes, as a
    // competing creation landing just after would.
    blob::PutOptions plain = opts;
    plain.do_not_recreate = false;
    RETURN_IF_ERROR(inner_->PutBlob(ctx, id, data, plain));
    if (id != id_) return Error();
    return inner_->PutBlob(ctx, id, Bytes::FromView("the other creation's bytes"), plain);
  }

 private:
  std::string id_;
};

TEST_F(ManagerTest, ACreationWhoseBlobsWereReplacedFailsWhereTheStoreCannotRefuse) {
  // For each of the two blobs, the read-back after writing must notice the replacement. Both blobs
  // are deleted so the next round starts empty.
  for (std::string_view id : {kBlobCfgBlobID, kFormatBlobID}) {
    OverwrittenAfterWrite store(storage_, std::string(id));
    auto f = ResolveNewRepositoryOptions({});
    Error err = Initialize(ctx_, store, f->blob, f->config, {}, "pw");
    EXPECT_TRUE(err.Is(kAlreadyInitialized)) << id << ": " << err.text();
    ASSERT_TRUE(storage_->DeleteBlob(ctx_, kBlobCfgBlobID).ok());
    ASSERT_TRUE(storage_->DeleteBlob(ctx_, kFormatBlobID).ok());
  }
}

// Holds reads of the format blob, once armed, until the reader's context
// ends or the test lets them through.
class HeldFormatReads : public blob::StorageWrapper {
 public:
  using StorageWrapper::StorageWrapper;
  Error GetBlob(const velmora::Context& ctx, std::string_view id, int64_t offset, int64_t length,
                velmora::gather::WriteBuffer* output) override {
    // Armed reads of the format blob count themselves and wait until disarmed or until the
    // caller's context ends, in which case ctx.Wait's error is returned.
    if (id == kFormatBlobID) {
      std::unique_lock lock(mu_);
      if (armed_) {
        ++held_;
        cv_.notify_all();
        RETURN_IF_ERROR(ctx.Wait(cv_, lock, [&] { return !armed_; }));
      }
    }
    return inner_->GetBlob(ctx, id, offset, length, output);
  }
  void Arm(bool on) {
    std::lock_guard lock(mu_);
    armed_ = on;
    cv_.notify_all();
  }
  // Returns once at least one read is held, so the test knows the refresh is inside storage.
  void WaitUntilHeld() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return held_ > 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool armed_ = false;
  int held_ = 0;
};

TEST_F(ManagerTest, ARefreshUsesItsCallersContextAndHoldsUpNoOtherReader) {
  ASSERT_TRUE(Create("pw").ok());
  auto store = std::make_shared<HeldFormatReads>(storage_);
  auto m = Manager::NewManager(ctx_, store, "", 15min, "pw", FakeClock());
  ASSERT_TRUE(m.ok()) << m.error().text();
  const std::string master = *(*m)->GetMasterKey(ctx_);
  // Past the 15-minute validity, so the next access refreshes.
  Advance(16min);
  store->Arm(true);

  auto [refresh_ctx, cancel] = ctx_.WithCancel();
  Result<std::string> refreshed = Error::New("not run");
  // This refresh runs on a cancellable context and blocks inside the held read, with refreshing_
  // set.
  std::thread refresher([&, c = refresh_ctx] { refreshed = (*m)->GetMasterKey(c); });
  store->WaitUntilHeld();
  // The refresh is stuck in the storage: others get the format loaded before.
  EXPECT_EQ(*(*m)->GetMasterKey(ctx_), master);
  EXPECT_EQ((*m)->RefreshCount(), 1);
  // Ending the refreshing caller's context ends its storage read.
  cancel();
  refresher.join();
  ASSERT_TRUE(refreshed.failed());
  EXPECT_TRUE(refreshed.error().Is(velmora::kCanceled)) << refreshed.error().text();

  // Disarmed, the next access refreshes normally and the count reaches 2.
  store->Arm(false);
  EXPECT_EQ(*(*m)->GetMasterKey(ctx_), master);
  EXPECT_EQ((*m)->RefreshCount(), 2);
}

TEST_F(ManagerTest, AFailedFormatBlobWriteKeepsTheOldPassword) {
  ASSERT_TRUE(Create("old").ok());
  const auto before = AllBlobs();
  struct Case {
    bool restore_fails;
    std::string want;
  } cases[] = {
      {false, "unable to write format blob (the password is unchanged): disk full"},
      {true,
       "unable to write format blob, and the previous blob configuration could not be "
       "restored (disk full): disk full"},
  };
  for (const auto& c : cases) {
    int blobcfg_puts = 0;
    blob::OperationHooks hooks;
    // The format blob write always fails. The first blob configuration write (Rekey's) succeeds;
    // the second (the restore) fails only when restore_fails.
    hooks.on_put_blob = [&](const velmora::Context&, std::string_view id, blob::PutOptions*) {
      if (id == kFormatBlobID) return Error::New("disk full");
      if (id == kBlobCfgBlobID && ++blobcfg_puts > 1 && c.restore_fails) {
        return Error::New("disk full");
      }
      return Error();
    };
    auto failing = std::make_shared<blob::HookStorage>(storage_, hooks);
    auto m = Manager::NewManager(ctx_, failing, "", 15min, "old", FakeClock());
    ASSERT_TRUE(m.ok()) << m.error().text();
    Error err = (*m)->ChangePassword(ctx_, "new");
    EXPECT_EQ(err.text(), c.want);
    // The repository is checked only when the restore succeeded; then every blob, the blob
    // configuration included, is back to its original bytes.
    if (!c.restore_fails) {
      auto reopened = Open("old", -1min);
      ASSERT_TRUE(reopened.ok()) << reopened.error().text();
      EXPECT_EQ(*(*reopened)->BlobCfgBlob(ctx_), BlobStorageConfiguration{});
      EXPECT_TRUE(Open("new", -1min).error().Is(kInvalidPassword));
      EXPECT_EQ(AllBlobs(), before);
    }
  }
}

TEST_F(ManagerTest, DerivedKeysComeFromTheMasterKeyAndTheFirstLoad) {
  ASSERT_TRUE(Create("pw").ok());
  auto m = Open("pw");
  ASSERT_TRUE(m.ok());
  Manager& mgr = **m;
  auto schedule = mgr.DeriveKey(ctx_, "maintenance-schedule", 32);
  ASSERT_TRUE(schedule.ok());
  // DeriveKey is HKDF over the master key with the unique ID, the purpose and the length.
  EXPECT_EQ(*schedule,
            *HkdfSha256(*mgr.GetMasterKey(ctx_), mgr.UniqueID(), "maintenance-schedule", 32));
  EXPECT_NE(*schedule, *mgr.DeriveKey(ctx_, "other-purpose", 32));
  // The requested length is honoured.
  EXPECT_EQ(mgr.DeriveKey(ctx_, "maintenance-schedule", 16)->size(), 16u);

  auto integrity = mgr.CacheIntegrityKey();
  ASSERT_TRUE(integrity.ok());
  // The integrity key is HKDF over the hmac secret with "local-cache-integrity" and 16 bytes.
  EXPECT_EQ(*integrity,
            *HkdfSha256(*mgr.GetHmacSecret(ctx_), mgr.UniqueID(), "local-cache-integrity", 16));
}

// Version 1 turns off password change, so derived keys fall back to the format encryption key and
// ChangePassword is refused.
TEST_F(ManagerTest, VersionOneRepositoriesKeyFromThePasswordAndRefuseItsChange) {
  NewRepositoryOptions v1;
  v1.version = 1;
  ASSERT_TRUE(Create("pw", v1).ok());
  auto m = Open("pw");
  ASSERT_TRUE(m.ok()) << m.error().text();
  Manager& mgr = **m;
  EXPECT_EQ(*mgr.GetMutableParameters(ctx_),
            (MutableParameters{1, 20971520, 1, EpochParameters{}}));
  EXPECT_FALSE(*mgr.SupportsPasswordChange(ctx_));
  EXPECT_EQ(*mgr.DeriveKey(ctx_, "p", 32),
            *HkdfSha256(mgr.FormatEncryptionKey(), mgr.UniqueID(), "p", 32));
  EXPECT_EQ(*mgr.CacheIntegrityKey(),
            *HkdfSha256(mgr.FormatEncryptionKey(), mgr.UniqueID(), "local-cache-integrity", 16));
  EXPECT_EQ(
      mgr.ChangePassword(ctx_, "new").text(),
      "password changes are not supported for repositories created using Tavro v0.8 or older");
}

}  // namespace
}  // namespace tavro::format
