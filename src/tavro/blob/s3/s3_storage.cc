/*
 * Serves blobs from an S3-compatible bucket over HTTP. Each operation fills a Call with an
 * operation name, blob id, method, object key, query, headers, body and sink. Send signs the Call
 * with the resolved keys and region and sends it through HttpClient. TranslateError then turns any
 * non-2xx answer into a classified Error with a payload. NewUnwrapped checks the options, may pin
 * reads to a point in time (writes then return kReadOnly), and may read a storage config whose
 * per-prefix storage classes PutBlob applies. New adds the read-only and retrying wrappers, and
 * RegisterS3Backend exposes both through JSON configs.
 */
#include "tavro/blob/s3/s3_storage.h"

#include <openssl/evp.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>

#include "common/base64.h"
#include "common/json.h"
#include "common/sha256.h"
#include "common/strings.h"
#include "tavro/blob/connection_info.h"
#include "tavro/blob/s3/xml.h"
#include "tavro/blob/wrapper.h"

namespace tavro::blob::s3 {

using velmora::Quote;
using velmora::StrCat;
using velmora::gather::Bytes;
using velmora::gather::WriteBuffer;

namespace {

// "YYYYMMDDTHHMMSSZ" of a time, from its RFC 3339 UTC text.
std::string AmzDate(Time t) {
  // Rounding to whole seconds first keeps fractions out, so the first 19 characters are
  // "YYYY-MM-DDTHH:MM:SS".
  std::string r = Time::FromUnixSeconds(t.UnixSeconds()).Rfc3339Utc();  // 2006-01-02T15:04:05Z
  std::string out;
  for (char c : r.substr(0, 19)) {
    // Dropping the dashes and colons leaves "YYYYMMDDTHHMMSS", to which the zone letter is added
    // back.
    if (c != '-' && c != ':') out.push_back(c);
  }
  return out + "Z";
}

// "Wed, 12 Oct 2009 17:50:30 GMT".
Result<Time> ParseHttpDate(const std::string& s) {
  static const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  int day = 0, year = 0, hour = 0, minute = 0, second = 0;
  char month[4] = {0};
  // The weekday and its comma are skipped. All six fields must be read, so an empty string, where
  // sscanf returns EOF, fails here with "unparsable date \"\"".
  if (std::sscanf(s.c_str(), "%*3s, %d %3s %d %d:%d:%d", &day, month, &year, &hour, &minute,
                  &second) != 6) {
    return Error::New(StrCat("unparsable date ", Quote(s)));
  }
  // Month names are matched exactly and case-sensitively; FromUtcCivil gets a 1-based month.
  for (unsigned m = 0; m < 12; ++m) {
    if (std::strcmp(month, kMonths[m]) == 0) {
      return Time::FromUtcCivil(year, static_cast<int>(m) + 1, day, hour, minute, second);
    }
  }
  return Error::New(StrCat("unparsable date ", Quote(s)));
}

// Base64 of the 16-byte MD5 digest over all pieces in order, used for Content-MD5 without joining
// the chunks first.
std::string Md5Base64(const std::vector<std::string_view>& pieces) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_md5(), nullptr);
  for (auto p : pieces) EVP_DigestUpdate(ctx, p.data(), p.size());
  unsigned char out[16];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx, out, &len);
  EVP_MD_CTX_free(ctx);
  return velmora::Base64Encode(std::string_view(reinterpret_cast<char*>(out), len));
}

// A Retry-After header given in whole seconds; other forms are ignored.
std::optional<std::chrono::milliseconds> RetryAfter(std::string_view value) {
  // At most nine digits, so the value stays far inside int64; "120" gives 120 s, or 120000 ms, and
  // HTTP-date values give nothing.
  if (value.empty() || value.size() > 9) return std::nullopt;
  int64_t seconds = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return std::nullopt;
    seconds = seconds * 10 + (c - '0');
  }
  return std::chrono::seconds(seconds);
}

// Text of an answer body that is not XML, shortened and printable.
std::string Snippet(std::string_view body) {
  // At most 120 bytes; every non-printable byte becomes '?', so "slow down, please\n" reads "slow
  // down, please?".
  std::string out;
  for (char c : body.substr(0, 120))
    out.push_back(std::isprint(static_cast<unsigned char>(c)) ? c : '?');
  return out;
}

}  // namespace

// Any 2xx status means success. Otherwise the text is "<op> \"<id>\": <detail> (HTTP <status>)".
// The detail is "Code: Message" from an XML body, a snippet of a non-XML body, a note for XML
// without a Code, or "no error details" for an empty body.
Error TranslateError(std::string_view op, std::string_view id, const HttpResponse& resp) {
  if (resp.status >= 200 && resp.status < 300) return Error();
  std::string code, message;
  // Code and Message are read only from XML; a non-XML body leaves both empty.
  if (LooksLikeXml(resp.body)) {
    code = XmlText(resp.body, "Code").value_or("");
    message = XmlText(resp.body, "Message").value_or("");
  }
  std::string detail;
  if (!code.empty()) {
    detail = message.empty() ? code : StrCat(code, ": ", message);
  } else if (!resp.body.empty() && !LooksLikeXml(resp.body)) {
    detail = StrCat("unexpected answer (not XML): ", Quote(Snippet(resp.body)));
  } else if (!resp.body.empty()) {
    detail = "error answer without an error code";
  } else {
    detail = "no error details";
  }
  std::string text = StrCat(op, " ", Quote(id), ": ", detail, " (HTTP ", resp.status, ")");
  velmora::ErrorPayload payload;
  payload.status = static_cast<int>(resp.status);
  payload.blob_id = std::string(id);
  if (!code.empty()) payload.code = code;
  // A Retry-After header in whole seconds goes into the payload, whatever the status.
  if (auto wait = RetryAfter(resp.Header("retry-after"))) payload.retry_after = *wait;
  Error err;
  // The order matters. The credentials message comes first, even on a 400. A 404 means not found
  // unless the bucket is gone, so a NoSuchBucket 404 ends as a plain error. QuotaExceeded is
  // tested before the 403 rule.
  if (message.find(kInvalidCredentials.text) != std::string::npos) {
    err = Error::New(kInvalidCredentials).Wrap(text);
  } else if (resp.status == 404 && code != "NoSuchBucket") {
    err = Error::New(kBlobNotFound).Wrap(text);
  } else if (resp.status == 416) {
    err = Error::New(kInvalidRange).Wrap(text);
  } else if (code == "QuotaExceeded") {
    // Stores answer a full quota with 403 too; it is not a refusal of the keys.
    err = Error::New(kQuotaExceeded, text);
  } else if (resp.status == 403 || code == "AccessDenied" || code == "InvalidAccessKeyId" ||
             code == "SignatureDoesNotMatch") {
    err = Error::New(kAccessDenied, text);
  } else {
    // Every other status, such as 500, 503, 429 or a NoSuchBucket 404, becomes a plain error,
    // which the retry wrapper keeps retrying in the tests.
    err = Error::New(text);
  }
  return err.WithPayload(payload);
}

S3Storage::S3Storage(Options options, SigningKeyPair keys, HttpOptions http)
    : options_(std::move(options)),
      keys_(std::move(keys)),
      http_(std::make_unique<HttpClient>(std::move(http))) {
  // An empty region falls back to us-east-1, which the signature then uses.
  region_ = options_.region.empty() ? "us-east-1" : options_.region;
  // Strips any port, so "host:port" is compared as "host".
  std::string host = options_.endpoint.substr(0, options_.endpoint.find(':'));
  // Hosts under amazonaws.com get the bucket in the host name; any other endpoint puts the bucket
  // first in the path.
  virtual_host_ = velmora::EndsWith(host, ".amazonaws.com") || host == "amazonaws.com";
}

Result<std::shared_ptr<S3Storage>> S3Storage::NewUnwrapped(const Context& ctx, Options options,
                                                           HttpOptions http) {
  // Credentials are resolved before any other option is checked, so their errors come first.
  ASSIGN_OR_RETURN(SigningKeyPair keys, ResolveCredentials(options));
  if (options.bucket_name.empty()) return Error::New("bucket name must be specified");
  if (options.endpoint.empty())
    return Error::New("endpoint must be specified").Wrap("unable to create client");
  // The endpoint must be a bare host with an optional port; the scheme comes from do_not_use_tls.
  if (options.endpoint.find("://") != std::string::npos ||
      options.endpoint.find('/') != std::string::npos) {
    return Error::New(StrCat("endpoint ", Quote(options.endpoint),
                             " must be a host name with an optional port"))
        .Wrap("unable to create client");
  }
  std::optional<Time> point_in_time;
  if (!options.point_in_time.empty()) {
    auto t = Time::ParseRfc3339(options.point_in_time);
    if (t.failed())
      return t.error().Wrap(StrCat("invalid point in time ", Quote(options.point_in_time)));
    point_in_time = *t;
  }
  // Options can only turn verification off, never back on when the HTTP options already disabled
  // it.
  http.verify_tls = http.verify_tls && !options.do_not_verify_tls;
  if (!options.root_ca.empty()) {
    // Only the PEM marker is checked here; the HTTP client gets the whole text.
    if (options.root_ca.find("-----BEGIN CERTIFICATE-----") == std::string::npos) {
      return Error::New("cannot parse provided CA").Wrap("unable to create client");
    }
    http.root_ca_pem = options.root_ca;
  }
  std::shared_ptr<S3Storage> s(new S3Storage(std::move(options), std::move(keys), std::move(http)));
  if (point_in_time) {
    // The versioning check runs before point_in_time_ is set, so its own requests go out as a
    // normal store's.
    RETURN_IF_ERROR(s->CheckVersioning(ctx));
    s->point_in_time_ = point_in_time;
  }
  // Runs after point_in_time_ is set, so GetBlob reads the config as it was at that time.
  if (s->options_.read_storage_config) RETURN_IF_ERROR(s->ReadStorageConfig(ctx));
  return s;
}

Error S3Storage::ReadStorageConfig(const Context& ctx) {
  WriteBuffer buf;
  Error err = GetBlob(ctx, kStorageConfigName, 0, -1, &buf);
  // A bucket without the config object simply has no storage classes.
  if (err.Is(kBlobNotFound)) return Error();
  if (err.failed())
    return err.Wrap(
        StrCat("error retrieving storage config from bucket ", Quote(options_.bucket_name)));
  // Anyone who can write to the bucket can write this object, and every
  // command against the bucket reads it.
  velmora::JsonLimits limits;
  limits.max_bytes = kMaxStorageConfigBytes;
  auto j = velmora::ParseJson(buf.ToString(), limits);
  auto bad = [&](Error cause) {
    return cause.Wrap(
        StrCat("error parsing storage config for bucket ", Quote(options_.bucket_name)));
  };
  if (j.failed()) return bad(j.error());
  if (!j->is_object()) return bad(Error::New("not a JSON object"));
  auto it = j->find("blobOptions");
  // A missing or null list leaves storage_classes_ empty.
  if (it == j->end() || it->is_null()) return Error();
  if (!it->is_array()) return bad(Error::New("\"blobOptions\" is not a list"));
  for (const auto& e : *it) {
    if (!e.is_object()) return bad(Error::New("\"blobOptions\" entry is not an object"));
    // Entries keep their file order, and StorageClassFor takes the first one whose prefix matches.
    storage_classes_.push_back(
        {velmora::JsonString(e, "prefix"), velmora::JsonString(e, "storageClass")});
  }
  return Error();
}

// The first configured prefix that starts the id wins, so an empty prefix matches every blob; ""
// means PutBlob sends no storage-class header.
std::string S3Storage::StorageClassFor(std::string_view id) const {
  for (const auto& c : storage_classes_) {
    if (velmora::StartsWith(id, c.prefix)) return c.storage_class;
  }
  return "";
}

Error S3Storage::Send(const Context& ctx, Call& call, HttpResponse* resp) {
  // With the bucket in the host name the path is "/key"; otherwise it is "/bucket/key".
  std::string host =
      virtual_host_ ? StrCat(options_.bucket_name, ".", options_.endpoint) : options_.endpoint;
  std::string path =
      virtual_host_ ? StrCat("/", call.key) : StrCat("/", options_.bucket_name, "/", call.key);
  // An empty key, as in listings, addresses the bucket itself.
  if (call.key.empty()) path = virtual_host_ ? "/" : StrCat("/", options_.bucket_name);

  std::string payload_hash;
  if (call.body != nullptr && !options_.do_not_use_tls) {
    payload_hash = "UNSIGNED-PAYLOAD";  // TLS protects the body; Content-MD5 checks it
  } else {
    // Without TLS, or without a body, the real SHA-256 is signed, that of the empty string when
    // there is no body.
    payload_hash =
        call.body != nullptr ? velmora::Sha256Hex(call.body->Chunks()) : velmora::Sha256Hex("");
  }
  SigningRequest sig;
  sig.method = call.method;
  sig.path = path;
  sig.query = call.query;
  sig.headers = call.headers;
  // Taken once, so the x-amz-date header and the signature carry the same time.
  std::string amz_date = AmzDate(Time::Now());
  sig.headers.emplace_back("host", host);
  sig.headers.emplace_back("x-amz-date", amz_date);
  sig.headers.emplace_back("x-amz-content-sha256", payload_hash);
  if (!keys_.session_token.empty())
    sig.headers.emplace_back("x-amz-security-token", keys_.session_token);
  sig.payload_hash = payload_hash;

  HttpRequest req;
  req.method = call.method;
  req.url = StrCat(options_.do_not_use_tls ? "http://" : "https://", host, UriEncode(path, true));
  std::string query = CanonicalQuery(call.query);
  if (!query.empty()) req.url += "?" + query;
  // The host header is signed but not copied into the request's own header list.
  for (const auto& h : sig.headers) {
    if (h.first != "host") req.headers.push_back(h);
  }
  req.headers.emplace_back("Authorization",
                           AuthorizationHeader(sig, keys_, amz_date, region_, "s3"));
  req.body = call.body;
  req.sink = call.sink;
  // Only transport failures are errors here; every status comes back in resp for TranslateError,
  // which its callers apply.
  Error err = http_->Do(ctx, req, resp);
  if (err.failed()) return err.Wrap(StrCat(call.op, " ", Quote(call.id)));
  return Error();
}

blob::ConnectionInfo S3Storage::ConnectionInfo() const {
  return blob::ConnectionInfo{std::string(kBackendType), options_.ToJson()};
}

std::string S3Storage::DisplayName() const {
  return StrCat("S3: ", options_.endpoint, " ", options_.bucket_name);
}

std::string S3Storage::String() const {
  return StrCat("s3://", options_.bucket_name, "/", options_.prefix);
}

Error S3Storage::GetBlob(const Context& ctx, std::string_view id, int64_t offset, int64_t length,
                         WriteBuffer* output) {
  // Cleared first, so a failed or empty read never leaves earlier content in the buffer.
  output->Reset();
  // A negative length asks for the whole object and is allowed only from offset 0.
  if (offset < 0 || (length < 0 && offset != 0)) {
    return Error::New(kInvalidRange).Wrap("unable to set range");
  }
  if (length == 0) return Error();  // nothing to transfer
  Call call{"GetObject", std::string(id), "GET", options_.prefix + std::string(id), {},
            {},          nullptr,         output};
  if (point_in_time_) {
    // Reads at a point in time fetch the version that was current then.
    ASSIGN_OR_RETURN(Version v, VersionAt(ctx, "GetObject", id));
    call.query.emplace_back("versionId", v.version_id);
  }
  if (length > 0) {
    // Inclusive bounds: offset 10 with length 6 becomes "bytes=10-15".
    call.headers.emplace_back("Range", StrCat("bytes=", offset, "-", offset + length - 1));
    output->Reserve(static_cast<size_t>(length));
  }
  HttpResponse resp;
  RETURN_IF_ERROR(Send(ctx, call, &resp));
  RETURN_IF_ERROR(TranslateError("GetObject", id, resp));
  if (length > 0) {
    if (resp.status == 200) {
      // The server ignored the range and sent the whole object: cut the
      // asked-for part out of it (the length check below catches a short one).
      Bytes whole = output->Share();
      output->Reset();
      output->Append(whole.Slice(offset, length));
    } else if (resp.status == 206) {
      std::string range = resp.Header("content-range");  // "bytes a-b/total"
      long long start = -1;
      // A 206 answer must start at the asked offset: "bytes 10-15/36" passes for offset 10, and
      // any other start is refused.
      if (std::sscanf(range.c_str(), "bytes %lld-", &start) != 1 || start != offset) {
        return Error::New(StrCat("GetObject ", Quote(id), ": unexpected Content-Range ",
                                 Quote(range), " for offset ", offset));
      }
    }
    // Every ranged read must end with exactly the asked length, whatever the status.
    if (output->Length() != length) {
      return InvalidLengthError(output->Length(), length).Wrap(StrCat("GetObject ", Quote(id)));
    }
  } else {
    std::string declared = resp.Header("content-length");
    // A whole-object read is checked against Content-Length when the header is present.
    if (!declared.empty() && std::to_string(output->Length()) != declared) {
      return Error::New(
          StrCat("GetObject ", Quote(id), ": received ", output->Length(), " bytes of ", declared));
    }
  }
  return Error();
}

Result<Metadata> S3Storage::GetMetadata(const Context& ctx, std::string_view id) {
  // At a point in time the size and date come from the version record, and no HEAD is sent.
  if (point_in_time_) {
    ASSIGN_OR_RETURN(Version v, VersionAt(ctx, "StatObject", id));
    return Metadata{std::string(id), v.size, v.modified};
  }
  Call call{"StatObject", std::string(id), "HEAD", options_.prefix + std::string(id), {},
            {},           nullptr,         nullptr};
  HttpResponse resp;
  RETURN_IF_ERROR(Send(ctx, call, &resp));
  RETURN_IF_ERROR(TranslateError("StatObject", id, resp));
  Metadata m;
  m.blob_id = std::string(id);
  std::string len = resp.Header("content-length");
  char* end = nullptr;
  m.length = std::strtoll(len.c_str(), &end, 10);
  // Empty text, trailing characters or a negative value are all refused.
  if (len.empty() || *end != '\0' || m.length < 0) {
    return Error::New(StrCat("StatObject ", Quote(id), ": bad Content-Length ", Quote(len)));
  }
  auto t = ParseHttpDate(resp.Header("last-modified"));
  if (t.failed()) return t.error().Wrap(StrCat("StatObject ", Quote(id)));
  m.timestamp = *t;
  return m;
}

Error S3Storage::PutBlob(const Context& ctx, std::string_view id, const Bytes& data,
                         const PutOptions& opts) {
  // Refused before any request: a store pinned to a point in time is read-only, and a chosen
  // modification time cannot be set.
  if (point_in_time_) return Error::New(kReadOnly);
  if (!opts.set_mod_time.IsZero()) return Error::New(kSetTimeUnsupported);
  Call call{"PutObject", std::string(id), "PUT",  options_.prefix + std::string(id), {},
            {},          &data,           nullptr};
  call.headers.emplace_back("Content-Type", std::string(kContentType));
  call.headers.emplace_back("Content-MD5", Md5Base64(data.Chunks()));
  // Conditional write: servers that honour it refuse to replace an existing
  // object with 412; others ignore the header and replace it, which callers
  // must allow for (see format::Initialize).
  if (opts.do_not_recreate) call.headers.emplace_back("If-None-Match", "*");
  std::string storage_class = StorageClassFor(id);
  if (!storage_class.empty()) call.headers.emplace_back("x-amz-storage-class", storage_class);
  if (opts.HasRetentionOptions()) {
    if (!IsValidRetentionMode(opts.retention_mode)) {
      return Error::New(StrCat("invalid retention mode: ", Quote(opts.retention_mode)));
    }
    call.headers.emplace_back("x-amz-object-lock-mode", opts.retention_mode);
    call.headers.emplace_back(
        "x-amz-object-lock-retain-until-date",
        Time::FromUnixSeconds((Time::Now() + opts.retention_period).UnixSeconds()).Rfc3339Utc());
  }
  HttpResponse resp;
  RETURN_IF_ERROR(Send(ctx, call, &resp));
  // Checked before TranslateError, which would turn 412 into a plain error.
  if (opts.do_not_recreate && resp.status == 412) {
    return Error::New(kBlobAlreadyExists).Wrap(StrCat("PutObject ", Quote(id)));
  }
  RETURN_IF_ERROR(TranslateError("PutObject", id, resp));
  // The modification time comes from a second request, a HEAD after the PUT.
  if (opts.get_mod_time != nullptr) {
    ASSIGN_OR_RETURN(Metadata m, GetMetadata(ctx, id));
    *opts.get_mod_time = m.timestamp;
  }
  return Error();
}

Error S3Storage::DeleteBlob(const Context& ctx, std::string_view id) {
  if (point_in_time_) return Error::New(kReadOnly);
  Call call{"DeleteObject", std::string(id), "DELETE", options_.prefix + std::string(id), {}, {},
            nullptr,        nullptr};
  HttpResponse resp;
  RETURN_IF_ERROR(Send(ctx, call, &resp));
  Error err = TranslateError("DeleteObject", id, resp);
  // A blob that is already gone counts as deleted; a NoSuchBucket 404 is not kBlobNotFound and
  // still fails.
  if (err.Is(kBlobNotFound)) return Error();
  return err;
}

Error S3Storage::ExtendBlobRetention(const Context& ctx, std::string_view id,
                                     const ExtendOptions& opts) {
  if (point_in_time_) return Error::New(kReadOnly);
  if (!IsValidRetentionMode(opts.retention_mode)) {
    return Error::New(StrCat("invalid retention mode: ", Quote(opts.retention_mode)));
  }
  // Whole seconds from now plus the period, as in PutBlob.
  std::string until =
      Time::FromUnixSeconds((Time::Now() + opts.retention_period).UnixSeconds()).Rfc3339Utc();
  std::string body = StrCat(R"(<Retention xmlns="http://s3.amazonaws.com/doc/2006-03-01/"><Mode>)",
                            opts.retention_mode, "</Mode><RetainUntilDate>", until,
                            "</RetainUntilDate></Retention>");
  Bytes bytes = Bytes::FromString(body);
  // The "retention" query with an empty value addresses the object's retention setting rather than
  // its contents.
  Call call{"PutObjectRetention",
            std::string(id),
            "PUT",
            options_.prefix + std::string(id),
            {{"retention", ""}},
            {},
            &bytes,
            nullptr};
  call.headers.emplace_back("Content-Type", "application/xml");
  call.headers.emplace_back("Content-MD5", Md5Base64(bytes.Chunks()));
  HttpResponse resp;
  Error err = Send(ctx, call, &resp);
  if (err.ok()) err = TranslateError("PutObjectRetention", id, resp);
  // Transport and status errors both get the same wrapper phrase.
  if (err.failed()) return err.Wrap("unable to extend retention period");
  return Error();
}

Error S3Storage::ListBlobs(const Context& ctx, std::string_view prefix,
                           const ListCallback& callback) {
  if (point_in_time_) return ListBlobsAt(ctx, prefix, callback);
  std::string token;
  const std::string full_prefix = options_.prefix + std::string(prefix);
  for (;;) {
    // The context is checked before each page, so a cancelled listing stops between pages.
    RETURN_IF_ERROR(ctx.Err());
    WriteBuffer page;
    Call call{"ListObjects", std::string(prefix), "GET", "", {}, {}, nullptr, &page};
    // With "/" as delimiter, keys holding a further "/" past the prefix are not returned as
    // entries.
    call.query = {{"list-type", "2"},
                  {"delimiter", "/"},
                  {"max-keys", std::to_string(list_page_size_)},
                  {"prefix", full_prefix}};
    if (!token.empty()) call.query.emplace_back("continuation-token", token);
    HttpResponse resp;
    RETURN_IF_ERROR(Send(ctx, call, &resp));
    Error err = TranslateError("ListObjects", prefix, resp);
    // Turns the 404 into a plain error naming the bucket, so callers never take it for a missing
    // blob.
    if (err.Is(kBlobNotFound)) {
      // A 404 on a listing can only mean the bucket is not there.
      return Error::New(StrCat("ListObjects ", Quote(prefix), ": bucket ",
                               Quote(options_.bucket_name), " not found"));
    }
    RETURN_IF_ERROR(err);
    std::string xml = page.ToString();
    if (!LooksLikeXml(xml) || xml.find("<ListBucketResult") == std::string::npos) {
      return Error::New(StrCat("ListObjects ", Quote(prefix),
                               ": unexpected answer (not a listing): ", Quote(Snippet(xml))));
    }
    // A page cut short can still hold whole entries: only a closed document
    // proves that none are missing.
    if (xml.find("</ListBucketResult>") == std::string::npos) {
      return Error::New(StrCat("ListObjects ", Quote(prefix), ": listing answer cut short after ",
                               xml.size(), " bytes"));
    }
    // Entries are checked one by one and handed to the callback in page order, so a bad entry
    // stops the listing after the entries before it.
    for (std::string_view entry : XmlElements(xml, "Contents")) {
      auto key = XmlText(entry, "Key");
      auto size = XmlText(entry, "Size");
      auto modified = XmlText(entry, "LastModified");
      if (!key || !size || !modified) {
        return Error::New(StrCat("ListObjects ", Quote(prefix),
                                 ": listing entry without Key, Size or LastModified"));
      }
      // Keys outside the store prefix are skipped, and so is the storage config object.
      if (!velmora::StartsWith(*key, options_.prefix)) continue;
      Metadata m;
      m.blob_id = key->substr(options_.prefix.size());
      if (m.blob_id == kStorageConfigName) continue;
      char* end = nullptr;
      m.length = std::strtoll(size->c_str(), &end, 10);
      // strtoll stops at the first non-digit, so "3x" leaves end on 'x' and is refused.
      if (size->empty() || *end != '\0') {
        return Error::New(StrCat("ListObjects ", Quote(prefix), ": bad Size ", Quote(*size)));
      }
      auto t = Time::ParseRfc3339(*modified);
      if (t.failed())
        return t.error().Wrap(StrCat("ListObjects ", Quote(prefix), ": bad LastModified"));
      m.timestamp = *t;
      // An error from the callback ends the listing and is returned as is.
      RETURN_IF_ERROR(callback(m));
    }
    // A missing IsTruncated counts as the last page.
    if (XmlText(xml, "IsTruncated").value_or("false") != "true") return Error();
    token = XmlText(xml, "NextContinuationToken").value_or("");
    if (token.empty()) {
      return Error::New(StrCat("ListObjects ", Quote(prefix),
                               ": truncated listing without a continuation token"));
    }
  }
}

Result<StoragePtr> New(const Context& ctx, Options options, bool, RetryOptions retry,
                       HttpOptions http) {
  // The read-only wrapper sits inside the retrying one, so writes are refused before any retry.
  ASSIGN_OR_RETURN(auto s, S3Storage::NewUnwrapped(ctx, std::move(options), std::move(http)));
  StoragePtr inner = s;
  if (s->IsReadOnly()) inner = std::make_shared<ReadOnlyStorage>(inner);
  return StoragePtr(std::make_shared<RetryingStorage>(std::move(inner), std::move(retry)));
}

void RegisterS3Backend() {
  BackendEntry e;
  e.type = std::string(kBackendType);
  e.default_config = [] { return Options().ToJson(); };
  // The config JSON is parsed into Options; New then runs with its default retry and HTTP options.
  e.create = [](const Context& ctx, std::string_view config, bool is_create) -> Result<StoragePtr> {
    ASSIGN_OR_RETURN(Options o, Options::FromJson(config));
    return New(ctx, std::move(o), is_create);
  };
  e.redact = [](std::string_view config) {
    auto o = Options::FromJson(config);
    // A config that does not parse redacts to "{}".
    return o.ok() ? o->ToJson(true) : std::string("{}");
  };
  RegisterBackend(std::move(e));
}

}  // namespace tavro::blob::s3
