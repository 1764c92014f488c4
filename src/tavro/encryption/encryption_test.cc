/*
 * Tests the AEAD layer against published vectors, and the Encryptor built on it against contents
 * sealed elsewhere. Other tests cover round trips at several sizes with a fixed 28-byte overhead,
 * authentication failures under swapped IVs or keys, and the error texts. The rest cover one
 * encryptor shared by many threads and nonces that stay unique across threads and a fork. Stored
 * content starts with its 12-byte nonce, which NonceOf relies on, so the 28 bytes are that nonce
 * plus the 16-byte tag.
 */
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/strings.h"
#include "tavro/encryption/aead.h"
#include "tavro/encryption/encryptor.h"
#include "tavro/encryption/errors.h"

namespace tavro::encryption {
namespace {

using velmora::HexDecode;
using velmora::HexEncode;

// A bad hex string fails the current test but still returns whatever was decoded.
std::string Unhex(std::string_view hex) {
  std::string out;
  EXPECT_TRUE(HexDecode(hex, out)) << hex;
  return out;
}

// Consecutive byte values starting at `from`, wrapping past 255 through the char cast; Range(0xa0,
// 16) is a0 through af.
std::string Range(int from, int count) {
  std::string s;
  for (int i = 0; i < count; ++i) s.push_back(static_cast<char>(from + i));
  return s;
}

// Key, nonce, associated data and expected output are hex, the plaintext is raw bytes, and the
// expected output is the ciphertext followed by the tag.
struct AeadVector {
  const char* cipher;
  const char* key;
  const char* nonce;
  const char* associated;
  std::string plaintext;
  const char* ciphertext_and_tag;
};

TEST(AeadTest, PublishedVectors) {
  const AeadVector vectors[] = {
      // The GCM paper (McGrew and Viega), test case 16 (AES-256, with associated data).
      {"AES-256-GCM", "feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308",
       "cafebabefacedbaddecaf888", "feedfacedeadbeeffeedfacedeadbeefabaddad2",
       Unhex("d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf"
             "0e2449a6b525b16aedf5aa0de657ba637b39"),
       "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b105"
       "6828838c5f61e6393ba7a0abcc9f662"
       "76fc6ece0f4e1768cddf8853bb2d551b"},
      // RFC 8439 section 2.8.2.
      {"ChaCha20-Poly1305", "808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f",
       "070000004041424344454647", "50515253c0c1c2c3c4c5c6c7",
       "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the "
       "future, sunscreen would be it.",
       "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69da"
       "92728b1a71de0a9e060b2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad6759455"
       "85808b4831d7bc3ff4def08e4b7a9de576d26586cec64b6116"
       "1ae10b594f09e26a7e902ecbd0600691"},
  };
  for (const AeadVector& v : vectors) {
    SCOPED_TRACE(v.cipher);
    auto aead = Aead::Create(v.cipher);
    ASSERT_TRUE(aead.ok()) << aead.error().text();
    std::string key = Unhex(v.key), nonce = Unhex(v.nonce), ad = Unhex(v.associated);
    // Sealed in two pieces, to cover gathered input.
    std::string_view pieces[] = {std::string_view(v.plaintext).substr(0, 17),
                                 std::string_view(v.plaintext).substr(17)};
    // The tag is written straight after the ciphertext in the same buffer, so one hex string
    // checks both.
    std::string out(v.plaintext.size() + kAeadTagLength, '\0');
    auto* o = reinterpret_cast<uint8_t*>(out.data());
    ASSERT_TRUE((*aead)->Seal(key, nonce, ad, pieces, o, o + v.plaintext.size()).ok());
    EXPECT_EQ(HexEncode(out), v.ciphertext_and_tag);

    std::string back(v.plaintext.size(), '\0');
    std::string_view ct(out.data(), v.plaintext.size());
    ASSERT_TRUE(
        (*aead)
            ->Open(key, nonce, ad, ct, o + ct.size(), reinterpret_cast<uint8_t*>(back.data()))
            .ok());
    EXPECT_EQ(back, v.plaintext);
    // ct is a view into out, so this flips byte 3 of the ciphertext Open sees; Open must then
    // fail, and back holds garbage.
    out[3] ^= 1;
    EXPECT_TRUE(
        (*aead)
            ->Open(key, nonce, ad, ct, o + ct.size(), reinterpret_cast<uint8_t*>(back.data()))
            .Is(kDecryptFailed));
  }
}

const std::string kMasterKey = Range(0, 32);
const std::string kIV = Range(0xa0, 16);

TEST(EncryptorTest, DecryptsContentsSealedByAnIndependentImplementation) {
  // Built with another library from the same rules: HKDF-SHA256 with the
  // content salt, HMAC-SHA256 per-content key, AEAD with the IV as
  // associated data, nonce 00..0b.
  const std::pair<const char*, const char*> stored[] = {
      {"AES256-GCM-HMAC-SHA256",
       "000102030405060708090a0b4c0873d5c8d54c758eee3989d2ec01d42409d8ee5e879d4e7cb14c222add"},
      {"CHACHA20-POLY1305-HMAC-SHA256",
       "000102030405060708090a0b00c050a4ecfe6f8093ace069a0ea94f8a14ef8434ec6ff70a3c6678e1697"},
  };
  // Each stored content is its nonce, 14 bytes of ciphertext and the 16-byte tag, 42 bytes in all,
  // read with the shared master key and kIV.
  for (auto [name, hex] : stored) {
    SCOPED_TRACE(name);
    auto e = CreateEncryptor(name, kMasterKey);
    ASSERT_TRUE(e.ok()) << e.error().text();
    std::string out;
    Error err = (*e)->Decrypt(Unhex(hex), kIV, &out);
    ASSERT_TRUE(err.ok()) << err.text();
    EXPECT_EQ(out, "hello, content");
  }
}

TEST(EncryptorTest, RoundTripsWithExactly28BytesOfOverhead) {
  for (const EncryptionAlgorithm& algorithm : SupportedEncryptionAlgorithms()) {
    SCOPED_TRACE(algorithm.name);
    auto e = CreateEncryptor(algorithm.name, kMasterKey);
    ASSERT_TRUE(e.ok());
    EXPECT_EQ((*e)->Overhead(), 28u);
    // 15, 16 and 17 sit around a 16-byte boundary, and 0 stores only the 28 overhead bytes.
    for (size_t n : {0, 1, 15, 16, 17, 1000, 1 << 20}) {
      std::string plaintext(n, '\0');
      for (size_t i = 0; i < n; ++i) plaintext[i] = static_cast<char>(i * 7);
      std::string stored = "prefix";  // output is appended
      ASSERT_TRUE((*e)->Encrypt(plaintext, kIV, &stored).ok());
      EXPECT_EQ(stored.size(), 6 + n + 28);
      std::string back;
      // Skips the six-byte prefix, so Decrypt gets only the stored content itself.
      Error err = (*e)->Decrypt(std::string_view(stored).substr(6), kIV, &back);
      ASSERT_TRUE(err.ok()) << err.text();
      EXPECT_EQ(back, plaintext);
    }
    // Into a caller's buffer of exactly the stored length, and back.
    const std::string text = "gathered input";
    EXPECT_EQ((*e)->EncryptedLength(text.size()), text.size() + 28);
    std::vector<uint8_t> buffer((*e)->EncryptedLength(text.size()));
    const std::vector<std::string_view> pieces = {"gathered", " input"};
    // EncryptTo gathers the pieces into the buffer, which must be exactly EncryptedLength bytes
    // long.
    ASSERT_TRUE((*e)->EncryptTo(pieces, kIV, buffer).ok());
    std::vector<uint8_t> plain(buffer.size());
    // DecryptTo returns how many plaintext bytes it wrote; plain is sized to the stored length,
    // which is more than the 14 bytes needed.
    auto n = (*e)->DecryptTo(
        std::string_view(reinterpret_cast<char*>(buffer.data()), buffer.size()), kIV, plain);
    ASSERT_TRUE(n.ok());
    EXPECT_EQ(std::string(reinterpret_cast<char*>(plain.data()), *n), text);
    std::vector<uint8_t> wrong(buffer.size() + 1);
    // A buffer one byte longer than EncryptedLength is refused.
    EXPECT_TRUE((*e)->EncryptTo(std::vector<std::string_view>{text}, kIV, wrong).failed());

    // Fresh nonces: the same content never encrypts to the same bytes.
    std::string a, b;
    ASSERT_TRUE((*e)->Encrypt("same", kIV, &a).ok());
    ASSERT_TRUE((*e)->Encrypt("same", kIV, &b).ok());
    EXPECT_NE(a, b);
  }
}

TEST(EncryptorTest, SwappedContentsFailToDecrypt) {
  auto e = CreateEncryptor("AES256-GCM-HMAC-SHA256", kMasterKey);
  ASSERT_TRUE(e.ok());
  const std::string iv1 = Range(1, 16), iv2 = Range(2, 16);
  std::string c1, c2;
  ASSERT_TRUE((*e)->Encrypt("first content", iv1, &c1).ok());
  ASSERT_TRUE((*e)->Encrypt("other content", iv2, &c2).ok());
  // The IV is the associated data, so each content checked under the other's IV fails
  // authentication even though the key is right.
  for (auto [data, iv] : {std::pair{c2, iv1}, std::pair{c1, iv2}}) {
    std::string out = "kept";
    Error err = (*e)->Decrypt(data, iv, &out);
    EXPECT_TRUE(err.Is(kDecryptFailed));
    EXPECT_EQ(err.text(), "unable to decrypt content: message authentication failed");
    EXPECT_EQ(out, "kept");  // nothing appended on failure
  }
  // Another master key cannot read it either.
  auto other = CreateEncryptor("AES256-GCM-HMAC-SHA256", Range(1, 32));
  std::string out;
  // A different master key derives a different content key, so the tag check fails.
  EXPECT_TRUE((*other)->Decrypt(c1, iv1, &out).Is(kDecryptFailed));
}

TEST(EncryptorTest, Failures) {
  auto unknown = CreateEncryptor("AES128-CBC", kMasterKey);
  ASSERT_TRUE(unknown.failed());
  EXPECT_TRUE(unknown.error().Is(kUnknownEncryption));
  EXPECT_EQ(unknown.error().text(), "unknown encryption algorithm: AES128-CBC");

  auto short_key = CreateEncryptor("AES256-GCM-HMAC-SHA256", Range(0, 31));
  ASSERT_TRUE(short_key.failed());
  EXPECT_TRUE(short_key.error().Is(kKeyTooShort));
  EXPECT_EQ(short_key.error().text(), "derived key must be at least 32 bytes, was 31");

  auto e = CreateEncryptor("CHACHA20-POLY1305-HMAC-SHA256", kMasterKey);
  std::string out;
  // 27 bytes is below the 28-byte overhead, so it fails on length before any cipher work; 28 bytes
  // passes that check as an empty plaintext, but its tag cannot match.
  Error err = (*e)->Decrypt(std::string(27, 'x'), kIV, &out);
  EXPECT_TRUE(err.Is(kCiphertextTooShort));
  EXPECT_EQ(err.text(), "ciphertext too short: 27");
  EXPECT_TRUE((*e)->Decrypt(std::string(28, 'x'), kIV, &out).Is(kDecryptFailed));
}

TEST(EncryptorTest, ManyThreadsShareOneEncryptor) {
  auto e = CreateEncryptor("AES256-GCM-HMAC-SHA256", kMasterKey);
  ASSERT_TRUE(e.ok());
  std::vector<std::thread> threads;
  // Each thread writes only its own slot, so no lock is needed; the counts are checked after every
  // thread has joined.
  std::vector<int> failures(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 300; ++i) {
        // Each round trip decrypts under the IV it encrypted with, and plaintext lengths run from
        // 100 to 399.
        std::string iv = Range(t * 16 + i, 16);
        std::string plaintext(100 + i, static_cast<char>(t));
        std::string stored, back;
        if ((*e)->Encrypt(plaintext, iv, &stored).failed() ||
            (*e)->Decrypt(stored, iv, &back).failed() || back != plaintext) {
          ++failures[t];
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int f : failures) EXPECT_EQ(f, 0);
}

// Encrypts a one-byte content; the first 12 stored bytes are the nonce.
std::string NonceOf(const Encryptor& e) {
  std::string stored;
  EXPECT_TRUE(e.Encrypt("x", kIV, &stored).ok());
  return stored.substr(0, 12);
}

// Nonces are handed out from batches; none may repeat, across threads or
// between a process and a child forked while its batch was part used.
TEST(EncryptorTest, NoncesNeverRepeatAcrossThreadsOrAFork) {
  auto e = CreateEncryptor("AES256-GCM-HMAC-SHA256", kMasterKey);
  ASSERT_TRUE(e.ok());
  constexpr int kThreads = 4, kEach = 2000;  // several batches per thread
  std::vector<std::vector<std::string>> drawn(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) drawn[t].push_back(NonceOf(**e));
    });
  }
  for (auto& th : threads) th.join();
  std::set<std::string> seen;
  for (const auto& list : drawn) seen.insert(list.begin(), list.end());
  // All 4 * 2000 = 8000 nonces drawn across the threads must be distinct.
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kEach));

  // Drawing one nonce before the fork means the child inherits a batch that is already started,
  // which is the case where a copied batch could repeat nonces.
  NonceOf(**e);  // this thread's batch is now part used
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  // The child draws ten nonces, writes their 120 bytes to the pipe and leaves with _exit, so it
  // runs no test teardown or exit handlers; its exit status reports whether the write was
  // complete.
  if (child == 0) {
    std::string n;
    for (int i = 0; i < 10; ++i) n += NonceOf(**e);
    _exit(write(fds[1], n.data(), n.size()) == static_cast<ssize_t>(n.size()) ? 0 : 1);
  }
  // Closing the parent's write end lets the read below end, rather than block, if the child exits
  // without writing.
  close(fds[1]);
  std::string parent;
  for (int i = 0; i < 10; ++i) parent += NonceOf(**e);
  std::string from_child(120, '\0');
  EXPECT_EQ(read(fds[0], from_child.data(), from_child.size()), 120);
  close(fds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // Every parent nonce is compared with every child nonce, 100 pairs in all.
  for (int i = 0; i < 10; ++i) {
    for (int j = 0; j < 10; ++j) {
      EXPECT_NE(parent.substr(12 * i, 12), from_child.substr(12 * j, 12)) << i << " " << j;
    }
  }
}

}  // namespace
}  // namespace tavro::encryption
