/*
 * Turns blob identifiers into relative file paths under a sharded store root, and reads and writes
 * the shard settings as JSON. RelativePath first runs ValidateBlobID, then picks the shard list of
 * the first override whose prefix matches. It escapes the identifier with EscapeID, cuts directory
 * pieces off its front and checks the length of the remaining file name. UnescapeID reverses
 * EscapeID for names read back from disk, and ToJson and FromJson round-trip a ShardParameters
 * value.
 */
#include "tavro/blob/filesystem/sharding.h"

#include "common/json.h"
#include "common/strings.h"
#include "tavro/blob/errors.h"

namespace tavro::blob::filesystem {

using velmora::Error;
using velmora::Result;

Error ValidateBlobID(std::string_view id) {
  auto bad = [&](std::string_view why) {
    return Error::New(kInvalidBlobID,
                      velmora::StrCat("invalid blob identifier ", velmora::Quote(id), ": ", why));
  };
  // The empty check must come first because front() below is undefined on an empty view.
  if (id.empty()) return bad("empty");
  if (id.find('\0') != std::string_view::npos) return bad("contains NUL");
  if (id.find('\\') != std::string_view::npos) return bad("contains a backslash");
  if (id.front() == '/') return bad("absolute path");
  // Splits on '/' and checks every part, including an empty last part after a trailing slash;
  // empty parts such as the one in "a//b" pass. Example: "a/../b" yields the parts "a", "..", "b"
  // and fails on the second.
  size_t start = 0;
  while (start <= id.size()) {
    size_t end = id.find('/', start);
    if (end == std::string_view::npos) end = id.size();
    std::string_view part = id.substr(start, end - start);
    if (part == "." || part == "..") return bad("contains a \".\" or \"..\" part");
    // After the last part, end equals size, so start becomes size + 1 and the loop ends.
    start = end + 1;
  }
  return Error();
}

// "%" is escaped as well as "/", so every output decodes to exactly one identifier: "a/b%" becomes
// "a%2Fb%25".
std::string EscapeID(std::string_view id) {
  std::string out;
  out.reserve(id.size());
  for (char c : id) {
    if (c == '%') {
      out += "%25";
    } else if (c == '/') {
      out += "%2F";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

Result<std::string> UnescapeID(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (size_t i = 0; i < name.size(); ++i) {
    if (name[i] != '%') {
      out.push_back(name[i]);
      continue;
    }
    // substr clamps at the end, so a trailing "%" or "%2" yields a short code and fails; only the
    // uppercase "2F" is accepted.
    std::string_view code = name.substr(i + 1, 2);
    if (code == "25") {
      out.push_back('%');
    } else if (code == "2F") {
      out.push_back('/');
    } else {
      return Error::New(velmora::StrCat("bad escape in file name ", velmora::Quote(name)));
    }
    // Skips the two code characters; the loop's ++i then moves past them.
    i += 2;
  }
  return out;
}

Result<std::string> ShardParameters::RelativePath(std::string_view id) const {
  RETURN_IF_ERROR(ValidateBlobID(id));
  const std::vector<int>* shards = &default_shards;
  for (const auto& o : overrides) {
    if (velmora::StartsWith(id, o.prefix)) {
      shards = &o.shards;
      break;
    }
  }
  std::string rest = EscapeID(id);
  std::string path;
  // The threshold is tested against the unescaped length, while the pieces are cut from the
  // escaped string.
  if (static_cast<int64_t>(id.size()) > max_non_sharded_length) {
    for (int n : *shards) {
      // The first zero, negative or too-long entry ends sharding, and later entries are not tried.
      // Keeping n below rest.size() leaves at least one character for the file name. Example:
      // escaped "abcdef" with shards {2,2} gives "ab/cd/" and the file "ef.f".
      if (n <= 0 || static_cast<size_t>(n) >= rest.size()) break;
      std::string piece = rest.substr(0, static_cast<size_t>(n));
      // Escaping leaves dots alone, so a piece can still be "." or "..", e.g. for an id starting
      // ".." with a first shard of 2.
      if (piece == "." || piece == "..") {
        return Error::New(kInvalidBlobID,
                          velmora::StrCat("invalid blob identifier ", velmora::Quote(id),
                                          ": a directory part would be \"", piece, "\""));
      }
      // The only way a directory can have a blob file's name: refusing it
      // keeps the layout one-to-one without moving any other identifier.
      if (velmora::EndsWith(piece, kBlobSuffix)) {
        return Error::New(kInvalidBlobID,
                          velmora::StrCat("invalid blob identifier ", velmora::Quote(id),
                                          ": a directory part would be \"", piece,
                                          "\", the name of another blob's file"));
      }
      path += piece;
      path.push_back('/');
      rest.erase(0, static_cast<size_t>(n));
    }
  }
  // Counts the longest name a write creates, the temporary one, so rest may have at most 255 - 2 -
  // 21 = 232 characters.
  const size_t name_length = rest.size() + kBlobSuffix.size() + kTemporarySuffixLength;
  if (name_length > kMaxFileNameLength) {
    return Error::New(kBlobIDTooLong,
                      velmora::StrCat("its file name would have ", name_length,
                                      " characters with the temporary suffix, at most ",
                                      kMaxFileNameLength, " are possible"))
        .Wrap(kInvalidBlobID, velmora::StrCat("invalid blob identifier ", velmora::Quote(id)));
  }
  path += rest;
  path += kBlobSuffix;
  return path;
}

std::string ShardParameters::ToJson() const {
  velmora::Json j = velmora::Json::object();
  j["default"] = default_shards;
  j["maxNonShardedLength"] = max_non_sharded_length;
  // Omits the key when there are no overrides; FromJson treats a missing key as no overrides.
  if (!overrides.empty()) {
    velmora::Json list = velmora::Json::array();
    // Overrides are written in order, and FromJson keeps that order, since the first match wins.
    for (const auto& o : overrides) list.push_back({{"prefix", o.prefix}, {"shards", o.shards}});
    j["overrides"] = list;
  }
  return velmora::DumpJson(j);
}

namespace {
// A null value (key absent) returns true and leaves *out unchanged; otherwise each entry must be
// an integer from 0 to 1000. A zero is accepted here but stops sharding in RelativePath.
bool ReadShardList(const velmora::Json& j, std::vector<int>* out) {
  if (j.is_null()) return true;
  if (!j.is_array()) return false;
  out->clear();
  for (const auto& v : j) {
    if (!v.is_number_integer() || v.get<int64_t>() < 0 || v.get<int64_t>() > 1000) return false;
    out->push_back(v.get<int>());
  }
  return true;
}
}  // namespace

Result<ShardParameters> ShardParameters::FromJson(std::string_view text) {
  ASSIGN_OR_RETURN(velmora::Json j, velmora::ParseJson(text));
  if (!j.is_object()) return Error::New("not a JSON object");
  ShardParameters p;
  // A missing "default" leaves default_shards empty, so no identifier is sharded unless an
  // override matches.
  if (!ReadShardList(j.value("default", velmora::Json()), &p.default_shards))
    return Error::New("bad \"default\"");
  if (j.contains("maxNonShardedLength")) {
    if (!j["maxNonShardedLength"].is_number_integer())
      return Error::New("bad \"maxNonShardedLength\"");
    p.max_non_sharded_length = j["maxNonShardedLength"].get<int>();
  }
  // A null "overrides" is treated like an absent one.
  if (j.contains("overrides") && !j["overrides"].is_null()) {
    if (!j["overrides"].is_array()) return Error::New("bad \"overrides\"");
    for (const auto& o : j["overrides"]) {
      ShardOverride so;
      so.prefix = velmora::JsonString(o, "prefix");
      if (!o.is_object() || !ReadShardList(o.value("shards", velmora::Json()), &so.shards)) {
        return Error::New("bad \"overrides\" entry");
      }
      p.overrides.push_back(std::move(so));
    }
  }
  return p;
}

}  // namespace tavro::blob::filesystem
