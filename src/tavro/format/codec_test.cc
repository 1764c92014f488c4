// The byte layouts of the format records and the crypto underneath them.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "common/base64.h"
#include "common/json.h"
#include "common/strings.h"
#include "tavro/format/blob_config.h"
#include "tavro/format/constants.h"
#include "tavro/format/crypto.h"
#include "tavro/format/errors.h"
#include "tavro/format/format_blob.h"
#include "tavro/format/initialize.h"
#include "tavro/format/repository_config.h"

namespace tavro::format {
namespace {

using namespace std::chrono_literals;

// Byte strings are compared as hex so that a mismatch shows up readably.
std::string Hex(std::string_view s) { return velmora::HexEncode(s); }
// A bad hex literal records a test failure but still returns whatever was decoded.
std::string Unhex(std::string_view h) {
  std::string out;
  EXPECT_TRUE(velmora::HexDecode(h, out));
  return out;
}
// Builds the bytes start, start+1, …, so Counting(33).substr(1) equals Counting(32, 1), a salt
// that differs from Counting(32) in every byte.
std::string Counting(int n, int start = 0) {
  std::string s;
  for (int i = 0; i < n; ++i) s += static_cast<char>(start + i);
  return s;
}

TEST(Base64, StandardAlphabetWithPadding) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},        {"f", "Zg=="},          {"fo", "Zm8="},
      {"foo", "Zm9v"}, {"foobar", "Zm9vYmFy"}, {"\xfb\xff\xbf", "+/+/"},
  };
  for (const auto& [plain, encoded] : cases) {
    EXPECT_EQ(velmora::Base64Encode(plain), encoded);
    auto back = velmora::Base64Decode(encoded);
    ASSERT_TRUE(back.has_value()) << encoded;
    EXPECT_EQ(*back, plain);
  }
  // These are missing padding, too much padding, a character outside the alphabet, the URL-safe
  // alphabet, and padding in the middle. Each must be refused, not decoded loosely.
  for (const char* bad : {"Zg", "Zg=", "Z===", "Zm9v!A==", "-_-_", "Zg==Zg=="}) {
    EXPECT_FALSE(velmora::Base64Decode(bad).has_value()) << bad;
  }
}

// HkdfSha256 is asked for 42 bytes, which is more than one 32-byte SHA-256 output, so the
// expansion step has to run twice.
TEST(Crypto, HmacAndHkdfMatchTheirStandards) {
  // RFC 4231 test case 2.
  EXPECT_EQ(Hex(HmacSha256("Jefe", "what do ya want for nothing?")),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  // RFC 5869 test case 1.
  auto okm = HkdfSha256(std::string(22, '\x0b'), Unhex("000102030405060708090a0b0c"),
                        Unhex("f0f1f2f3f4f5f6f7f8f9"), 42);
  ASSERT_TRUE(okm.ok());
  EXPECT_EQ(Hex(*okm),
            "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
}

// These expected keys pin the work parameters and the 32-byte output length in crypto.cc. Changing
// any of them changes both digests.
TEST(Crypto, PasswordKeyDerivationUsesTheFixedParameters) {
  const std::string salt = Counting(32);
  const std::pair<std::string_view, const char*> cases[] = {
      {kScryptAlgorithm, "d88dd954315ef92b27d902c52d3c1b2c90b4f0f755030167664638ca506f2a5c"},
      {kPbkdf2Algorithm, "6e0e47b07fb12cc6608ce003ec335e64e80afd97be2916c2b75e7acca956b65f"},
  };
  for (const auto& [algorithm, expected] : cases) {
    auto key = DeriveFormatEncryptionKey(algorithm, "correct horse", salt);
    ASSERT_TRUE(key.ok()) << key.error().text();
    EXPECT_EQ(Hex(*key), expected) << algorithm;
  }
}

TEST(Crypto, RememberedKeysAreTheKeysOfTheirOwnInputs) {
  // Each input differs from the first in one part only; a remembered key
  // must never answer for another algorithm, salt or password.
  const std::string salt = Counting(32), other_salt = Counting(33).substr(1);
  const struct {
    std::string_view algorithm;
    std::string password, salt;
  } inputs[] = {{kPbkdf2Algorithm, "correct horse", salt},
                {kScryptAlgorithm, "correct horse", salt},
                {kPbkdf2Algorithm, "correct horse!", salt},
                {kPbkdf2Algorithm, "correct horse", other_salt},
                {kPbkdf2Algorithm, "correct horse", salt}};
  // The five inputs fit in the 16-entry table, so nothing is evicted. The fifth repeats the first
  // and the whole second round are answered from remembered entries, and they must still equal
  // fresh derivations.
  for (int round = 0; round < 2; ++round) {
    for (const auto& in : inputs) {
      auto remembered = DeriveFormatEncryptionKeyOnce(in.algorithm, in.password, in.salt);
      auto fresh = DeriveFormatEncryptionKey(in.algorithm, in.password, in.salt);
      ASSERT_TRUE(remembered.ok() && fresh.ok());
      EXPECT_EQ(*remembered, *fresh) << in.algorithm << " " << in.password << " round " << round;
    }
  }
  // A failed derivation returns before anything is stored, so the error comes back each time.
  EXPECT_TRUE(DeriveFormatEncryptionKeyOnce(kScryptAlgorithm, "x", Counting(15)).failed());
}

// The texts are compared exactly, including the wrap prefix, each algorithm's own salt message and
// the algorithm list in the order SupportedKeyDerivationAlgorithms gives.
TEST(Crypto, PasswordKeyDerivationErrors) {
  const struct {
    std::string_view algorithm;
    std::string salt;
    const char* text;
  } cases[] = {
      {kScryptAlgorithm, Counting(15),
       "Failed to derive format encryption key: required salt size is at least 16 bytes"},
      {kPbkdf2Algorithm, Counting(15),
       "Failed to derive format encryption key: required salt size is atleast 16 bytes"},
      {"argon2", Counting(32),
       "Failed to derive format encryption key: unsupported key derivation algorithm: argon2, "
       "supported algorithms [pbkdf2-sha256-600000 scrypt-65536-8-1]"},
  };
  for (const auto& c : cases) {
    auto key = DeriveFormatEncryptionKey(c.algorithm, "pw", c.salt);
    ASSERT_TRUE(key.failed());
    EXPECT_EQ(key.error().text(), c.text);
  }
}

TEST(Crypto, RepositoryBlobEncryptionDecryptsAnIndependentVector) {
  // Produced outside this code base: HKDF-SHA256 labels "AES" and "CHECKSUM",
  // salt = unique ID, then nonce | AES-256-GCM(plaintext, aad) | tag.
  const std::string key(32, '\x07');
  const std::string unique_id = Counting(32);
  const std::string vector = Unhex(
      "6465666768696a6b6c6d6e6f192ccdcdf6a0dd2c18820a09eefcca01818ebec1c654051723d824585c067b0ccb"
      "be185317807dfe76a6d5da801f");
  auto plain = DecryptRepositoryBlob(vector, key, unique_id);
  ASSERT_TRUE(plain.ok()) << plain.error().text();
  EXPECT_EQ(*plain, R"({"retentionMode":"GOVERNANCE"})");

  auto sealed = EncryptRepositoryBlob("hello", key, unique_id);
  ASSERT_TRUE(sealed.ok());
  // The sealed size is the 12-byte nonce, plus the 5 bytes of ciphertext (the same length as
  // "hello"), plus the 16-byte tag, which is 33.
  EXPECT_EQ(sealed->size(), 12u + 5u + 16u);
  auto again = EncryptRepositoryBlob("hello", key, unique_id);
  // Sealing the same input twice must use different random nonces.
  EXPECT_NE(sealed->substr(0, 12), again->substr(0, 12)) << "nonces must be fresh";
  EXPECT_EQ(*DecryptRepositoryBlob(*sealed, key, unique_id), "hello");
}

TEST(Crypto, RepositoryBlobDecryptionFailures) {
  const std::string key(32, '\x07');
  const std::string unique_id = Counting(32);
  std::string sealed = *EncryptRepositoryBlob("payload", key, unique_id);
  std::string flipped = sealed;
  // Index 14 lies in the 7-byte ciphertext body, which spans indices 12 to 18, so only the tag
  // check can catch the flip.
  flipped[14] ^= 1;
  const struct {
    std::string ciphertext, key, unique_id;
    const char* text;
  } cases[] = {
      {sealed, std::string(32, '\x08'), unique_id,
       "unable to decrypt repository blob, invalid credentials?"},
      {sealed, key, Counting(32, 1), "unable to decrypt repository blob, invalid credentials?"},
      {flipped, key, unique_id, "unable to decrypt repository blob, invalid credentials?"},
      {sealed.substr(0, 11), key, unique_id, "invalid encrypted payload, too short"},
      {sealed, "", unique_id, "empty key"},
  };
  for (const auto& c : cases) {
    auto r = DecryptRepositoryBlob(c.ciphertext, c.key, c.unique_id);
    ASSERT_TRUE(r.failed());
    EXPECT_EQ(r.error().text(), c.text);
  }
}

// The unique ID and the block bytes are binary, so they travel base64-encoded in the JSON.
FormatBlob SampleBlob() {
  FormatBlob b;
  b.tool = "Velmora Yedekleme";
  b.build_version = "1.2.1";
  b.build_info = "";
  b.unique_id = std::string(32, '\0');
  b.key_algo = "scrypt-65536-8-1";
  b.encryption = "AES256_GCM";
  b.encrypted_block_format = "\x01\x02\x03";
  return b;
}

// The expected text has two-space indentation, keys in a fixed order, binary fields in base64 and
// a final newline.
TEST(FormatBlob, WrittenIndentedInTableOrderWithTrailingNewline) {
  const std::string expected =
      "{\n"
      "  \"tool\": \"Velmora Yedekleme\",\n"
      "  \"buildVersion\": \"1.2.1\",\n"
      "  \"buildInfo\": \"\",\n"
      "  \"uniqueID\": \"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=\",\n"
      "  \"keyAlgo\": \"scrypt-65536-8-1\",\n"
      "  \"encryption\": \"AES256_GCM\",\n"
      "  \"encryptedBlockFormat\": \"AQID\"\n"
      "}\n";
  EXPECT_EQ(SerializeFormatBlob(SampleBlob()), expected);

  FormatBlob empty_block = SampleBlob();
  empty_block.encrypted_block_format.clear();
  // An empty encrypted block leaves its key out entirely, instead of writing "".
  EXPECT_EQ(SerializeFormatBlob(empty_block).find("encryptedBlockFormat"), std::string::npos);

  auto parsed = ParseFormatBlob(expected);
  ASSERT_TRUE(parsed.ok());
  // Parsing the written text must give back an equal FormatBlob, including the base64 fields.
  EXPECT_EQ(*parsed, SampleBlob());
}

TEST(FormatBlob, ParsingIgnoresUnknownKeysAndRejectsBadInput) {
  auto parsed = ParseFormatBlob(R"({"keyAlgo":"x","future":{"a":1},"uniqueID":"AQID"})");
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(parsed->key_algo, "x");
  EXPECT_EQ(parsed->unique_id, "\x01\x02\x03");
  // These cover text that is not JSON, an array instead of an object, invalid base64 and a wrongly
  // typed field. All share the "invalid format blob: " prefix.
  for (const char* bad : {"not json", "[]", R"({"uniqueID":"***"})", R"({"tool":5})"}) {
    auto r = ParseFormatBlob(bad);
    ASSERT_TRUE(r.failed()) << bad;
    EXPECT_TRUE(velmora::StartsWith(r.error().text(), "invalid format blob: ")) << r.error().text();
  }
}

// Supplying the secret, master key and unique ID fixes every byte of the resolved config, so the
// expected serialization can be written out in full.
RepositoryConfig FixedDefaultConfig() {
  NewRepositoryOptions o;
  o.hmac_secret = std::string(32, '\x11');
  o.master_key = std::string(32, '\x22');
  o.unique_id = std::string(32, '\0');
  return ResolveNewRepositoryOptions(o)->config;
}

// The output is compact, and durations are nanoseconds. 1200000000000 is 20min, 14400000000000 is
// 4h and 86400000000000 is 24h. maxPackSize 20971520 is 20 << 20, and the size threshold 10485760
// is 10 << 20.
TEST(RepositoryConfig, DefaultsWrittenCompactInTableOrder) {
  const std::string secret = velmora::Base64Encode(std::string(32, '\x11'));
  const std::string master = velmora::Base64Encode(std::string(32, '\x22'));
  const std::string expected =
      R"({"format":{"hash":"BLAKE2B-256-128","encryption":"AES256-GCM-HMAC-SHA256",)"
      R"("secret":")" +
      secret + R"(","masterKey":")" + master +
      R"(",)"
      R"("version":3,"maxPackSize":20971520,"indexVersion":2,)"
      R"("epochParameters":{"Enabled":true,"EpochRefreshFrequency":1200000000000,)"
      R"("FullCheckpointFrequency":7,"CleanupSafetyMargin":14400000000000,)"
      R"("MinEpochDuration":86400000000000,"EpochAdvanceOnCountThreshold":20,)"
      R"("EpochAdvanceOnTotalSizeBytesThreshold":10485760,"DeleteParallelism":4},)"
      R"("enablePasswordChange":true,"splitter":"DYNAMIC-4M-BUZHASH"}})";
  EXPECT_EQ(SerializeRepositoryConfig(FixedDefaultConfig()), expected);
}

// Empty strings are left out, but epochParameters and enablePasswordChange are written even when
// they are all zero or false.
TEST(RepositoryConfig, EmptyConfigKeepsTheAlwaysWrittenKeys) {
  EXPECT_EQ(SerializeRepositoryConfig(RepositoryConfig{}),
            R"({"format":{"epochParameters":{"Enabled":false,"EpochRefreshFrequency":0,)"
            R"("FullCheckpointFrequency":0,"CleanupSafetyMargin":0,"MinEpochDuration":0,)"
            R"("EpochAdvanceOnCountThreshold":0,"EpochAdvanceOnTotalSizeBytesThreshold":0,)"
            R"("DeleteParallelism":0},"enablePasswordChange":false}})");
}

TEST(RepositoryConfig, RoundTripsEveryField) {
  RepositoryConfig c = FixedDefaultConfig();
  c.content_format.ecc = "REED-SOLOMON-CRC32";
  c.content_format.ecc_overhead_percent = 2;
  UpgradeLockIntent lock;
  lock.owner_id = "someone@host";
  lock.creation_time = velmora::Time::FromUnixNanos(1700000000123456789);
  lock.advance_notice_duration = 1h;
  lock.io_drain_timeout = 15min;
  lock.status_poll_interval = 10s;
  lock.message = "upgrading";
  lock.max_permitted_clock_drift = 5s;
  c.upgrade_lock = lock;
  c.required_features.push_back({"index-v3", true, "needs index v3", "https://x", "2.0"});
  // Every field, including the optional lock and the feature list, must survive a write and a read
  // unchanged.
  auto parsed = ParseRepositoryConfig(SerializeRepositoryConfig(c));
  ASSERT_TRUE(parsed.ok()) << parsed.error().text();
  EXPECT_EQ(*parsed, c);
  // The creation time is written as UTC text with all nine fraction digits.
  EXPECT_NE(SerializeRepositoryConfig(c).find(R"("creationTime":"2023-11-14T22:13:20.123456789Z")"),
            std::string::npos);
}

TEST(RepositoryConfig, UpgradeLockAndRequiredFeaturesKeyOrderAndOmission) {
  RepositoryConfig c;
  UpgradeLockIntent lock;
  lock.creation_time = velmora::Time::FromUnixNanos(1700000000000000000);
  lock.io_drain_timeout = 15min;
  c.upgrade_lock = lock;
  c.required_features.push_back({"f1", false, "", "", ""});
  c.required_features.push_back({"f2", true, "m", "u", "v"});
  const std::string text = SerializeRepositoryConfig(c);
  // Of the lock only the creation time is written when empty; a feature's
  // "ifNotUnderstood" always has all four keys.
  EXPECT_NE(text.find(R"("enablePasswordChange":false,)"
                      R"("upgradeLock":{"creationTime":"2023-11-14T22:13:20Z",)"
                      R"("ioDrainTimeout":900000000000},)"
                      R"("requiredFeatures":[)"
                      R"({"feature":"f1","ifNotUnderstood":)"
                      R"({"warn":false,"message":"","url":"","upgradeToVersion":""}},)"
                      R"({"feature":"f2","ifNotUnderstood":)"
                      R"({"warn":true,"message":"m","url":"u","upgradeToVersion":"v"}}]}})"),
            std::string::npos)
      << text;
}

TEST(RepositoryConfig, UnknownKeysAreIgnored) {
  // Unknown keys are skipped both inside "format" and at the top level.
  auto parsed =
      ParseRepositoryConfig(R"({"format":{"hash":"H","newThing":[1,2],"version":2},"other":true})");
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(parsed->content_format.hash, "H");
  EXPECT_EQ(parsed->content_format.mutable_parameters.version, 2);
}

TEST(RepositoryConfig, NumbersThatDoNotFitTheirFieldAreErrorsNamingIt) {
  struct Case {
    std::string format, field;
  } cases[] = {
      {R"("version":1e300)", "version"},
      {R"("version":4294967299)", "version"},
      {R"("version":-2147483649)", "version"},
      {R"("version":2.5)", "version"},
      {R"("eccOverheadPercent":"20")", "eccOverheadPercent"},
      {R"("maxPackSize":18446744073709551615)", "maxPackSize"},
      {R"("epochParameters":{"MinEpochDuration":1e19})", "MinEpochDuration"},
      {R"("epochParameters":{"DeleteParallelism":-1e10})", "DeleteParallelism"},
  };
  for (const auto& c : cases) {
    auto parsed = ParseRepositoryConfig(R"({"format":{)" + c.format + "}}");
    ASSERT_TRUE(parsed.failed()) << c.format;
    EXPECT_TRUE(velmora::StartsWith(parsed.error().text(), "field \"" + c.field + "\": "))
        << parsed.error().text();
  }
  // The exact limits are accepted: the int32 minimum for version and the int64 maximum for
  // maxPackSize.
  auto edge = ParseRepositoryConfig(
      R"({"format":{"version":-2147483648,"maxPackSize":9223372036854775807}})");
  ASSERT_TRUE(edge.ok()) << edge.error().text();
  EXPECT_EQ(edge->content_format.mutable_parameters.version, -2147483648LL);
  // The blob configuration reader uses the same number checks and adds its own prefix.
  auto cfg = DecodeBlobCfgBlob(R"({"retentionPeriod":1e300})", "NONE", "", "");
  EXPECT_EQ(cfg.error().text(),
            "invalid repository blobcfg blob: field \"retentionPeriod\": 1e+300 is not a whole "
            "number in range");
}

TEST(RepositoryConfig, VersionResolution) {
  ContentFormat f;
  // Version 1 turns password change off, uses index version 1 and clears the epoch parameters.
  ASSERT_TRUE(ResolveFormatVersion(f, 1).ok());
  EXPECT_FALSE(f.enable_password_change);
  EXPECT_EQ(f.mutable_parameters.index_version, 1);
  EXPECT_EQ(f.mutable_parameters.epoch_parameters, EpochParameters{});
  for (int v : {2, 3}) {
    ContentFormat g;
    // For versions 2 and 3, resolution replaces any epoch parameters already set with the
    // defaults.
    g.mutable_parameters.epoch_parameters.min_epoch_duration = 1h;  // overridden
    ASSERT_TRUE(ResolveFormatVersion(g, v).ok());
    EXPECT_TRUE(g.enable_password_change);
    EXPECT_EQ(g.mutable_parameters.version, v);
    EXPECT_EQ(g.mutable_parameters.index_version, 2);
    EXPECT_EQ(g.mutable_parameters.epoch_parameters, DefaultEpochParameters());
  }
  // Anything outside 1..3 is kUnsupportedVersion.
  for (int v : {0, 4, -1}) {
    Error err = ResolveFormatVersion(f, v);
    EXPECT_TRUE(err.Is(kUnsupportedVersion));
    EXPECT_EQ(err.text(), "Unsupported format version: " + std::to_string(v));
  }
}

TEST(RepositoryConfig, NewRepositoryOptions) {
  auto defaults = ResolveNewRepositoryOptions({});
  ASSERT_TRUE(defaults.ok());
  const ContentFormat& f = defaults->config.content_format;
  EXPECT_EQ(f.hash, "BLAKE2B-256-128");
  EXPECT_EQ(f.encryption, "AES256-GCM-HMAC-SHA256");
  EXPECT_EQ(f.ecc, "");
  EXPECT_EQ(f.hmac_secret.size(), 32u);
  EXPECT_EQ(f.master_key.size(), 32u);
  EXPECT_NE(f.hmac_secret, f.master_key);
  EXPECT_EQ(defaults->blob.unique_id.size(), 32u);
  EXPECT_EQ(defaults->blob.tool, "Velmora Yedekleme");
  EXPECT_EQ(defaults->blob.build_version, "1.2.1");

  NewRepositoryOptions with_ecc;
  // An overhead of 250 is clamped to 100 and also selects the default ECC. With version 1 no ECC
  // is set.
  with_ecc.ecc_overhead_percent = 250;
  EXPECT_EQ(ResolveNewRepositoryOptions(with_ecc)->config.content_format.ecc, "REED-SOLOMON-CRC32");
  EXPECT_EQ(ResolveNewRepositoryOptions(with_ecc)->config.content_format.ecc_overhead_percent, 100);
  with_ecc.version = 1;
  EXPECT_EQ(ResolveNewRepositoryOptions(with_ecc)->config.content_format.ecc, "");

  NewRepositoryOptions bad;
  bad.version = 9;
  EXPECT_EQ(ResolveNewRepositoryOptions(bad).error().text(),
            "error resolving format version: Unsupported format version: 9");
}

TEST(Validation, MutableParameters) {
  MutableParameters good{3, kDefaultMaxPackSize, 2, DefaultEpochParameters()};
  EXPECT_TRUE(ValidateMutableParameters(good).ok());
  auto with = [&](auto change) {
    MutableParameters p = good;
    change(p);
    return ValidateMutableParameters(p).text();
  };
  // The bounds are 10 << 20 and 120 << 20 bytes, but the messages use decimal megabytes: 10485760
  // bytes reads as 10.5 MB and 125829120 bytes as 125.8 MB.
  EXPECT_EQ(with([](auto& p) { p.max_pack_size = (10 << 20) - 1; }),
            "max pack size too small, must be >= 10.5 MB");
  EXPECT_EQ(with([](auto& p) { p.max_pack_size = (120 << 20) + 1; }),
            "max pack size too big, must be <= 125.8 MB");
  EXPECT_EQ(with([](auto& p) { p.index_version = 3; }),
            "invalid index version, supported versions are 1 & 2");
  EXPECT_EQ(with([](auto& p) { p.epoch_parameters.min_epoch_duration = 9min; }),
            "invalid epoch parameters: minimum epoch duration too low: 9m0s");
  // With the default minimum epoch duration of 24h, the refresh limit is 8h, so 9h fails.
  EXPECT_EQ(with([](auto& p) { p.epoch_parameters.epoch_refresh_frequency = 9h; }),
            "invalid epoch parameters: epoch refresh period is too long, must be 1/3 of minimal "
            "epoch duration or shorter");
  EXPECT_EQ(with([](auto& p) { p.epoch_parameters.full_checkpoint_frequency = 0; }),
            "invalid epoch parameters: invalid epoch range compaction period");
  // Three times the default 20min refresh frequency is 60min, so 59min fails.
  EXPECT_EQ(with([](auto& p) { p.epoch_parameters.cleanup_safety_margin = 59min; }),
            "invalid epoch parameters: invalid cleanup safety margin, must be at least 3x epoch "
            "refresh frequency");
  EXPECT_EQ(with([](auto& p) { p.epoch_parameters.epoch_advance_on_count_threshold = 9; }),
            "invalid epoch parameters: epoch advance on count too low");
  EXPECT_EQ(with([](auto& p) {
              p.epoch_parameters.epoch_advance_on_total_size_bytes_threshold = (1 << 20) - 1;
            }),
            "invalid epoch parameters: epoch advance on size too low");
  // Disabled epochs are not checked.
  EXPECT_EQ(with([](auto& p) { p.epoch_parameters = EpochParameters{}; }), "");
}

TEST(Validation, BlobConfiguration) {
  const struct {
    std::string mode;
    std::chrono::nanoseconds period;
    const char* text;
  } cases[] = {
      {"", 0ns, ""},
      {"GOVERNANCE", 24h, ""},
      {"COMPLIANCE", 0ns,
       "both retention mode and period must be provided when setting blob retention properties"},
      {"", 48h,
       "both retention mode and period must be provided when setting blob retention properties"},
      {"GOVERNANCE", 23h,
       "invalid retention-period, the minimum required is 1-day and there is no maximum limit"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ValidateBlobCfg({c.mode, c.period}).text(), c.text) << c.mode;
  }
}

TEST(BlobConfig, EncodingFollowsTheFormatEncryption) {
  const std::string key(32, '\x05');
  const std::string unique_id = Counting(32);
  // An empty configuration writes both keys out, leaving "{}".
  EXPECT_EQ(SerializeBlobCfg({}), "{}");
  BlobStorageConfiguration cfg{"GOVERNANCE", 48h};
  EXPECT_EQ(SerializeBlobCfg(cfg),
            R"({"retentionMode":"GOVERNANCE","retentionPeriod":172800000000000})");

  // With "NONE" the stored bytes are exactly the serialized JSON.
  EXPECT_EQ(*EncodeBlobCfgBlob(cfg, "NONE", key, unique_id), SerializeBlobCfg(cfg));
  auto sealed = EncodeBlobCfgBlob(cfg, "AES256_GCM", key, unique_id);
  ASSERT_TRUE(sealed.ok());
  // The AES256_GCM form is a repository blob seal of that same JSON, so the generic decrypt opens
  // it.
  EXPECT_EQ(*DecryptRepositoryBlob(*sealed, key, unique_id), SerializeBlobCfg(cfg));
  EXPECT_EQ(*DecodeBlobCfgBlob(*sealed, "AES256_GCM", key, unique_id), cfg);
  EXPECT_EQ(*DecodeBlobCfgBlob(SerializeBlobCfg(cfg), "NONE", key, unique_id), cfg);

  EXPECT_TRUE(velmora::StartsWith(
      DecodeBlobCfgBlob(*sealed, "AES256_GCM", std::string(32, '\x06'), unique_id).error().text(),
      "unable to decrypt repository blobcfg blob: "));
  EXPECT_TRUE(
      velmora::StartsWith(DecodeBlobCfgBlob("{not json", "NONE", key, unique_id).error().text(),
                          "invalid repository blobcfg blob: "));
  // Stored in plain JSON, the blob configuration is whatever the storage holds.
  const std::string bomb = std::string(1000, '[') + std::string(1000, ']');
  // A thousand nested arrays are refused as too deep, and the error keeps the blobcfg prefix.
  auto deep = DecodeBlobCfgBlob(bomb, "NONE", key, unique_id);
  EXPECT_TRUE(deep.error().Is(velmora::kJsonTooDeep)) << deep.error().text();
  EXPECT_TRUE(velmora::StartsWith(deep.error().text(), "invalid repository blobcfg blob: "));
  // More than 1 MiB of text is over the 64 KiB parse limit.
  auto big = DecodeBlobCfgBlob("[" + std::string(1 << 20, ' ') + "]", "NONE", key, unique_id);
  EXPECT_TRUE(big.error().Is(velmora::kJsonTooLarge)) << big.error().text();
}

TEST(FormatBlob, WrongPasswordInEveryFormIsTheInvalidPasswordError) {
  const std::string key(32, '\x03');
  FormatBlob blob = SampleBlob();
  blob.unique_id = Counting(32);
  RepositoryConfig config = FixedDefaultConfig();
  ASSERT_TRUE(EncryptRepositoryConfig(blob, config, key).ok());
  auto good = DecryptRepositoryConfig(blob, key);
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(good->config, config);

  FormatBlob corrupted = blob;
  // Flipping one bit of the stored encrypted block breaks authentication.
  corrupted.encrypted_block_format[20] ^= 0x40;
  FormatBlob truncated = blob;
  truncated.encrypted_block_format.resize(5);
  FormatBlob unknown = blob;
  unknown.encryption = "CHACHA";
  FormatBlob not_json = blob;
  // These bytes decrypt correctly but are not a valid config, so parsing must fail after
  // decryption succeeds.
  ASSERT_TRUE(EncryptRepositoryConfigBytes(not_json, "{\"format\":[", key).ok());

  // A wrong key, altered bytes, truncated bytes, an unknown encryption and bad JSON must all look
  // the same to the caller: the invalid-password error.
  const std::pair<const FormatBlob*, std::string> cases[] = {
      {&blob, std::string(32, '\x04')},
      {&corrupted, key},
      {&truncated, key},
      {&unknown, key},
      {&not_json, key},
  };
  for (const auto& [b, k] : cases) {
    auto r = DecryptRepositoryConfig(*b, k);
    ASSERT_TRUE(r.failed());
    EXPECT_TRUE(r.error().Is(kInvalidPassword));
    EXPECT_EQ(r.error().text(), "invalid repository password");
    // The error kind must still be recognizable after further wrapping by callers.
    EXPECT_TRUE(r.error().Wrap("outer").Is(kInvalidPassword));
  }
}

TEST(ChecksummedFormatBytes, FramedWithLengthAndHmac) {
  auto framed = ChecksummedFormatBytes("{}\n");
  ASSERT_TRUE(framed.ok());
  // 3 + 32 = 35 = 0x23, little-endian, before and after.
  EXPECT_EQ(Hex(*framed), "2300" + Hex("{}\n") +
                              "f3a380a01ff8afb49d8cd0b701ece49b3316db24e634ed24b219a02d1a219a64" +
                              "2300");
  // Recovery reads the framed bytes from the front and ignores whatever follows them.
  auto recovered = RecoverFormatBlob(*framed + "rest of a pack");
  ASSERT_TRUE(recovered.ok());
  EXPECT_EQ(*recovered, "{}\n");

  std::string tampered = *framed;
  // Index 3 is inside the payload, after the 2-byte length, so the HMAC no longer matches.
  tampered[3] ^= 1;
  EXPECT_TRUE(RecoverFormatBlob(tampered).failed());
  // Dropping the last byte breaks the trailing length copy.
  EXPECT_TRUE(RecoverFormatBlob(framed->substr(0, framed->size() - 1)).failed());
}

TEST(ChecksummedFormatBytes, SizeLimitCountsTheHmac) {
  // 65000 - 32 payload bytes plus the 32-byte HMAC is exactly 65000, the allowed maximum. One more
  // payload byte makes 65001.
  EXPECT_TRUE(ChecksummedFormatBytes(std::string(65000 - 32, 'x')).ok());
  auto too_big = ChecksummedFormatBytes(std::string(65000 - 31, 'x'));
  ASSERT_TRUE(too_big.failed());
  EXPECT_TRUE(too_big.error().Is(kFormatBlobTooBig));
  EXPECT_EQ(too_big.error().text(), "format blob too big: 65001");
}

TEST(UpgradeLock, LockedOnceTheAdvanceNoticeRunsOut) {
  UpgradeLockIntent u;
  u.creation_time = velmora::Time::FromUnixSeconds(1000000);
  u.advance_notice_duration = 1h;
  u.io_drain_timeout = 10min;
  u.max_permitted_clock_drift = 5min;
  // Locks at creation + 1h - (2 * 10min + 5min) = creation + 35min.
  EXPECT_FALSE(u.IsLocked(u.creation_time));
  EXPECT_FALSE(u.IsLocked(u.creation_time + 35min - 1ns));
  EXPECT_TRUE(u.IsLocked(u.creation_time + 35min));
  // A notice shorter than the drain margin locks at once.
  u.advance_notice_duration = 24min;
  // Even a time an hour before creation counts as locked here, so IsLocked does not simply compare
  // against creation minus one minute.
  EXPECT_TRUE(u.IsLocked(u.creation_time - 1h));
}

TEST(RequiredFeatures, UnknownFeaturesFailUnlessTheyOnlyWarn) {
  std::vector<std::string> warnings;
  // A feature that is in the understood list passes and adds no warning.
  EXPECT_TRUE(CheckRequiredFeatures({{"known"}}, {"known"}, &warnings).ok());
  RequiredFeature warn{"shiny", true, "shiny is not understood"};
  // An unknown feature marked warn passes, and its message goes into warnings.
  EXPECT_TRUE(CheckRequiredFeatures({warn}, {}, &warnings).ok());
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0], "shiny is not understood");
  // An unknown feature without warn fails the whole check, even next to one that only warns.
  Error err = CheckRequiredFeatures({warn, {"hard"}}, {}, &warnings);
  EXPECT_TRUE(err.Is(kUnsupportedFeature));
  EXPECT_EQ(err.text(), "this version of tavro does not support feature \"hard\"");
}

}  // namespace
}  // namespace tavro::format
