/*
 * Turns session descriptions into JSON and back, seals them into marker blobs with the index-blob
 * encryption, and lists the markers in storage. ParseSession is shared by SessionFromJson and
 * ListActiveSessions, so both give the same reasons, and ReadTime and Describe feed it. Writing a
 * marker is one sealed put whose blob name comes from EncryptBlob. Listing first collects every
 * name under the marker prefix, then reads, decrypts and parses each one, keeping for each session
 * the marker with the latest checkpoint time.
 */
#include "tavro/content/pack/session.h"

#include <optional>

#include "common/json.h"
#include "common/json_fields.h"
#include "common/strings.h"
#include "tavro/blob/errors.h"
#include "tavro/content/indexblob/crypto.h"
#include "tavro/content/pack/errors.h"
#include "tavro/content/pack/ids.h"

namespace tavro::content::pack {

namespace {

using velmora::Json;
using velmora::JsonFields;
using velmora::gather::Bytes;
using velmora::gather::WriteBuffer;

// Reads an optional RFC 3339 time field into `out`.
void ReadTime(JsonFields& r, std::string_view key, Time* out) {
  // When the field is absent or empty, or an earlier field already failed, `*out` keeps its prior
  // value, so a default SessionInfo stays at the zero time.
  std::string text;
  r.Read(key, text);
  if (!r.ok() || text.empty()) return;
  auto t = Time::ParseRfc3339(text);
  // A time that is present but does not parse records an invalid-field error on `r`, which
  // ParseSession then turns into its reason.
  if (t.failed()) {
    r.Invalid(key, "an RFC 3339 time");
    return;
  }
  *out = *t;
}

std::string Describe(const velmora::JsonFieldError& e) {
  using Problem = velmora::JsonFieldError::Problem;
  // Turns the field error kept by JsonFields into reason text; any problem other than missing or
  // invalid is reported as a wrong type, as for {"id":5}.
  switch (e.problem) {
    case Problem::kMissing:
      return "missing field " + e.path;
    case Problem::kInvalid:
      return velmora::StrCat("field ", e.path, " is not ", e.what, ": ", e.found);
    default:
      return velmora::StrCat("field ", e.path, " has the wrong type: ", e.found);
  }
}

// The session in `json`, or why there is none.
std::optional<SessionInfo> ParseSession(std::string_view json, std::string* why) {
  // The parser's own message becomes the reason for text that is not JSON at all, such as an empty
  // string.
  auto parsed = velmora::ParseJson(json);
  if (parsed.failed()) {
    *why = parsed.error().text();
    return std::nullopt;
  }
  // Arrays, strings and numbers are valid JSON but cannot hold the fields, so they are refused
  // before any field is read.
  if (!parsed->is_object()) {
    *why = "not a JSON object";
    return std::nullopt;
  }
  SessionInfo info;
  JsonFields r(*parsed);
  // All fields are read on one JsonFields, and ReadTime returns early once `r` has failed; a
  // single check after all the reads turns r's error into the reason.
  r.Read("id", info.id);
  ReadTime(r, "startTime", &info.start_time);
  ReadTime(r, "checkpointTime", &info.checkpoint_time);
  r.Read("username", info.user_name);
  r.Read("hostname", info.host_name);
  if (!r.ok()) {
    *why = Describe(*r.error());
    return std::nullopt;
  }
  return info;
}

}  // namespace

// Writes every field, zero times included, in a fixed key order; the exact text matters because
// WriteSessionMarker's blob name is a digest of it.
std::string SessionToJson(const SessionInfo& info) {
  Json j = Json::object();
  j["id"] = info.id;
  j["startTime"] = info.start_time.Rfc3339Utc();
  j["checkpointTime"] = info.checkpoint_time.Rfc3339Utc();
  j["username"] = info.user_name;
  j["hostname"] = info.host_name;
  return velmora::DumpJson(j);
}

// Wraps ParseSession's reason as kInvalidSession, while ListActiveSessions builds its own message
// that names the session.
Result<SessionInfo> SessionFromJson(std::string_view json) {
  std::string why;
  std::optional<SessionInfo> info = ParseSession(json, &why);
  if (!info) return Error::New(kInvalidSession, "error parsing session: " + why);
  return *std::move(info);
}

Result<std::string> WriteSessionMarker(const Context& ctx, blob::Storage& storage,
                                       const transforms::Transforms& transforms,
                                       const SessionInfo& info) {
  // EncryptBlob names the sealed blob from the marker prefix, the plaintext and info.id, so
  // rewriting a marker with a new checkpoint time makes a new blob instead of replacing the old
  // one.
  auto sealed = indexblob::EncryptBlob(transforms, Bytes::FromString(SessionToJson(info)),
                                       kSessionMarkerPrefix, info.id);
  if (sealed.failed()) return sealed.error().Wrap("unable to write session marker");
  // Only the name returned by sealing is stored, and a put failure names that blob in its message.
  RETURN_IF_ERROR_WRAP(storage.PutBlob(ctx, sealed->blob_id, Bytes::FromView(sealed->data), {}),
                       "unable to write session marker " + sealed->blob_id);
  return std::move(sealed->blob_id);
}

Result<std::map<std::string, SessionInfo>> ListActiveSessions(
    const Context& ctx, blob::Storage& storage, const transforms::Transforms& transforms) {
  // Names are gathered first and read afterwards, so no read happens inside the listing callback;
  // returning an empty Error keeps the listing going.
  std::vector<std::string> ids;
  RETURN_IF_ERROR_WRAP(storage.ListBlobs(ctx, kSessionMarkerPrefix,
                                         [&](const blob::Metadata& m) {
                                           ids.push_back(m.blob_id);
                                           return Error();
                                         }),
                       "unable to list session blobs");
  std::map<std::string, SessionInfo> sessions;
  WriteBuffer data;
  for (const std::string& id : ids) {
    // The map key comes from the blob name, not from the id field inside the JSON, and the two are
    // never compared.
    const std::string session(SessionOfBlob(id));
    // A name under the prefix that SessionOfBlob cannot split into a session, such as "sgarbage",
    // fails the whole listing.
    if (session.empty()) return Error::New(kInvalidSessionBlob, "found invalid session blob " + id);
    // One buffer is reused for every marker, so it is reset before each read.
    data.Reset();
    Error err = storage.GetBlob(ctx, id, 0, -1, &data);
    // A marker deleted since the listing belongs to a session that committed.
    if (err.Is(blob::kBlobNotFound)) continue;
    if (err.failed()) return err.Wrap("error loading session: " + session);
    // DecryptBlob is given the blob name, which must match the name used at sealing; a marker's
    // bytes stored under another name fail to decrypt.
    auto plaintext = indexblob::DecryptBlob(transforms, data.ToString(), id);
    if (plaintext.failed()) return plaintext.error().Wrap("error decrypting session: " + session);
    std::string why;
    std::optional<SessionInfo> info = ParseSession(*plaintext, &why);
    if (!info) {
      return Error::New(kInvalidSession, "error parsing session: " + session + ": " + why);
    }
    // try_emplace keeps the first marker seen for a session, and a later one replaces it only with
    // a strictly newer checkpoint, so listing order does not matter; on equal times the
    // earlier-listed marker stays.
    auto [it, added] = sessions.try_emplace(session, *info);
    if (!added && info->checkpoint_time > it->second.checkpoint_time) it->second = *info;
  }
  return sessions;
}

}  // namespace tavro::content::pack
