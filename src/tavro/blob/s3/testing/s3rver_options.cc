#include "tavro/blob/s3/testing/s3rver_options.h"

namespace tavro::blob::s3::testing {

Options S3rverOptions(const S3rver& server, const std::string& prefix) {
  Options o;
  o.BucketName = server.bucket();
  o.Endpoint = server.endpoint();
  o.Prefix = prefix;
  o.DoNotUseTLS = true;
  o.AccessKeyID = S3rver::kAccessKey;
  o.SecretAccessKey = S3rver::kSecretKey;
  o.Region = "us-east-1";
  return o;
}

}  // namespace tavro::blob::s3::testing
