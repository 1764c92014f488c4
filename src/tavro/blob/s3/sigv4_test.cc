/*
 * Checks the signer against a JSON suite of requests, each with its expected Authorization header.
 * It also checks that S3 paths are percent-encoded exactly once and that query parameters are
 * sorted by encoded key.
 */
#include "tavro/blob/s3/sigv4.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "common/json.h"
#include "common/sha256.h"

namespace tavro::blob::s3 {
namespace {

TEST(SigV4Test, PublishedSuite) {
  // VELMORA_SOURCE_DIR must be defined at build time; the test fails, not skips, when the file is
  // absent.
  std::ifstream in(std::string(VELMORA_SOURCE_DIR) +
                   "/src/tavro/blob/s3/testdata/sigv4_test_suite.json");
  ASSERT_TRUE(in) << "test data missing";
  std::stringstream text;
  text << in.rdbuf();
  auto suite = velmora::ParseJson(text.str());
  ASSERT_TRUE(suite.ok());
  // One key pair, region and service serve every case; no session token is used.
  SigningKeyPair keys{(*suite)["credentials"]["accessKeyId"],
                      (*suite)["credentials"]["secretAccessKey"], ""};
  std::string region = (*suite)["region"], service = (*suite)["service"];
  int checked = 0;
  for (const auto& c : (*suite)["requests"]) {
    const auto& r = c["request"];
    SigningRequest req;
    req.method = r["method"];
    req.path = r["path"];
    for (auto it = r["query"].begin(); it != r["query"].end(); ++it) {
      req.query.emplace_back(it.key(), it.value().get<std::string>());
    }
    std::string amz_date;
    for (auto it = r["headers"].begin(); it != r["headers"].end(); ++it) {
      req.headers.emplace_back(it.key(), it.value().get<std::string>());
      // The request's own x-amz-date is both signed as a header and passed as the signing date, so
      // the two agree.
      if (it.key() == "x-amz-date") amz_date = it.value();
    }
    // A missing or non-string body is hashed as the empty string.
    std::string body = r["body"].is_string() ? r["body"].get<std::string>() : "";
    req.payload_hash = velmora::Sha256Hex(body);
    EXPECT_EQ(AuthorizationHeader(req, keys, amz_date, region, service),
              c["authorization"].get<std::string>())
        << c["name"];
    ++checked;
  }
  // Guards against a suite that parses but yields few or no cases, which would otherwise pass
  // silently.
  EXPECT_GE(checked, 20);
}

TEST(SigV4Test, S3ObjectKeysAreEncodedOnce) {
  // Space, "+" and "%" are each encoded once, a three-byte UTF-8 character gives three escapes,
  // and slashes survive only with keep_slash.
  EXPECT_EQ(UriEncode("/bucket/prefix/a b+c%/ሴ", true), "/bucket/prefix/a%20b%2Bc%25/%E1%88%B4");
  EXPECT_EQ(UriEncode("a/b", false), "a%2Fb");
  EXPECT_EQ(CanonicalQuery({{"prefix", "p/x"}, {"list-type", "2"}, {"delimiter", "/"}}),
            "delimiter=%2F&list-type=2&prefix=p%2Fx");
}

}  // namespace
}  // namespace tavro::blob::s3
