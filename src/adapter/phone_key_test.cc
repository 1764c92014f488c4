/*
 * Tests the phone key file against an independent Python reader and writer, then its refusal of
 * malformed files, then its storage at the bucket root through a local S3 server. Python runs the
 * script through popen and returns everything it prints, stderr included. The fixture skips each
 * test when the script cannot import nacl. The storage test skips when the S3 server cannot start.
 */
#include "adapter/phone_key.h"

#include <gtest/gtest.h>
#include <stdio.h>

#include <fstream>
#include <functional>
#include <regex>

#include "adapter/errors.h"
#include "common/base64.h"
#include "common/json.h"
#include "common/strings.h"
#include "testing/s3rver.h"
#include "testing/temp_dir.h"

namespace velmora::adapter {
namespace {

// Thirty-two bytes, the only key length OpenPhoneKey accepts; the script takes and prints the key
// as hex.
const std::string kKey(32, '\x5a');
const std::string kKeyHex = HexEncode(kKey);

// The independent reader and writer: Debian's python3 with PyNaCl.
std::string Python(const std::string& args) {
  // Arguments go through the shell unescaped, so callers quote passwords and paths themselves;
  // stderr is merged so an import or script error shows up in the output and in assertion
  // messages.
  std::string command = "/usr/bin/python3 '" VELMORA_SOURCE_DIR
                        "/src/adapter/testdata/phone_key.py' " +
                        args + " 2>&1";
  FILE* p = popen(command.c_str(), "r");
  // An empty result fails every later comparison instead of crashing the test.
  if (p == nullptr) return "";
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

class PhoneKeyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Any command that makes the script import its module will do; only the import error text is
    // looked for.
    if (Python("open x /dev/null").find("No module named 'nacl'") != std::string::npos) {
      GTEST_SKIP() << "python3-nacl is not installed (scripts/setup.sh installs it)";
    }
  }
  velmora::testing::TempDir tmp_;
};

TEST_F(PhoneKeyTest, FilesOfTheOtherReaderOpenBothWays) {
  // Written by Python with other parameters than ours, with and without a
  // check value.
  for (const char* extra : {"", " --no-check"}) {
    // Time cost 3 and 8388608 bytes (8 MiB) differ from SealPhoneKey's 2 and 32 MiB, so opening
    // succeeds only if the parameters are read from the file; with --no-check the check field is
    // empty.
    std::string file = Python("seal 'telefon parolası' " + kKeyHex + " 3 8388608" + extra);
    auto key = OpenPhoneKey(file, "telefon parolası");
    ASSERT_TRUE(key.ok()) << key.error().text() << "\n" << file;
    EXPECT_EQ(*key, kKey);
    // Differs from the right password in one letter, dotless ı against i.
    auto wrong = OpenPhoneKey(file, "telefon parolasi");
    ASSERT_TRUE(wrong.failed());
    EXPECT_TRUE(wrong.error().Is(kBadPassword));
    EXPECT_EQ(wrong.error().text(), "şifreleme parolası hatalı");
  }

  // Written here, opened by Python.
  auto sealed = SealPhoneKey(kKey, "telefon parolası");
  ASSERT_TRUE(sealed.ok()) << sealed.error().text();
  const std::string path = tmp_.path() + "/anahtar.json";
  std::ofstream(path) << *sealed;
  // The script prints the key's hex when the box opens and "bad-password" when it does not.
  EXPECT_EQ(Python("open 'telefon parolası' '" + path + "'"), kKeyHex);
  EXPECT_EQ(Python("open 'başka' '" + path + "'"), "bad-password");

  auto doc = ParseJson(*sealed);
  ASSERT_TRUE(doc.ok());
  std::vector<std::string> keys;
  // The comparison expects the fields in the order the header's layout lists them.
  for (auto it = doc->begin(); it != doc->end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"v", "kdf", "ops", "mem", "salt", "nonce", "box",
                                            "check", "created"}));
  EXPECT_EQ((*doc)["v"], 1);
  EXPECT_EQ((*doc)["kdf"], "argon2id13");
  EXPECT_EQ((*doc)["ops"], 2);
  // 33554432 is 32 << 20, the 32 MiB that SealPhoneKey uses, stored in bytes.
  EXPECT_EQ((*doc)["mem"], 33554432);
  EXPECT_EQ(Base64Decode((*doc)["salt"].get<std::string>())->size(), 16u);
  EXPECT_EQ(Base64Decode((*doc)["nonce"].get<std::string>())->size(), 24u);
  // 48 bytes: the 16-byte tag followed by the 32-byte key.
  EXPECT_EQ(Base64Decode((*doc)["box"].get<std::string>())->size(), 48u);
  EXPECT_EQ((*doc)["check"], PhoneCheck(kKey));
  EXPECT_TRUE(std::regex_match((*doc)["created"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")));
  auto again = SealPhoneKey(kKey, "telefon parolası");
  EXPECT_NE(*again, *sealed) << "fresh salt and nonce each time";
}

TEST_F(PhoneKeyTest, RefusedFiles) {
  // Time cost 1 and 8 KiB keep each derivation cheap; since the "memory 4 KiB" case below is
  // damaged, 8 KiB must still be accepted.
  const std::string good = Python("seal p " + kKeyHex + " 1 8192");
  ASSERT_TRUE(OpenPhoneKey(good, "p").ok()) << good;
  // Each case starts again from the good file, so it differs from it in exactly one field.
  auto changed = [&](const std::function<void(Json&)>& edit) {
    Json doc = *ParseJson(good);
    edit(doc);
    return DumpJson(doc);
  };
  auto b64 = [](size_t n) { return Base64Encode(std::string(n, 'a')); };
  const std::string unsupported = "telefon anahtar dosyasının sürümü desteklenmiyor";
  const std::string damaged = "telefon anahtar dosyası bozuk";
  // Neighbouring values land on different errors: a 4-byte salt is damaged but a 20-byte one
  // unsupported, and 100 MB of junk is refused by OpenPhoneKey itself, not only by ReadPhoneKey's
  // size limit.
  struct Case {
    const char* name;
    std::string file;
    std::string text;  // the whole text, or its beginning when it ends in ": "
  } cases[] = {
      {"version 2", changed([](Json& d) { d["v"] = 2; }), unsupported},
      {"another kdf", changed([](Json& d) { d["kdf"] = "scrypt"; }), unsupported},
      {"512 MiB", changed([](Json& d) { d["mem"] = 512u << 20; }), unsupported},
      {"time cost 0", changed([](Json& d) { d["ops"] = 0; }), unsupported},
      {"time cost 11", changed([](Json& d) { d["ops"] = 11; }), unsupported},
      {"memory 4 KiB", changed([](Json& d) { d["mem"] = 4096; }), damaged},
      {"memory negative", changed([](Json& d) { d["mem"] = -1; }), damaged},
      {"memory missing", changed([](Json& d) { d.erase("mem"); }), damaged},
      {"salt of 4 bytes", changed([&](Json& d) { d["salt"] = b64(4); }), damaged},
      {"salt of 20 bytes", changed([&](Json& d) { d["salt"] = b64(20); }), unsupported},
      {"salt not base64", changed([](Json& d) { d["salt"] = "%%%"; }), damaged},
      {"nonce of 23 bytes", changed([&](Json& d) { d["nonce"] = b64(23); }), damaged},
      {"box of 8 bytes", changed([&](Json& d) { d["box"] = b64(8); }), damaged},
      {"box a number", changed([](Json& d) { d["box"] = 5; }), damaged},
      {"another check value", changed([](Json& d) { d["check"] = "0011223344556677"; }),
       "şifreleme parolası hatalı"},
      {"100 MB of junk", std::string(100 << 20, 'j'), damaged},
      {"not JSON", "telefon", "telefon anahtar dosyası okunamadı: "},
      {"a JSON list", "[1,2]", "telefon anahtar dosyası okunamadı: "},
  };
  for (const Case& c : cases) {
    auto opened = OpenPhoneKey(c.file, "p");
    ASSERT_TRUE(opened.failed()) << c.name;
    // Parse failures wrap a cause whose text varies, so only the prefix is compared.
    if (EndsWith(c.text, ": ")) {
      EXPECT_TRUE(StartsWith(opened.error().text(), c.text))
          << c.name << ": " << opened.error().text();
    } else {
      EXPECT_EQ(opened.error().text(), c.text) << c.name;
    }
  }
  // Equal texts do not prove equal kinds, so the kinds are checked with Is for two cases.
  EXPECT_TRUE(
      OpenPhoneKey(changed([](Json& d) { d["ops"] = 11; }), "p").error().Is(kPhoneKeyUnsupported));
  EXPECT_TRUE(OpenPhoneKey(changed([](Json& d) { d["check"] = "0011223344556677"; }), "p")
                  .error()
                  .Is(kBadPassword));
}

TEST_F(PhoneKeyTest, OneKeyFilePerBucketWhateverThePrefix) {
  std::string why;
  auto server = velmora::testing::S3rver::Start(VELMORA_SOURCE_DIR, &why);
  if (!server) GTEST_SKIP() << why;
  Context ctx = Context::Background();
  Target first;
  first.endpoint = "http://" + server->endpoint();
  first.region = "us-east-1";
  first.bucket = server->bucket();
  // The two targets differ only in prefix, so any file found through one is the one at the bucket
  // root.
  first.prefix = "hizmet-1/";
  first.access_key = velmora::testing::S3rver::kAccessKey;
  first.secret_key = velmora::testing::S3rver::kSecretKey;
  Target second = first;
  second.prefix = "hizmet-2/";

  // A bucket without the file gives an empty optional, not an error.
  auto none = ReadPhoneKey(ctx, first);
  ASSERT_TRUE(none.ok()) << none.error().text();
  EXPECT_FALSE(none->has_value());

  auto sealed = SealPhoneKey(kKey, "p");
  ASSERT_TRUE(WritePhoneKey(ctx, *sealed, first).ok());
  auto read = ReadPhoneKey(ctx, second);
  ASSERT_TRUE(read.ok() && read->has_value());
  EXPECT_EQ(**read, *sealed);
  EXPECT_EQ(*OpenPhoneKey(**read, "p"), kKey);

  // WritePhoneKey stores 64 KiB plus one byte; the size limit is applied only on reading, which
  // refuses the file as damaged.
  ASSERT_TRUE(WritePhoneKey(ctx, std::string(kMaxPhoneKeyFile + 1, '{'), first).ok());
  auto big = ReadPhoneKey(ctx, first);
  ASSERT_TRUE(big.failed());
  EXPECT_TRUE(big.error().Is(kPhoneKeyDamaged));

  Target refused = first;
  refused.access_key = "BILINMEYEN";  // s3rver checks the key id, not the signature
  // The refused request surfaces as the wrapped read failure, not as an empty optional.
  auto denied = ReadPhoneKey(ctx, refused);
  ASSERT_TRUE(denied.failed());
  EXPECT_TRUE(StartsWith(denied.error().text(), "telefon anahtar dosyası okunamadı: "))
      << denied.error().text();
}

}  // namespace
}  // namespace velmora::adapter
