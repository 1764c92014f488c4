/*
 * Turns parsed panel replies into records. Each decoder wraps the document in a JsonFields reader,
 * reads the named members into a default-built record, and ends with Done, which swaps the record
 * for a kBadReply error when the reader recorded a failure. Nested objects are read through the
 * readers that Object and Item return, and ReadService is shared by the service list and the
 * attachment. Single reads are not checked one by one; the reader's state at Done decides.
 */
#include "panel/decode.h"

#include <cstdint>

#include "common/json_fields.h"
#include "common/strings.h"
#include "panel/errors.h"

namespace velmora::panel {

namespace {

// The words WordFor picks from to name the wanted JSON type in a kBadReply message.
constexpr JsonTypeWords kTypeWords = {"metin", "doğru/yanlış değeri", "tamsayı", "tamsayı", "nesne",
                                      "liste"};

// The reader's failure as the unexpected-reply error naming the field.
Error BadReply(const JsonFieldError& e) {
  // The message is kBadReply's text, the quoted field path and the wanted type's word, so the user
  // sees which field broke.
  return Error::New(kBadReply, StrCat(kBadReply.text, ": ", Quote(e.path), " alanı ",
                                      WordFor(e.want, kTypeWords), " olmalı"));
}

template <typename T>
Result<T> Done(const JsonFields& r, T value) {
  // Any recorded failure discards the partly filled value.
  if (r.error()) return BadReply(*r.error());
  return value;
}

void ReadService(JsonFields& r, Service& s) {
  r.Read("id", s.id);
  r.Read("since", s.since);
  r.Read("key_mode", s.key_mode);
  r.Read("name", s.name);
  r.Read("size", s.size);
  r.Read("status", s.status);
  r.Read("used", s.used);
  r.Read("quota", s.quota);
  r.Read("attached", s.attached);
  r.Read("endpoint", s.endpoint);
  r.Read("region", s.region);
  r.Read("bucket", s.bucket);
  r.Read("prefix", s.prefix);
}

}  // namespace

Result<Envelope> DecodeEnvelope(const Json& doc) {
  // Checked here so that a non-object body fails with a plain error, which the caller maps to the
  // unexpected-reply error rather than kBadReply.
  if (!doc.is_object()) return Error::New("yanıt bir JSON nesnesi değil");
  JsonFields r(doc);
  Envelope env;
  r.Read("ok", env.ok);
  r.Read("error", env.error);
  r.Read("code", env.code);
  return Done(r, std::move(env));
}

Result<LoginResult> DecodeLoginResult(const Json& doc) {
  JsonFields r(doc);
  LoginResult out;
  if (auto user = r.Object("user")) {
    user->Read("name", out.user.name);
    user->Read("email", out.user.email);
  }
  if (auto device = r.Object("device")) {
    device->Read("id", out.device.id);
    device->Read("name", out.device.name);
  }
  r.Read("token", out.token);
  r.Read("need_2fa", out.need_2fa);
  r.Read("challenge", out.challenge);
  return Done(r, std::move(out));
}

Result<std::vector<Service>> DecodeServices(const Json& doc) {
  JsonFields r(doc);
  std::vector<Service> out;
  if (const Json* list = r.Array("services")) {
    out.reserve(list->size());
    // The loop stops at the first failure, so items after a bad one are not read.
    for (size_t i = 0; i < list->size() && r.ok(); ++i) {
      Service s;
      if (auto item = r.Item("services", *list, i)) ReadService(*item, s);
      out.push_back(std::move(s));
    }
  }
  return Done(r, std::move(out));
}

Result<Attachment> DecodeAttachment(const Json& doc) {
  JsonFields r(doc);
  Attachment out;
  if (auto service = r.Object("service")) ReadService(*service, out.service);
  r.Read("access_key", out.access_key);
  r.Read("secret_key", out.secret_key);
  return Done(r, std::move(out));
}

Result<EscrowedKey> DecodeEscrowedKey(const Json& doc) {
  JsonFields r(doc);
  EscrowedKey out;
  r.Read("mode", out.mode);
  r.Read("password", out.password);
  return Done(r, std::move(out));
}

Result<std::optional<Latest>> DecodeLatest(const Json& doc) {
  JsonFields r(doc);
  auto latest = r.Object("latest");
  // An absent or null "latest" gives an empty optional, but Done still runs so a wrong-typed
  // member is reported.
  if (!latest) return Done(r, std::optional<Latest>());
  Latest out;
  latest->Read("version", out.version);
  latest->Read("notes", out.notes);
  latest->Read("url", out.url);
  latest->Read("sha256", out.sha256);
  latest->Read("size", out.size);
  latest->Read("sig", out.sig);
  return Done(r, std::optional<Latest>(std::move(out)));
}

}  // namespace velmora::panel
