/*
 * Converts the S3 options to and from their JSON form and picks the signing key pair, first from
 * the options and then from the standard AWS environment variables. FromJson checks that no named
 * text field holds a value that is neither a string nor null before it reads any field, so it
 * never returns a partly filled Options.
 */
#include "tavro/blob/s3/options.h"

#include <cstdlib>

#include "common/json.h"

namespace tavro::blob::s3 {

using velmora::Error;

std::string Options::ToJson(bool redact) const {
  // bucket, endpoint, accessKeyID and secretAccessKey are always written; the other fields appear
  // only when they are non-empty or true.
  velmora::Json j = velmora::Json::object();
  j["bucket"] = bucket_name;
  if (!prefix.empty()) j["prefix"] = prefix;
  j["endpoint"] = endpoint;
  if (do_not_use_tls) j["doNotUseTLS"] = true;
  if (do_not_verify_tls) j["doNotVerifyTLS"] = true;
  if (!root_ca.empty()) j["rootCA"] = root_ca;
  j["accessKeyID"] = access_key_id;
  // With redact set, the key stays in the JSON but holds an empty string.
  j["secretAccessKey"] = redact ? std::string() : secret_access_key;
  if (!session_token.empty()) j["sessionToken"] = redact ? std::string() : session_token;
  if (!role_arn.empty()) j["roleARN"] = role_arn;
  if (!region.empty()) j["region"] = region;
  if (!point_in_time.empty()) j["pointInTime"] = point_in_time;
  return velmora::DumpJson(j);
}

velmora::Result<Options> Options::FromJson(std::string_view text) {
  auto parsed = velmora::ParseJson(text);
  if (parsed.failed() || !parsed->is_object()) {
    return (parsed.failed() ? parsed.error() : Error::New("not a JSON object"))
        .Wrap("unable to unmarshal config");
  }
  const velmora::Json& j = *parsed;
  for (const char* key : {"bucket", "prefix", "endpoint", "rootCA", "accessKeyID",
                          "secretAccessKey", "sessionToken", "roleARN", "region", "pointInTime"}) {
    // A null is accepted here just like a missing key; the two boolean fields are not checked by
    // this loop.
    if (j.contains(key) && !j[key].is_string() && !j[key].is_null()) {
      return Error::New(std::string("field \"") + key + "\" is not a string")
          .Wrap("unable to unmarshal config");
    }
  }
  Options o;
  o.bucket_name = velmora::JsonString(j, "bucket");
  o.prefix = velmora::JsonString(j, "prefix");
  o.endpoint = velmora::JsonString(j, "endpoint");
  o.do_not_use_tls = velmora::JsonBool(j, "doNotUseTLS");
  o.do_not_verify_tls = velmora::JsonBool(j, "doNotVerifyTLS");
  o.root_ca = velmora::JsonString(j, "rootCA");
  o.access_key_id = velmora::JsonString(j, "accessKeyID");
  o.secret_access_key = velmora::JsonString(j, "secretAccessKey");
  o.session_token = velmora::JsonString(j, "sessionToken");
  o.role_arn = velmora::JsonString(j, "roleARN");
  o.region = velmora::JsonString(j, "region");
  o.point_in_time = velmora::JsonString(j, "pointInTime");
  // read_storage_config is not part of the JSON, so a parsed Options always keeps its default of
  // true.
  return o;
}

velmora::Result<SigningKeyPair> ResolveCredentials(const Options& options) {
  // Any non-empty role_arn ends in an error, with a separate message when the access key pair is
  // incomplete.
  if (!options.role_arn.empty()) {
    if (options.access_key_id.empty() || options.secret_access_key.empty()) {
      return Error::New("AssumeRole credentials access/secretkey is mandatory")
          .Wrap("getting assume role credentials");
    }
    return Error::New("assume-role login is not supported").Wrap("getting assume role credentials");
  }
  // Both halves must be present; a lone access key id or a lone secret falls through to the
  // environment.
  if (!options.access_key_id.empty() && !options.secret_access_key.empty()) {
    return SigningKeyPair{options.access_key_id, options.secret_access_key, options.session_token};
  }
  const char* id = std::getenv("AWS_ACCESS_KEY_ID");
  const char* secret = std::getenv("AWS_SECRET_ACCESS_KEY");
  // Variables set to empty strings count as unset. The session token is optional and becomes empty
  // when it is absent.
  if (id != nullptr && secret != nullptr && *id != '\0' && *secret != '\0') {
    const char* token = std::getenv("AWS_SESSION_TOKEN");
    return SigningKeyPair{id, secret, token != nullptr ? token : ""};
  }
  return Error::New(
      "no S3 credentials: give an access key pair or set AWS_ACCESS_KEY_ID and "
      "AWS_SECRET_ACCESS_KEY "
      "(instance-metadata credentials are not supported)");
}

}  // namespace tavro::blob::s3
