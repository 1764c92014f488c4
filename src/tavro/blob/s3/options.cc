#include "tavro/blob/s3/options.h"

#include <cstdlib>

#include "common/json.h"

namespace tavro::blob::s3 {

using velmora::Error;

std::string Options::ToJson(bool redact) const {
  velmora::Json j = velmora::Json::object();
  j["bucket"] = BucketName;
  if (!Prefix.empty()) j["prefix"] = Prefix;
  j["endpoint"] = Endpoint;
  if (DoNotUseTLS) j["doNotUseTLS"] = true;
  if (DoNotVerifyTLS) j["doNotVerifyTLS"] = true;
  if (!RootCA.empty()) j["rootCA"] = RootCA;
  j["accessKeyID"] = AccessKeyID;
  j["secretAccessKey"] = redact ? std::string() : SecretAccessKey;
  if (!SessionToken.empty()) j["sessionToken"] = redact ? std::string() : SessionToken;
  if (!RoleARN.empty()) j["roleARN"] = RoleARN;
  if (!Region.empty()) j["region"] = Region;
  if (!PointInTime.empty()) j["pointInTime"] = PointInTime;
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
    if (j.contains(key) && !j[key].is_string() && !j[key].is_null()) {
      return Error::New(std::string("field \"") + key + "\" is not a string")
          .Wrap("unable to unmarshal config");
    }
  }
  Options o;
  o.BucketName = velmora::JsonString(j, "bucket");
  o.Prefix = velmora::JsonString(j, "prefix");
  o.Endpoint = velmora::JsonString(j, "endpoint");
  o.DoNotUseTLS = velmora::JsonBool(j, "doNotUseTLS");
  o.DoNotVerifyTLS = velmora::JsonBool(j, "doNotVerifyTLS");
  o.RootCA = velmora::JsonString(j, "rootCA");
  o.AccessKeyID = velmora::JsonString(j, "accessKeyID");
  o.SecretAccessKey = velmora::JsonString(j, "secretAccessKey");
  o.SessionToken = velmora::JsonString(j, "sessionToken");
  o.RoleARN = velmora::JsonString(j, "roleARN");
  o.Region = velmora::JsonString(j, "region");
  o.PointInTime = velmora::JsonString(j, "pointInTime");
  return o;
}

velmora::Result<SigningKeyPair> ResolveCredentials(const Options& options) {
  if (!options.RoleARN.empty()) {
    if (options.AccessKeyID.empty() || options.SecretAccessKey.empty()) {
      return Error::New("AssumeRole credentials access/secretkey is mandatory")
          .Wrap("getting assume role credentials");
    }
    return Error::New("assume-role login is not supported").Wrap("getting assume role credentials");
  }
  if (!options.AccessKeyID.empty() && !options.SecretAccessKey.empty()) {
    return SigningKeyPair{options.AccessKeyID, options.SecretAccessKey, options.SessionToken};
  }
  const char* id = std::getenv("AWS_ACCESS_KEY_ID");
  const char* secret = std::getenv("AWS_SECRET_ACCESS_KEY");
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
