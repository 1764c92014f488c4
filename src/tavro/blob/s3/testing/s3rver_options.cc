/*
 * Fills the S3 back end's options for an s3rver instance: its bucket and loopback endpoint, plain
 * HTTP, its fixed key pair, region us-east-1.
 */
#include "tavro/blob/s3/testing/s3rver_options.h"

namespace tavro::blob::s3::testing {

Options S3rverOptions(const S3rver& server, const std::string& prefix) {
  Options o;
  o.bucket_name = server.bucket();
  o.endpoint = server.endpoint();
  o.prefix = prefix;
  o.do_not_use_tls = true;
  o.access_key_id = S3rver::kAccessKey;
  o.secret_access_key = S3rver::kSecretKey;
  o.region = "us-east-1";
  return o;
}

}  // namespace tavro::blob::s3::testing
