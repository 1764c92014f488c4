// The content transforms of a repository, built from its stored format,
// against the local file-system store.
#include "tavro/transforms/manager.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "common/random.h"
#include "common/strings.h"
#include "tavro/blob/filesystem/filesystem_storage.h"
#include "tavro/content/iv.h"
#include "tavro/ecc/errors.h"
#include "tavro/encryption/errors.h"
#include "tavro/format/constants.h"
#include "tavro/format/errors.h"
#include "tavro/format/format_blob.h"
#include "tavro/format/initialize.h"
#include "tavro/hashing/errors.h"

namespace tavro::transforms {
namespace {

using namespace std::chrono_literals;
using velmora::Time;
using velmora::gather::Bytes;
namespace fs = std::filesystem;

class TransformsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A random hex suffix gives every test run its own directory under the system temp path, so
    // runs at the same time do not share stores. Seeding *now_ with the real time starts the
    // manager's clock at the present.
    root_ = fs::temp_directory_path() /
            ("tavro-transforms-" + velmora::HexEncode(*velmora::RandomBytes(8)));
    *now_ = Time::Now();
  }
  void TearDown() override {
    std::error_code ec;
    // Uses the error_code overload so a cleanup failure is ignored instead of throwing from
    // TearDown.
    fs::remove_all(root_, ec);
  }

  // A new, empty store in its own directory.
  blob::StoragePtr NewStore() {
    blob::filesystem::Options options;
    // The running stores_ count puts each store in its own subdirectory of root_: repo0, repo1,
    // and so on.
    options.path = (root_ / ("repo" + std::to_string(stores_++))).string();
    auto storage = blob::filesystem::FilesystemStorage::New(ctx_, options, true);
    EXPECT_TRUE(storage.ok()) << storage.error().text();
    return storage.ok() ? *storage : nullptr;
  }

  Error Create(blob::Storage& storage, format::NewRepositoryOptions options = {}) {
    // Resolves the default content format (hash, encryption, ECC) from the options and then writes
    // a new repository protected by kPassword.
    ASSIGN_OR_RETURN(format::NewRepositoryFormat f, format::ResolveNewRepositoryOptions(options));
    return format::Initialize(ctx_, storage, f.blob, f.config, {}, kPassword);
  }

  Result<std::unique_ptr<Manager>> Open(blob::StoragePtr storage,
                                        std::chrono::nanoseconds validity = 15min) {
    // The clock lambda holds its own copy of the shared now_ pointer, so a test that moves *now_
    // forward moves the manager's clock too. This is how expiry is driven without waiting.
    return Manager::NewManager(ctx_, std::move(storage), "", validity, std::string(kPassword),
                               [now = now_] { return *now; });
  }

  // Rewrites the stored repository configuration under the same key, as a
  // format upgrade by another client would.
  void RewriteConfig(blob::Storage& storage, std::string_view key,
                     const std::function<void(format::RepositoryConfig&)>& change) {
    velmora::gather::WriteBuffer buf;
    // Reads the stored format blob, decrypts the repository config with the format key, lets
    // `change` edit it, re-encrypts it into the same blob and stores it again under the same ID.
    ASSERT_TRUE(storage.GetBlob(ctx_, format::kFormatBlobID, 0, -1, &buf).ok());
    auto blob = format::ParseFormatBlob(buf.ToString());
    ASSERT_TRUE(blob.ok());
    auto decrypted = format::DecryptRepositoryConfig(*blob, key);
    ASSERT_TRUE(decrypted.ok());
    change(decrypted->config);
    ASSERT_TRUE(format::EncryptRepositoryConfig(*blob, decrypted->config, key).ok());
    ASSERT_TRUE(storage
                    .PutBlob(ctx_, format::kFormatBlobID,
                             Bytes::FromString(format::SerializeFormatBlob(*blob)), {})
                    .ok());
  }

  static constexpr std::string_view kPassword = "pw";
  velmora::Context ctx_ = velmora::Context::Background();
  fs::path root_;
  int stores_ = 0;
  // Shared so that the clock captured in Open() sees every change the test makes.
  std::shared_ptr<Time> now_ = std::make_shared<Time>();
};

TEST_F(TransformsTest, NewRepositoryTransformsAreKeyedByItsSecrets) {
  auto storage = NewStore();
  ASSERT_TRUE(Create(*storage).ok());
  auto m = Open(storage);
  ASSERT_TRUE(m.ok()) << m.error().text();
  format::Manager& f = (*m)->Format();

  // The format's defaults are the transforms' defaults.
  EXPECT_EQ(*f.GetHashFunction(ctx_), hashing::kDefaultHashAlgorithm);
  EXPECT_EQ(*f.GetEncryptionAlgorithm(ctx_), encryption::kDefaultEncryptionAlgorithm);

  auto hash = (*m)->HashFunc(ctx_);
  ASSERT_TRUE(hash.ok()) << hash.error().text();
  EXPECT_EQ((*hash)->Name(), "BLAKE2B-256-128");
  EXPECT_EQ((*hash)->DigestLength(), 16u);
  auto keyed = hashing::CreateHashFunc("BLAKE2B-256-128", *f.GetHmacSecret(ctx_));
  auto other = hashing::CreateHashFunc("BLAKE2B-256-128", std::string(32, 'x'));
  ASSERT_TRUE(keyed.ok() && other.ok());
  // Same algorithm and the repository's HMAC secret give the same digest. A different 32-byte key
  // gives a different one, so the manager's hash is keyed by the stored secret.
  EXPECT_EQ(*(*hash)->Sum("data"), *(*keyed)->Sum("data"));
  EXPECT_NE(*(*hash)->Sum("data"), *(*other)->Sum("data"));

  auto encryptor = (*m)->Encryptor(ctx_);
  ASSERT_TRUE(encryptor.ok()) << encryptor.error().text();
  const hashing::Digest digest = *(*hash)->Sum("hello");
  std::string sealed;
  ASSERT_TRUE((*encryptor)->Encrypt("hello", content::ContentIV(digest), &sealed).ok());
  // With the default algorithm, sealing adds 28 bytes to the content: 5 bytes of "hello" become 33
  // stored bytes.
  EXPECT_EQ(sealed.size(), 5u + 28u);
  // Sealed under the repository's master key: an encryptor made from that key
  // alone opens it.
  auto independent =
      encryption::CreateEncryptor(encryption::kDefaultEncryptionAlgorithm, *f.GetMasterKey(ctx_));
  ASSERT_TRUE(independent.ok());
  std::string opened;
  ASSERT_TRUE((*independent)->Decrypt(sealed, content::ContentIV(digest), &opened).ok());
  EXPECT_EQ(opened, "hello");
}

TEST_F(TransformsTest, UnusableConfigurationsFailTheLoad) {
  struct Case {
    std::function<void(format::ContentFormat&)> configure;
    const velmora::ErrorKind* kind;
    std::string text;
  };
  // Each case changes one field of the content format. The expected text is the registry's own
  // message behind the prefix that NewTransforms adds for that stage.
  const Case cases[] = {
      {[](auto& f) { f.hash = "NO-SUCH-HASH"; }, &hashing::kUnknownHashFunction,
       "unable to create hash: unknown hash function NO-SUCH-HASH"},
      {[](auto& f) { f.encryption = "NO-SUCH-CIPHER"; }, &encryption::kUnknownEncryption,
       "unable to create encryptor: unknown encryption algorithm: NO-SUCH-CIPHER"},
      {[](auto& f) { f.master_key = std::string(16, 'k'); }, &encryption::kKeyTooShort,
       "unable to create encryptor: derived key must be at least 32 bytes, was 16"},
      {[](auto& f) {
         f.ecc = "NO-SUCH-ECC";
         f.ecc_overhead_percent = 10;
       },
       &ecc::kUnknownEcc, "unable to create ECC: unknown ecc algorithm: NO-SUCH-ECC"},
  };
  auto storage = NewStore();
  ASSERT_TRUE(Create(*storage).ok());
  // The format alone still loads: only the transforms are unusable.
  auto plain = format::Manager::NewManager(ctx_, storage, "", 15min, std::string(kPassword));
  ASSERT_TRUE(plain.ok());
  // A format manager built without this package's factory still loads the broken config, and it is
  // the source of the format key used for the rewrites.
  const std::string key = (*plain)->FormatEncryptionKey();
  format::RepositoryConfig original;
  // This first rewrite leaves the config unchanged and only copies it out, so each case below can
  // start from the original.
  RewriteConfig(*storage, key, [&](auto& config) { original = config; });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    RewriteConfig(*storage, key, [&](auto& config) {
      // Restoring the original first keeps a case from inheriting the previous case's broken
      // field.
      config = original;
      c.configure(config.content_format);
    });

    auto m = Open(storage);
    ASSERT_TRUE(m.failed());
    EXPECT_EQ(m.error().text(), c.text);
    EXPECT_TRUE(m.error().Is(*c.kind));
    // A transform failure must not be reported as a wrong password.
    EXPECT_FALSE(m.error().Is(format::kInvalidPassword));
  }
}

TEST_F(TransformsTest, ErrorCorrectionWrapsTheEncryptor) {
  auto storage = NewStore();
  format::NewRepositoryOptions options;
  // A nonzero overhead makes the resolved format name an ECC algorithm, checked below as
  // REED-SOLOMON-CRC32 with 20 percent.
  options.ecc_overhead_percent = 20;
  ASSERT_TRUE(Create(*storage, options).ok());
  auto m = Open(storage);
  ASSERT_TRUE(m.ok()) << m.error().text();
  EXPECT_EQ(*(*m)->Format().GetECCAlgorithm(ctx_), "REED-SOLOMON-CRC32");
  EXPECT_EQ(*(*m)->Format().GetECCOverheadPercent(ctx_), 20);

  auto encryptor = (*m)->Encryptor(ctx_);
  ASSERT_TRUE(encryptor.ok());
  const std::string plaintext = *velmora::RandomBytes(50000);
  const std::string iv(16, 'i');
  std::string stored;
  ASSERT_TRUE((*encryptor)->Encrypt(plaintext, iv, &stored).ok());
  // More than the 28 bytes that sealing alone adds, because the stored form also carries
  // error-correction data.
  EXPECT_GT(stored.size(), plaintext.size() + 28);

  // The stored form is error-correction coding around the sealed bytes, so the
  // bare encryptor cannot open it, and a damaged stretch is repaired.
  auto bare = encryption::CreateEncryptor(encryption::kDefaultEncryptionAlgorithm,
                                          *(*m)->Format().GetMasterKey(ctx_));
  ASSERT_TRUE(bare.ok());
  std::string out;
  // The bare encryptor receives error-correction coding, not sealed bytes, so opening fails.
  EXPECT_TRUE((*bare)->Decrypt(stored, iv, &out).failed());
  // Flips 100 consecutive bytes in the middle of the stored form. The ECC-wrapped encryptor still
  // recovers the exact plaintext.
  for (size_t i = 0; i < 100; ++i) stored[stored.size() / 2 + i] ^= 0x5a;
  ASSERT_TRUE((*encryptor)->Decrypt(stored, iv, &out).ok());
  EXPECT_EQ(out, plaintext);
}

TEST_F(TransformsTest, TransformsFollowTheFormatAcrossRefreshes) {
  auto storage = NewStore();
  ASSERT_TRUE(Create(*storage).ok());
  // A 10-minute validity, so moving the clock forward by exactly 10 minutes makes the loaded
  // format expire and the next accessor refresh it.
  auto m = Open(storage, 10min);
  ASSERT_TRUE(m.ok()) << m.error().text();
  const std::string key = (*m)->Format().FormatEncryptionKey();
  auto before = (*m)->HashFunc(ctx_);
  ASSERT_TRUE(before.ok());

  RewriteConfig(*storage, key, [](auto& c) { c.content_format.hash = "HMAC-SHA256"; });
  // The clock has not moved, so the cached format and its BLAKE2B transforms are still served
  // despite the rewritten config.
  EXPECT_EQ((*(*m)->HashFunc(ctx_))->Name(), "BLAKE2B-256-128") << "still valid";
  *now_ = *now_ + 10min;
  auto after = (*m)->HashFunc(ctx_);
  ASSERT_TRUE(after.ok()) << after.error().text();
  EXPECT_EQ((*after)->Name(), "HMAC-SHA256");
  EXPECT_EQ(*(*m)->Format().GetHashFunction(ctx_), "HMAC-SHA256");
  // A function handed out before the refresh keeps working.
  EXPECT_TRUE((*before)->Sum("data").ok());

  // A refresh that finds unusable transforms fails the accessors.
  RewriteConfig(*storage, key, [](auto& c) { c.content_format.encryption = "NO-SUCH-CIPHER"; });
  *now_ = *now_ + 10min;
  // After the second expiry the refresh builds transforms with an unknown cipher. The accessor
  // then fails with the registry error kind, wrapped under "unable to create encryptor: ".
  auto broken = (*m)->Encryptor(ctx_);
  ASSERT_TRUE(broken.failed());
  EXPECT_TRUE(broken.error().Is(encryption::kUnknownEncryption));
  EXPECT_TRUE(velmora::StartsWith(broken.error().text(), "unable to create encryptor: "));
}

}  // namespace
}  // namespace tavro::transforms
