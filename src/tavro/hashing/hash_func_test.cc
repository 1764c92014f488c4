/*
 * Tests the keyed content hash functions that CreateHashFunc makes. It covers known-answer digests
 * for each algorithm family, agreement of keyed BLAKE2b with OpenSSL's BLAKE2BMAC across
 * block-boundary lengths and key sizes, and the name, digest length and secret separation of every
 * registered algorithm. It also covers BLAKE3's key stretching, the two creation failures, and one
 * function shared by many threads. Digests are compared as hex text through Hex, so a failed Sum
 * shows up as a test failure and an empty string rather than as a crash.
 */
#include "tavro/hashing/hash_func.h"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <string>
#include <thread>
#include <vector>

#include "common/strings.h"
#include "tavro/hashing/blake3.h"
#include "tavro/hashing/errors.h"

namespace tavro::hashing {
namespace {

using velmora::HexEncode;

// Gives n bytes counting up from `start`, wrapping modulo 256 through the char cast; for example
// Bytes(3, 7) is 07 08 09. Keys and inputs are therefore reproducible without byte literals.
std::string Bytes(size_t n, int start = 0) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(start + i);
  return s;
}

// Reports a failed Sum as a non-fatal expectation carrying the error text, then returns "" so that
// the caller's comparison fails instead of reading a missing digest.
std::string Hex(const HashFunction& h, std::string_view data) {
  auto d = h.Sum(data);
  EXPECT_TRUE(d.ok()) << d.error().text();
  return d.ok() ? HexEncode(d->view()) : "";
}

// One known-answer case: the registered algorithm name, the secret used as the key, the input, and
// the expected digest in lower-case hex.
struct Known {
  const char* algorithm;
  std::string secret;
  std::string input;
  const char* digest;
};

// Checks fixed digests per algorithm. For HMAC-SHA256 and BLAKE2B-256, the "-128" entries expect
// the first 16 bytes of the full digest. BLAKE2S-128 does not expect a prefix of the BLAKE2S-256
// digest for the same key and input.
TEST(HashFuncTest, KnownAnswers) {
  const std::string fox = "The quick brown fox jumps over the lazy dog";
  const std::string key32 = Bytes(32);
  const Known cases[] = {
      // RFC 4231 test cases 1 and 2.
      {"HMAC-SHA256", std::string(20, '\x0b'), "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"HMAC-SHA256", "Jefe", "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {"HMAC-SHA256-128", std::string(20, '\x0b'), "Hi There", "b0344c61d8db38535ca8afceaf0bf12b"},
      {"HMAC-SHA224", std::string(20, '\x0b'), "Hi There",
       "896fb1128abbdf196832107cd49df33f47b4b1169912ba4f53684b22"},
      // The keyed BLAKE2s known-answer file (key 00..1f; inputs "" and 00).
      {"BLAKE2S-256", key32, "",
       "48a8997da407876b3d79c0d92325ad3b89cbb754d86ab71aee047ad345fd2c49"},
      {"BLAKE2S-256", key32, std::string(1, '\0'),
       "40d15fee7c328830166ac3f918650f807e7e01e177258cdc0a39b11f598066f1"},
      // Computed with an independent implementation (the reference BLAKE2
      // and Keccak code bundled with CPython, HMAC built by hand over SHA-3).
      {"BLAKE2S-256", key32, fox,
       "96b9463f887ba8eb7444074245f3b2f838d6ee5a659490adcf7ae80cc97bc67f"},
      {"BLAKE2S-128", key32, fox, "4e2219ec6d234a478e4ace91429bbce4"},
      {"BLAKE2B-256", key32, fox,
       "5d9461aff732d77d0cc98725ea29298c914fd5193b4c08ec9e3ad6b28c3e2faf"},
      {"BLAKE2B-256-128", key32, fox, "5d9461aff732d77d0cc98725ea29298c"},
      {"HMAC-SHA3-224", key32, fox, "c058b4ace7a24b83460c1cb59a43c777a2b927b7ffb4b976cc26377e"},
      {"HMAC-SHA3-256", key32, fox,
       "147d7580b74be73a6c117f3320568ddf71834893daaa4631894ade39ca08e709"},
      // The published BLAKE3 keyed vectors (key "whats the Elvish word for
      // friend", input of length 1: byte 0).
      {"BLAKE3-256", "whats the Elvish word for friend", std::string(1, '\0'),
       "6d7878dfff2f485635d39013278ae14f1454b8c0a3a2d34bc1ab38228a80c95b"},
  };
  // A fresh function is made for every case; SCOPED_TRACE labels any failure with the algorithm
  // name.
  for (const Known& k : cases) {
    SCOPED_TRACE(k.algorithm);
    auto h = CreateHashFunc(k.algorithm, k.secret);
    ASSERT_TRUE(h.ok()) << h.error().text();
    // Twice: the second call runs on a pooled, re-initialised state.
    EXPECT_EQ(Hex(**h, k.input), k.digest);
    EXPECT_EQ(Hex(**h, k.input), k.digest);
  }
}

// Keyed BLAKE2b runs on libsodium for the usual key lengths and on OpenSSL
// for the others: both must give OpenSSL's BLAKE2BMAC at every input length
// around the 128-byte block and for keys at and past libsodium's limits.
std::string OpensslBlake2bMac(std::string_view key, size_t size, std::string_view data) {
  // Reference keyed BLAKE2b from OpenSSL's default library context, with the output length set
  // through the OSSL_PARAM. If any step fails the result stays empty, and the caller's size check
  // catches that.
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "BLAKE2BMAC", nullptr);
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
  // The parameter holds the address of `size`, a by-value argument that lives until the function
  // returns, so it is still valid during EVP_MAC_init.
  OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size),
                         OSSL_PARAM_construct_end()};
  // 64 bytes is the largest BLAKE2b output, so `out` fits any `size` the tests pass.
  unsigned char out[64];
  size_t out_length = 0;
  std::string result;
  // The && chain short-circuits, so a failed init skips update and final; the context and MAC are
  // freed on both paths.
  if (EVP_MAC_init(ctx, reinterpret_cast<const unsigned char*>(key.data()), key.size(), params) ==
          1 &&
      EVP_MAC_update(ctx, reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1 &&
      EVP_MAC_final(ctx, out, &out_length, sizeof out) == 1) {
    result = HexEncode(std::string_view(reinterpret_cast<char*>(out), out_length));
  }
  EVP_MAC_CTX_free(ctx);
  EVP_MAC_free(mac);
  return result;
}

// Compares both BLAKE2b variants with the OpenSSL reference for every key length and input length
// listed, then checks that an overlong key is refused.
TEST(HashFuncTest, Blake2bMatchesOpensslForEveryLengthAndKeySize) {
  std::string data = Bytes(3000, 3);
  // Key lengths run from 1 byte up to 64, the largest key BLAKE2b accepts.
  for (size_t key_length : {1, 15, 16, 32, 64}) {
    const std::string secret = Bytes(key_length, 7);
    auto h = CreateHashFunc("BLAKE2B-256", secret);
    auto h128 = CreateHashFunc("BLAKE2B-256-128", secret);
    ASSERT_TRUE(h.ok() && h128.ok()) << key_length;
    // Input lengths cover the empty input, each side of the 128-byte block boundary and of two
    // blocks, and multi-block inputs.
    for (size_t n : {0, 1, 127, 128, 129, 255, 256, 257, 1000, 3000}) {
      const std::string_view input = std::string_view(data).substr(0, n);
      const std::string want = OpensslBlake2bMac(secret, 32, input);
      // 64 hex characters are 32 bytes; an empty string here means the OpenSSL reference failed.
      ASSERT_EQ(want.size(), 64u);
      EXPECT_EQ(Hex(**h, input), want) << key_length << " " << n;
      // The 128 variant must be the first 32 hex characters (16 bytes) of the 32-byte MAC, a plain
      // truncation of it.
      EXPECT_EQ(Hex(**h128, input), want.substr(0, 32)) << key_length << " " << n;
    }
  }
  // A 65-byte key is one past BLAKE2b's key limit, so creation must fail.
  EXPECT_TRUE(CreateHashFunc("BLAKE2B-256", Bytes(65, 7)).failed());
}

TEST(HashFuncTest, EveryAlgorithmHasItsLengthAndSeparatesSecrets) {
  const std::pair<const char*, size_t> lengths[] = {
      {"BLAKE2B-256-128", 16}, {"BLAKE2B-256", 32},     {"BLAKE2S-128", 16},
      {"BLAKE2S-256", 32},     {"BLAKE3-256", 32},      {"BLAKE3-256-128", 16},
      {"HMAC-SHA256", 32},     {"HMAC-SHA256-128", 16}, {"HMAC-SHA224", 28},
      {"HMAC-SHA3-224", 28},   {"HMAC-SHA3-256", 32},
  };
  // Matching counts tie this table to the registry, so a newly registered name without a row here
  // fails the test.
  ASSERT_EQ(SupportedHashAlgorithms().size(), std::size(lengths));
  EXPECT_EQ(SupportedHashAlgorithms().front(), kDefaultHashAlgorithm);
  const std::string data = Bytes(5000, 1);
  // The three pieces are 1, 2999 and 2000 bytes and together cover all 5000 bytes of `data`.
  const std::string_view pieces[] = {std::string_view(data).substr(0, 1),
                                     std::string_view(data).substr(1, 2999),
                                     std::string_view(data).substr(3000)};
  for (auto [name, length] : lengths) {
    SCOPED_TRACE(name);
    auto a = CreateHashFunc(name, Bytes(32, 1));
    auto b = CreateHashFunc(name, Bytes(32, 2));
    ASSERT_TRUE(a.ok()) << a.error().text();
    ASSERT_TRUE(b.ok());
    EXPECT_EQ((*a)->Name(), name);
    EXPECT_EQ((*a)->DigestLength(), length);
    std::string da = Hex(**a, data);
    // Two hex characters per byte, so this checks the real digest size against DigestLength.
    EXPECT_EQ(da.size(), 2 * length);
    EXPECT_EQ(Hex(**a, data), da);  // same repository, same identifier
    EXPECT_NE(Hex(**b, data), da);  // other secret, other identifier
    // Hashing the pieces as a span must equal hashing the joined data, which Hex(**a, data) gave
    // as `da`.
    auto split = (*a)->Sum(std::span<const std::string_view>(pieces));
    ASSERT_TRUE(split.ok());
    EXPECT_EQ(HexEncode(split->view()), da);  // pieces hash as their concatenation
  }
}

// Builds the expected value by hand. The secret goes through BLAKE3's derive-key mode with the
// fixed context to give a 32-byte key, then "data" is hashed in keyed mode and cut to 16 bytes for
// BLAKE3-256-128.
TEST(HashFuncTest, Blake3ShortSecretIsStretchedWithTheFixedContext) {
  const std::string secret = "short";
  auto h = CreateHashFunc("BLAKE3-256-128", secret);
  ASSERT_TRUE(h.ok());
  Blake3 kdf = Blake3::DeriveKey("tavro 2026 content hash key");
  kdf.Update(secret);
  uint8_t key[32];
  kdf.Finalize(key, sizeof key);
  Blake3 keyed = Blake3::Keyed(key);
  keyed.Update("data");
  uint8_t expected[16];
  keyed.Finalize(expected, sizeof expected);
  EXPECT_EQ(Hex(**h, "data"), HexEncode(std::span<const uint8_t>(expected)));
  // A secret longer than a key uses its first 32 bytes.
  auto long_a = CreateHashFunc("BLAKE3-256", Bytes(32) + "tail one");
  auto long_b = CreateHashFunc("BLAKE3-256", Bytes(32) + "tail two");
  // The two secrets share their first 32 bytes and differ only after them, so equal digests show
  // that the tail is not used.
  EXPECT_EQ(Hex(**long_a, "data"), Hex(**long_b, "data"));
}

TEST(HashFuncTest, Failures) {
  // "SHA1" is not a registered name, so creation fails with the unknown-function kind and the name
  // in the text.
  auto unknown = CreateHashFunc("SHA1", "x");
  ASSERT_TRUE(unknown.failed());
  EXPECT_TRUE(unknown.error().Is(kUnknownHashFunction));
  EXPECT_EQ(unknown.error().text(), "unknown hash function SHA1");

  // BLAKE2s takes keys of at most 32 bytes.
  auto bad_key = CreateHashFunc("BLAKE2S-256", Bytes(33));
  ASSERT_TRUE(bad_key.failed());
  // Only the kind and the text prefix are checked; the cause after the colon is not pinned.
  EXPECT_TRUE(bad_key.error().Is(kHashInitFailed));
  EXPECT_TRUE(velmora::StartsWith(bad_key.error().text(), "unable to initialize hash: "))
      << bad_key.error().text();
}

// Eight threads share one function object per algorithm, and each thread's digests must match
// those computed on a single thread first.
TEST(HashFuncTest, ManyThreadsShareOneFunction) {
  for (const char* name : {"BLAKE2B-256-128", "HMAC-SHA256", "BLAKE3-256"}) {
    auto h = CreateHashFunc(name, Bytes(32));
    ASSERT_TRUE(h.ok());
    std::vector<std::string> inputs;
    std::vector<std::string> expected;
    for (int i = 0; i < 8; ++i) {
      // Inputs are 100, 1100, … 7100 bytes, each with a different starting byte, so no two
      // expected digests come from the same data.
      inputs.push_back(Bytes(100 + 1000 * i, i));
      expected.push_back(Hex(**h, inputs.back()));
    }
    std::vector<std::thread> threads;
    // One counter per thread, so no two threads write the same int and no lock is needed; the
    // counters are read only after join.
    std::vector<int> mismatches(8, 0);
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&, t] {
        for (int round = 0; round < 200; ++round) {
          // The (t + round) % 8 stagger keeps the threads on different inputs at any moment; over
          // 200 rounds each thread passes over all eight inputs 25 times.
          int i = (t + round) % 8;
          auto d = (*h)->Sum(inputs[i]);
          if (!d.ok() || HexEncode(d->view()) != expected[i]) ++mismatches[t];
        }
      });
    }
    // Joining before the counters are read makes every thread's writes visible to the checks
    // below.
    for (auto& th : threads) th.join();
    for (int m : mismatches) EXPECT_EQ(m, 0) << name;
  }
}

}  // namespace
}  // namespace tavro::hashing
