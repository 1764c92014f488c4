/*
 * Checks Sha256Hex against reference digests, both on whole text and on the same text split into
 * pieces.
 */
#include "common/sha256.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmora {
namespace {

TEST(Sha256Test, KnownDigestsWholeAndInPieces) {
  // FIPS 180-2 examples.
  EXPECT_EQ(Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  const std::string long_text = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
  const std::string want = "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1";
  EXPECT_EQ(Sha256Hex(long_text), want);
  // A five-byte prefix, an empty piece and the rest must hash like the whole text, because an
  // empty piece adds nothing.
  std::vector<std::string_view> pieces = {std::string_view(long_text).substr(0, 5), "",
                                          std::string_view(long_text).substr(5)};
  EXPECT_EQ(Sha256Hex(pieces), want);
  // No pieces at all hash the same as the empty text.
  EXPECT_EQ(Sha256Hex(std::vector<std::string_view>{}), Sha256Hex(""));
}

}  // namespace
}  // namespace velmora
