// AWS Signature Version 4 request signing (header form), as S3 expects it:
// the path is URI-encoded once, "/" kept.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavro::blob::s3 {

struct SigningKeyPair {
  std::string access_key_id;
  std::string secret_access_key;
  std::string session_token;  // optional
};

struct SigningRequest {
  std::string method;
  std::string path;                                        // not encoded, starts with "/"
  std::vector<std::pair<std::string, std::string>> query;  // not encoded
  // Header names in any case; they are lower-cased, values trimmed and
  // inner runs of spaces collapsed. "host" and "x-amz-date" must be present.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string payload_hash;  // lower-case hex SHA-256 of the body, or "UNSIGNED-PAYLOAD"
};

// Percent-encodes everything but unreserved characters (A-Z a-z 0-9 - . _ ~);
// "/" is kept when `keep_slash`.
std::string UriEncode(std::string_view s, bool keep_slash);

// The canonical request text, the string to sign and the Authorization
// header value. `amz_date` is "YYYYMMDDTHHMMSSZ".
std::string CanonicalRequest(const SigningRequest& req);
std::string StringToSign(const SigningRequest& req, std::string_view amz_date,
                         std::string_view region, std::string_view service);
std::string AuthorizationHeader(const SigningRequest& req, const SigningKeyPair& keys,
                                std::string_view amz_date, std::string_view region,
                                std::string_view service);

// The canonical query string (sorted, encoded), also usable for the URL.
std::string CanonicalQuery(const std::vector<std::pair<std::string, std::string>>& query);

}  // namespace tavro::blob::s3
