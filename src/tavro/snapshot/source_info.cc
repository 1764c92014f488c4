/*
 * Converts a SourceInfo to and from its text form and a JSON object with keys host, userName and
 * path, and ParseSourceInfo reads back what String writes.
 */
#include "tavro/snapshot/source_info.h"

#include "common/json.h"
#include "common/strings.h"

namespace tavro::snapshot {

using velmora::Json;
using velmora::StrCat;

std::string SourceInfo::String() const {
  if (host.empty() && user_name.empty() && path.empty()) return "(global)";
  if (!path.empty()) return StrCat(user_name, "@", host, ":", path);
  return StrCat(user_name, "@", host);
}

Result<SourceInfo> ParseSourceInfo(std::string_view text, std::string_view default_host,
                                   std::string_view default_user) {
  auto invalid = [&] { return Error::New(StrCat("invalid source: ", velmora::Quote(text))); };
  if (text == "(global)") return SourceInfo{};
  if (text.empty()) return invalid();
  SourceInfo s;
  const size_t at = text.find('@');
  if (at == std::string_view::npos) {
    s.host = default_host;
    s.user_name = default_user;
    s.path = text;
    return s;
  }
  s.user_name = text.substr(0, at);
  std::string_view rest = text.substr(at + 1);
  const size_t colon = rest.find(':');
  // With no colon, substr(0, npos) takes all of rest as the host and leaves the path empty;
  // "bob@srv:/a:b" gives host "srv" and path "/a:b", since only the first colon splits.
  s.host = rest.substr(0, colon);
  if (colon != std::string_view::npos) {
    s.path = rest.substr(colon + 1);
    if (s.path.empty()) return invalid();
  }
  if (s.host.empty()) return invalid();
  return s;
}

Json ToJson(const SourceInfo& s) {
  Json j = Json::object();
  j["host"] = s.host;
  j["userName"] = s.user_name;
  j["path"] = s.path;
  return j;
}

Result<SourceInfo> SourceInfoFromJson(const Json& j) {
  // Only a non-object fails; the fields are not checked, so an object of three empty strings reads
  // back as the "(global)" source.
  if (!j.is_object()) return Error::New("source is not an object");
  SourceInfo s;
  s.host = velmora::JsonString(j, "host");
  s.user_name = velmora::JsonString(j, "userName");
  s.path = velmora::JsonString(j, "path");
  return s;
}

}  // namespace tavro::snapshot
