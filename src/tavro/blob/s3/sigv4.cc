/*
 * Builds an AWS Signature Version 4 Authorization header in four stages. Header names are
 * lower-cased and their values normalised, then joined with the encoded path and the sorted,
 * encoded query into the canonical request. That request is hashed into the string to sign, which
 * is signed with a key derived from the secret and the date/region/service scope.
 * AuthorizationHeader drives the chain through StringToSign, CanonicalRequest and
 * CanonicalHeaders. It also calls CanonicalHeaders again for the SignedHeaders list; both calls
 * read the same request, so the names listed always match the names signed. Every function is free
 * of state.
 */
#include "tavro/blob/s3/sigv4.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>

#include "common/sha256.h"
#include "common/strings.h"

namespace tavro::blob::s3 {

namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Trims and collapses runs of spaces.
std::string CanonicalValue(std::string_view v) {
  // Trimming first means leading and trailing blanks never reach the loop; a run of spaces or tabs
  // inside becomes one space, e.g. "a \t  b" gives "a b".
  v = velmora::TrimSpace(v);
  std::string out;
  bool space = false;
  for (char c : v) {
    if (c == ' ' || c == '\t') {
      space = true;
      continue;
    }
    // The empty check keeps a blank at the very start from emitting a space.
    if (space && !out.empty()) out.push_back(' ');
    space = false;
    out.push_back(c);
  }
  return out;
}

// Sorted lower-case names with their values (several values of one name
// joined by ",").
std::vector<std::pair<std::string, std::string>> CanonicalHeaders(const SigningRequest& req) {
  std::vector<std::pair<std::string, std::string>> h;
  // A repeated name, in any case, appends its value to the first entry with a comma, keeping input
  // order: ("X-A","1"),("x-a","2") gives "x-a" -> "1,2".
  for (const auto& [name, value] : req.headers) {
    std::string n = Lower(name);
    std::string v = CanonicalValue(value);
    auto it = std::find_if(h.begin(), h.end(), [&](const auto& p) { return p.first == n; });
    if (it != h.end()) {
      it->second += "," + v;
    } else {
      h.emplace_back(n, v);
    }
  }
  // Names are unique by now, so this sorts by name alone.
  std::sort(h.begin(), h.end());
  return h;
}

// Only the names, joined by ";" in the sorted order the canonical headers use.
std::string SignedHeaders(const std::vector<std::pair<std::string, std::string>>& h) {
  std::string out;
  for (const auto& [n, v] : h) {
    if (!out.empty()) out.push_back(';');
    out += n;
  }
  return out;
}

}  // namespace

std::string UriEncode(std::string_view s, bool keep_slash) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size() * 3);
  for (char ch : s) {
    unsigned char c = static_cast<unsigned char>(ch);
    // Only letters, digits and "-._~" pass (plus "/" when asked); every other byte, including each
    // byte of a multi-byte UTF-8 character, becomes %XX in upper-case hex.
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' ||
        (keep_slash && c == '/')) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      // The high nibble, then the low one: a space (0x20) becomes "%20".
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::string CanonicalQuery(const std::vector<std::pair<std::string, std::string>>& query) {
  std::vector<std::pair<std::string, std::string>> enc;
  // Keys and values are encoded before sorting, so the order is that of the encoded text. An empty
  // value still yields "k=".
  for (const auto& [k, v] : query) enc.emplace_back(UriEncode(k, false), UriEncode(v, false));
  std::sort(enc.begin(), enc.end());
  std::string out;
  for (const auto& [k, v] : enc) {
    if (!out.empty()) out.push_back('&');
    out += k + "=" + v;
  }
  return out;
}

std::string CanonicalRequest(const SigningRequest& req) {
  auto headers = CanonicalHeaders(req);
  // An empty path is signed as "/". Each header line ends in "\n", so the extra "\n" below leaves
  // the blank line between the header block and the signed-header list.
  std::string out = req.method + "\n" + UriEncode(req.path.empty() ? "/" : req.path, true) + "\n" +
                    CanonicalQuery(req.query) + "\n";
  for (const auto& [n, v] : headers) out += n + ":" + v + "\n";
  out += "\n" + SignedHeaders(headers) + "\n" + req.payload_hash;
  return out;
}

std::string StringToSign(const SigningRequest& req, std::string_view amz_date,
                         std::string_view region, std::string_view service) {
  // The first eight characters of "YYYYMMDDTHHMMSSZ" are the YYYYMMDD scope date.
  std::string date(amz_date.substr(0, 8));
  return velmora::StrCat("AWS4-HMAC-SHA256\n", amz_date, "\n", date, "/", region, "/", service,
                         "/aws4_request\n", velmora::Sha256Hex(CanonicalRequest(req)));
}

std::string AuthorizationHeader(const SigningRequest& req, const SigningKeyPair& keys,
                                std::string_view amz_date, std::string_view region,
                                std::string_view service) {
  std::string date(amz_date.substr(0, 8));
  // The signing key is a chain of HMACs: the "AWS4"-prefixed secret keys the date, and each result
  // keys the next step (region, service, "aws4_request").
  std::string k = velmora::HmacSha256("AWS4" + keys.secret_access_key, date);
  k = velmora::HmacSha256(k, region);
  k = velmora::HmacSha256(k, service);
  k = velmora::HmacSha256(k, "aws4_request");
  std::string signature =
      velmora::HexEncode(velmora::HmacSha256(k, StringToSign(req, amz_date, region, service)));
  return velmora::StrCat("AWS4-HMAC-SHA256 Credential=", keys.access_key_id, "/", date, "/", region,
                         "/", service,
                         "/aws4_request, SignedHeaders=", SignedHeaders(CanonicalHeaders(req)),
                         ", Signature=", signature);
}

}  // namespace tavro::blob::s3
