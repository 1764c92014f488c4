#include "panel/decode.h"

#include <cstdint>
#include <limits>

#include "common/strings.h"
#include "panel/errors.h"

namespace velmora::panel {

namespace {

// Walks one JSON object, remembering where it sits for error texts.
class ObjectReader {
 public:
  ObjectReader(const Json& obj, std::string path) : obj_(obj), path_(std::move(path)) {}

  Error String(std::string_view key, std::string& out) const {
    const Json* v = Member(key);
    if (!v) return Error();
    if (!v->is_string()) return TypeError(key, "metin");
    out = v->get<std::string>();
    return Error();
  }

  Error Int(std::string_view key, int64_t& out) const {
    const Json* v = Member(key);
    if (!v) return Error();
    if (v->is_number_integer() && !v->is_number_unsigned()) {
      out = v->get<int64_t>();
      return Error();
    }
    if (v->is_number_unsigned() &&
        v->get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      out = static_cast<int64_t>(v->get<uint64_t>());
      return Error();
    }
    return TypeError(key, "tamsayı");
  }

  Error OptionalInt(std::string_view key, std::optional<int64_t>& out) const {
    if (!Member(key)) return Error();
    int64_t value = 0;
    RETURN_IF_ERROR(Int(key, value));
    out = value;
    return Error();
  }

  Error Bool(std::string_view key, bool& out) const {
    const Json* v = Member(key);
    if (!v) return Error();
    if (!v->is_boolean()) return TypeError(key, "doğru/yanlış değeri");
    out = v->get<bool>();
    return Error();
  }

  // The member as an object reader; none when absent or null.
  Result<std::optional<ObjectReader>> Object(std::string_view key) const {
    const Json* v = Member(key);
    if (!v) return std::optional<ObjectReader>();
    if (!v->is_object()) return TypeError(key, "nesne");
    return std::optional<ObjectReader>(ObjectReader(*v, Child(key)));
  }

  // The member as an array; null when absent or null.
  Result<const Json*> Array(std::string_view key) const {
    const Json* v = Member(key);
    if (!v) return static_cast<const Json*>(nullptr);
    if (!v->is_array()) return TypeError(key, "liste");
    return v;
  }

  std::string Child(std::string_view key) const {
    return path_.empty() ? std::string(key) : StrCat(path_, ".", key);
  }

 private:
  const Json* Member(std::string_view key) const {
    auto it = obj_.find(key);
    if (it == obj_.end() || it->is_null()) return nullptr;
    return &*it;
  }

  Error TypeError(std::string_view key, std::string_view expected) const {
    return Error::New(
        kBadReply, StrCat(kBadReply.text, ": ", Quote(Child(key)), " alanı ", expected, " olmalı"));
  }

  const Json& obj_;
  std::string path_;
};

Error ReadUser(const ObjectReader& r, User& out) {
  RETURN_IF_ERROR(r.String("name", out.name));
  return r.String("email", out.email);
}

Error ReadDevice(const ObjectReader& r, Device& out) {
  RETURN_IF_ERROR(r.Int("id", out.id));
  return r.String("name", out.name);
}

Error ReadService(const ObjectReader& r, Service& s) {
  RETURN_IF_ERROR(r.Int("id", s.id));
  RETURN_IF_ERROR(r.String("since", s.since));
  RETURN_IF_ERROR(r.String("key_mode", s.key_mode));
  RETURN_IF_ERROR(r.String("name", s.name));
  RETURN_IF_ERROR(r.String("size", s.size));
  RETURN_IF_ERROR(r.String("status", s.status));
  RETURN_IF_ERROR(r.OptionalInt("used", s.used));
  RETURN_IF_ERROR(r.Int("quota", s.quota));
  RETURN_IF_ERROR(r.Bool("attached", s.attached));
  RETURN_IF_ERROR(r.String("endpoint", s.endpoint));
  RETURN_IF_ERROR(r.String("region", s.region));
  RETURN_IF_ERROR(r.String("bucket", s.bucket));
  return r.String("prefix", s.prefix);
}

}  // namespace

Result<Envelope> DecodeEnvelope(const Json& doc) {
  if (!doc.is_object()) return Error::New("yanıt bir JSON nesnesi değil");
  ObjectReader r(doc, "");
  Envelope env;
  RETURN_IF_ERROR(r.Bool("ok", env.ok));
  RETURN_IF_ERROR(r.String("error", env.error));
  RETURN_IF_ERROR(r.String("code", env.code));
  return env;
}

Result<LoginResult> DecodeLoginResult(const Json& doc) {
  ObjectReader r(doc, "");
  LoginResult out;
  ASSIGN_OR_RETURN(auto user, r.Object("user"));
  if (user) RETURN_IF_ERROR(ReadUser(*user, out.user));
  ASSIGN_OR_RETURN(auto device, r.Object("device"));
  if (device) RETURN_IF_ERROR(ReadDevice(*device, out.device));
  RETURN_IF_ERROR(r.String("token", out.token));
  RETURN_IF_ERROR(r.Bool("need_2fa", out.need_2fa));
  RETURN_IF_ERROR(r.String("challenge", out.challenge));
  return out;
}

Result<std::vector<Service>> DecodeServices(const Json& doc) {
  ObjectReader r(doc, "");
  ASSIGN_OR_RETURN(const Json* list, r.Array("services"));
  std::vector<Service> out;
  if (!list) return out;
  out.reserve(list->size());
  for (size_t i = 0; i < list->size(); ++i) {
    const Json& item = (*list)[i];
    std::string where = StrCat("services[", i, "]");
    Service s;
    if (!item.is_null()) {
      if (!item.is_object()) {
        return Error::New(kBadReply, StrCat(kBadReply.text, ": ", Quote(where), " nesne olmalı"));
      }
      RETURN_IF_ERROR(ReadService(ObjectReader(item, where), s));
    }
    out.push_back(std::move(s));
  }
  return out;
}

Result<Attachment> DecodeAttachment(const Json& doc) {
  ObjectReader r(doc, "");
  Attachment out;
  ASSIGN_OR_RETURN(auto service, r.Object("service"));
  if (service) RETURN_IF_ERROR(ReadService(*service, out.service));
  RETURN_IF_ERROR(r.String("access_key", out.access_key));
  RETURN_IF_ERROR(r.String("secret_key", out.secret_key));
  return out;
}

Result<EscrowedKey> DecodeEscrowedKey(const Json& doc) {
  ObjectReader r(doc, "");
  EscrowedKey out;
  RETURN_IF_ERROR(r.String("mode", out.mode));
  RETURN_IF_ERROR(r.String("password", out.password));
  return out;
}

Result<std::optional<Latest>> DecodeLatest(const Json& doc) {
  ObjectReader r(doc, "");
  ASSIGN_OR_RETURN(auto latest, r.Object("latest"));
  if (!latest) return std::optional<Latest>();
  Latest out;
  RETURN_IF_ERROR(latest->String("version", out.version));
  RETURN_IF_ERROR(latest->String("notes", out.notes));
  RETURN_IF_ERROR(latest->String("url", out.url));
  RETURN_IF_ERROR(latest->String("sha256", out.sha256));
  RETURN_IF_ERROR(latest->Int("size", out.size));
  RETURN_IF_ERROR(latest->String("sig", out.sig));
  return std::optional<Latest>(std::move(out));
}

}  // namespace velmora::panel
