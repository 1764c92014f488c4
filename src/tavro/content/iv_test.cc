/*
 * Checks, across three hash functions created with one fixed 32-byte key, that the IV equals the
 * digest's final 16 bytes.
 */
#include "tavro/content/iv.h"

#include <gtest/gtest.h>

namespace tavro::content {
namespace {

TEST(ContentIVTest, IsTheDigestsLastSixteenBytes) {
  for (std::string_view name : {"BLAKE2B-256-128", "BLAKE2B-256", "HMAC-SHA224"}) {
    auto h = hashing::CreateHashFunc(name, std::string(32, 's'));
    ASSERT_TRUE(h.ok()) << name;
    const hashing::Digest d = *(*h)->Sum("x");
    EXPECT_EQ(ContentIV(d), d.str().substr(d.length - 16)) << name;
  }
}

}  // namespace
}  // namespace tavro::content
