// The S3 back end's option record and the credential chain.
#pragma once

#include <string>
#include <string_view>

#include "common/result.h"
#include "tavro/blob/s3/sigv4.h"

namespace tavro::blob::s3 {

inline constexpr std::string_view kBackendType = "s3";

struct Options {
  std::string BucketName;       // "bucket"
  std::string Prefix;           // "prefix"
  std::string Endpoint;         // "endpoint": host[:port], no scheme
  bool DoNotUseTLS = false;     // "doNotUseTLS"
  bool DoNotVerifyTLS = false;  // "doNotVerifyTLS"
  std::string RootCA;           // "rootCA" (PEM)
  std::string AccessKeyID;      // "accessKeyID"
  std::string SecretAccessKey;  // "secretAccessKey" (sensitive)
  std::string SessionToken;     // "sessionToken" (sensitive)
  std::string RoleARN;          // "roleARN"
  std::string Region;           // "region"
  std::string PointInTime;      // "pointInTime" (RFC 3339), empty when absent

  // JSON with the omit-when-empty rules; `redact` blanks sensitive fields.
  std::string ToJson(bool redact = false) const;
  // Fails with a wrapped "unable to unmarshal config".
  static velmora::Result<Options> FromJson(std::string_view text);
};

// The first source that yields a key: the static pair, then the standard
// AWS environment variables (AWS_ACCESS_KEY_ID / AWS_SECRET_ACCESS_KEY /
// AWS_SESSION_TOKEN). Instance-metadata and assume-role logins are not
// supported here and fail clearly.
velmora::Result<SigningKeyPair> ResolveCredentials(const Options& options);

}  // namespace tavro::blob::s3
