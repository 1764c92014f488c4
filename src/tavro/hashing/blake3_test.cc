/*
 * Checks the Blake3 hasher against a JSON file of published test vectors in plain, keyed and
 * key-derivation modes, once per side-by-side lane width. The vectors are parsed once and shared
 * by every test. Each case's input is rebuilt from its length, hashed, and compared in hex with
 * the expected output, including a read from an offset into the extended output. Other tests feed
 * input in uneven pieces, reset a hasher, and finalize mid-stream, and expect the same digests as
 * one-shot hashing.
 */
#include "tavro/hashing/blake3.h"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "common/strings.h"

namespace tavro::hashing {
namespace {

struct Vectors {
  std::string key;
  std::string context;
  nlohmann::json cases;
};

const Vectors& LoadVectors() {
  // A function-local static, so the file is read and parsed on the first call only and later calls
  // reuse the result.
  static const Vectors v = [] {
    std::ifstream in(std::string(VELMORA_SOURCE_DIR) +
                     "/src/tavro/hashing/testdata/blake3_test_vectors.json");
    std::stringstream text;
    text << in.rdbuf();
    auto j = nlohmann::json::parse(text.str());
    return Vectors{j.at("key").get<std::string>(), j.at("context_string").get<std::string>(),
                   j.at("cases")};
  }();
  return v;
}

// The published inputs: bytes 0, 1, ..., 250 repeated.
std::string VectorInput(size_t length) {
  std::string s(length, '\0');
  for (size_t i = 0; i < length; ++i) s[i] = static_cast<char>(i % 251);
  return s;
}

std::string Output(const Blake3& h, size_t length, uint64_t seek = 0) {
  std::string out(length, '\0');
  h.Finalize(reinterpret_cast<uint8_t*>(out.data()), length, seek);
  return velmora::HexEncode(out);
}

Blake3 MakeHasher(const std::string& mode) {
  const Vectors& v = LoadVectors();
  // The key string's bytes are used directly, so it must hold at least kBlake3KeyLength (32)
  // bytes.
  if (mode == "keyed_hash") return Blake3::Keyed(reinterpret_cast<const uint8_t*>(v.key.data()));
  if (mode == "derive_key") return Blake3::DeriveKey(v.context);
  return Blake3();
}

// Runs each test with every side-by-side width this machine has.
class Blake3Test : public testing::TestWithParam<size_t> {
 protected:
  void SetUp() override {
    // The returned count is capped by the processor, so a mismatch means this width cannot run
    // here; for example, asking for 8 on a processor without AVX2 returns 4.
    if (Blake3::SetMaxLanesForTesting(GetParam()) != GetParam()) {
      GTEST_SKIP() << GetParam() << " lanes not available here";
    }
  }
  // Restores the widest setting so the non-parameterised tests run at full width; 8 is capped to
  // what the processor has.
  void TearDown() override { Blake3::SetMaxLanesForTesting(8); }
};

INSTANTIATE_TEST_SUITE_P(Lanes, Blake3Test, testing::Values(1, 4, 8));

TEST_P(Blake3Test, PublishedVectorsInEveryModeWithExtendedOutput) {
  const Vectors& v = LoadVectors();
  // Fixing the case count stops a truncated file from making the loops below pass with too few
  // checks.
  ASSERT_EQ(v.cases.size(), 35u);
  for (const auto& c : v.cases) {
    size_t length = c.at("input_len").get<size_t>();
    std::string input = VectorInput(length);
    for (std::string mode : {"hash", "keyed_hash", "derive_key"}) {
      SCOPED_TRACE(velmora::StrCat(mode, " length ", length));
      std::string expected = c.at(mode).get<std::string>();
      Blake3 h = MakeHasher(mode);
      h.Update(input);
      // Two hex characters per byte, so this reads the full extended output the vector gives.
      EXPECT_EQ(Output(h, expected.size() / 2), expected);
      EXPECT_EQ(Output(h, kBlake3OutLength), expected.substr(0, 2 * kBlake3OutLength));
      // Reading the extended output from an offset gives the same bytes.
      EXPECT_EQ(Output(h, 40, 67), expected.substr(2 * 67, 80));
    }
  }
}

TEST_P(Blake3Test, AnySplitOfTheInputGivesTheSameOutput) {
  const Vectors& v = LoadVectors();
  // Pieces that cross block, chunk and lane-group boundaries in every way.
  const size_t splits[] = {1, 7, 63, 64, 65, 1023, 1024, 1025, 4095, 4096, 4097, 9000};
  for (const auto& c : v.cases) {
    size_t length = c.at("input_len").get<size_t>();
    // Only inputs of at least one whole chunk are used, so that splits cross chunk and lane-group
    // boundaries.
    if (length < 1024) continue;
    std::string input = VectorInput(length);
    // 64 hex characters are the 32-byte default digest.
    std::string expected = c.at("keyed_hash").get<std::string>().substr(0, 64);
    for (size_t split : splits) {
      SCOPED_TRACE(velmora::StrCat("length ", length, " split ", split));
      Blake3 h = MakeHasher("keyed_hash");
      for (size_t at = 0; at < length; at += split) {
        // substr clamps the last piece, e.g. length 2049 with split 1025 gives pieces of 1025 and
        // 1024.
        h.Update(std::string_view(input).substr(at, split));
      }
      EXPECT_EQ(Output(h, 32), expected);
    }
  }
}

TEST(Blake3StateTest, ResetForgetsInputButKeepsTheKey) {
  const Vectors& v = LoadVectors();
  const auto& c = v.cases.at(5);
  Blake3 h = MakeHasher("keyed_hash");
  // These 5000 bytes must leave no trace after Reset, while the key is kept.
  h.Update(VectorInput(5000));
  h.Reset();
  h.Update(VectorInput(c.at("input_len").get<size_t>()));
  EXPECT_EQ(Output(h, 32), c.at("keyed_hash").get<std::string>().substr(0, 64));
}

TEST(Blake3StateTest, FinalizeLeavesTheHasherUsable) {
  const Vectors& v = LoadVectors();
  // Case lengths 1024 and 2049: finalize after the first part, then go on.
  Blake3 h;
  std::string input = VectorInput(2049);
  h.Update(std::string_view(input).substr(0, 1024));
  EXPECT_EQ(Output(h, 32), v.cases.at(16).at("hash").get<std::string>().substr(0, 64));
  // Continues after the first 1024 bytes, so the hasher has now seen all 2049.
  h.Update(std::string_view(input).substr(1024));
  EXPECT_EQ(Output(h, 32), v.cases.at(19).at("hash").get<std::string>().substr(0, 64));
}

}  // namespace
}  // namespace tavro::hashing
