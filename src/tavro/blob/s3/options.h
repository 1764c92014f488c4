// The S3 back end's option record and the credential chain.
#pragma once

#include <string>
#include <string_view>

#include "common/result.h"
#include "tavro/blob/s3/sigv4.h"

namespace tavro::blob::s3 {

inline constexpr std::string_view kBackendType = "s3";

struct Options {
  std::string bucket_name;         // "bucket"
  std::string prefix;              // "prefix"
  std::string endpoint;            // "endpoint": host[:port], no scheme
  bool do_not_use_tls = false;     // "doNotUseTLS"
  bool do_not_verify_tls = false;  // "doNotVerifyTLS"
  std::string root_ca;             // "rootCA" (PEM)
  std::string access_key_id;       // "accessKeyID"
  std::string secret_access_key;   // "secretAccessKey" (sensitive)
  std::string session_token;       // "sessionToken" (sensitive)
  std::string role_arn;            // "roleARN"
  std::string region;              // "region"
  std::string point_in_time;       // "pointInTime" (RFC 3339), empty when absent
  // Not stored. ".storageconfig" names storage classes for new blobs; a
  // storage opened only to look at a blob or two can skip reading it.
  bool read_storage_config = true;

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
