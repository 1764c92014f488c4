/*
 * Converts the settings records to and from JSON. The ToJson overloads build each record's object
 * field by field and nest them, and EncodeConfig prints the result of the Config overload with
 * two-space indent and a final newline. DecodeConfig parses the text and reads it over an existing
 * Config through a JsonFields reader. When the reader has recorded a failure, Corrupt turns it
 * into one Turkish sentence at the end. Times are written with Rfc3339Local and read back with
 * ParseRfc3339.
 */
#include "store/config_json.h"

#include <charconv>

#include "common/json_fields.h"
#include "common/strings.h"

namespace velmora::store {

Json ToJson(const Schedule& s) {
  return Json{{"mode", s.mode}, {"hour", s.hour}, {"minute", s.minute}, {"weekday", s.weekday}};
}

Json ToJson(const FolderResult& r) {
  Json j;
  j["path"] = r.path;
  // "id" and "error" are written only when non-empty; ReadResult reads them with Read like the
  // other fields.
  if (!r.id.empty()) j["id"] = r.id;
  j["files"] = r.files;
  j["bytes"] = r.bytes;
  j["errors"] = r.errors;
  j["unchanged"] = r.unchanged;
  if (!r.error.empty()) j["error"] = r.error;
  return j;
}

Json ToJson(const std::vector<FolderResult>& results) {
  Json a = Json::array();
  for (const auto& r : results) a.push_back(ToJson(r));
  return a;
}

Json ToJson(const Update& u) {
  return Json{{"version", u.version}, {"notes", u.notes}, {"url", u.url},
              {"sha256", u.sha256},   {"size", u.size},   {"sig", u.sig}};
}

Json ToJson(const Service& s) {
  Json j;
  j["id"] = s.id;
  j["name"] = s.name;
  j["size"] = s.size;
  j["endpoint"] = s.endpoint;
  j["region"] = s.region;
  j["bucket"] = s.bucket;
  j["prefix"] = s.prefix;
  j["accessKey"] = s.access_key;
  j["host"] = s.host;
  j["user"] = s.user;
  j["ready"] = s.ready;
  j["since"] = s.since;
  j["managed"] = s.managed;
  j["folders"] = s.folders;
  j["schedule"] = ToJson(s.schedule);
  j["realtime"] = s.realtime;
  j["lastRun"] = s.last_run.Rfc3339Local();
  j["lastStatus"] = s.last_status;
  j["lastError"] = s.last_error;
  j["lastResults"] = ToJson(s.last_results);
  j["lastAttempt"] = s.last_attempt.Rfc3339Local();
  j["lastRealtime"] = s.last_realtime.Rfc3339Local();
  return j;
}

Json ToJson(const Config& c) {
  Json j;
  j["panelUrl"] = c.panel_url;
  j["deviceId"] = c.device_id;
  j["deviceName"] = c.device_name;
  j["userName"] = c.user_name;
  j["userEmail"] = c.user_email;
  j["revoked"] = c.revoked;
  Json services = Json::object();
  // Keys become decimal text, e.g. id 42 becomes "42", because JSON object keys are strings;
  // DecodeConfig parses them back with from_chars.
  for (const auto& [id, s] : c.services) services[std::to_string(id)] = ToJson(s);
  j["services"] = std::move(services);
  j["autostart"] = c.autostart;
  // Written only when set; decoding a file without "latest" leaves the pointer in the target
  // Config as it was.
  if (c.latest) j["latest"] = ToJson(*c.latest);
  j["ver"] = c.ver;
  j["pauseOnBattery"] = c.pause_on_battery;
  j["pauseOnMetered"] = c.pause_on_metered;
  j["uploadLimitMbps"] = c.upload_limit_mbps;
  j["lang"] = c.lang;
  return j;
}

std::string EncodeConfig(const Config& c) { return DumpJson(ToJson(c), 2) + "\n"; }

namespace {

// Turkish words handed to WordFor to name the wanted JSON type in error sentences.
constexpr JsonTypeWords kTypeWords = {"metin", "true/false", "tam sayı", "sayı", "nesne", "liste"};

// The reader's failure as the settings file's own sentence.
Error Corrupt(const JsonFieldError& e) {
  std::string want = WordFor(e.want, kTypeWords);
  // A range failure names the bounds instead of the type, and an invalid value uses the reader's
  // own word, such as "zaman" from ReadTime.
  if (e.problem == JsonFieldError::Problem::kOutOfRange) {
    want = StrCat(e.min, " ile ", e.max, " arasında bir tam sayı");
  } else if (e.problem == JsonFieldError::Problem::kInvalid) {
    want = e.what;
  }
  return Error::New(StrCat("\"", e.path, "\" alanı ", want, " olmalı"));
}

// Times are RFC 3339 texts; anything else is refused as "zaman".
void ReadTime(JsonFields& r, const char* key, velmora::Time& out) {
  // Does nothing once the reader has failed or its value is not an object; an absent or null key
  // leaves `out` unchanged.
  if (!r.ok() || !r.value().is_object()) return;
  auto it = r.value().find(key);
  if (it == r.value().end() || it->is_null()) return;
  // Invalid records the failure on the reader, so Corrupt later says the field must be a time.
  if (!it->is_string()) return r.Invalid(key, "zaman");
  auto t = velmora::Time::ParseRfc3339(it->get<std::string>());
  if (t.failed()) return r.Invalid(key, "zaman");
  out = *t;
}

void ReadSchedule(JsonFields& r, Schedule& s) {
  r.Read("mode", s.mode);
  r.Read("hour", s.hour);
  r.Read("minute", s.minute);
  r.Read("weekday", s.weekday);
}

void ReadResult(JsonFields& r, FolderResult& out) {
  r.Read("path", out.path);
  r.Read("id", out.id);
  r.Read("files", out.files);
  r.Read("bytes", out.bytes);
  r.Read("errors", out.errors);
  r.Read("unchanged", out.unchanged);
  r.Read("error", out.error);
}

void ReadService(JsonFields& r, Service& s) {
  r.Read("id", s.id);
  r.Read("name", s.name);
  r.Read("size", s.size);
  r.Read("endpoint", s.endpoint);
  r.Read("region", s.region);
  r.Read("bucket", s.bucket);
  r.Read("prefix", s.prefix);
  r.Read("accessKey", s.access_key);
  r.Read("host", s.host);
  r.Read("user", s.user);
  r.Read("ready", s.ready);
  r.Read("since", s.since);
  r.Read("managed", s.managed);
  r.Read("folders", s.folders);
  // Read over the existing schedule, so a schedule key missing from the file keeps its old value.
  if (auto schedule = r.Object("schedule")) ReadSchedule(*schedule, s.schedule);
  r.Read("realtime", s.realtime);
  ReadTime(r, "lastRun", s.last_run);
  r.Read("lastStatus", s.last_status);
  r.Read("lastError", s.last_error);
  // Unlike other fields, a present list replaces the old one whole: each item is decoded into a
  // fresh FolderResult with default fields, and the loop stops at the reader's first failure.
  if (const Json* results = r.Array("lastResults")) {
    s.last_results.clear();
    for (size_t i = 0; i < results->size() && r.ok(); ++i) {
      FolderResult fr;
      if (auto item = r.Item("lastResults", *results, i)) ReadResult(*item, fr);
      s.last_results.push_back(std::move(fr));
    }
  }
  ReadTime(r, "lastAttempt", s.last_attempt);
  ReadTime(r, "lastRealtime", s.last_realtime);
}

}  // namespace

Error DecodeConfig(std::string_view text, Config& c) {
  ASSIGN_OR_RETURN(Json j, ParseJson(text));
  if (!j.is_object()) return Error::New("ayarlar bir JSON nesnesi değil");
  JsonFields r(j);
  r.Read("panelUrl", c.panel_url);
  r.Read("deviceId", c.device_id);
  r.Read("deviceName", c.device_name);
  r.Read("userName", c.user_name);
  r.Read("userEmail", c.user_email);
  r.Read("revoked", c.revoked);
  if (auto services = r.Object("services")) {
    for (const auto& [key, value] : services->value().items()) {
      if (!r.ok()) break;
      int64_t id = 0;
      // The whole key must be a number: "7x" stops from_chars at 'x', so `end` falls short and
      // decoding ends with this message rather than through Corrupt.
      auto [end, ec] = std::from_chars(key.data(), key.data() + key.size(), id);
      if (ec != std::errc() || end != key.data() + key.size()) {
        return Error::New("\"services\" anahtarı sayı olmalı: " + key);
      }
      // A fresh Service, so a service in the file replaces its entry wholesale, while services
      // only in `c` stay.
      Service s;
      if (auto service = services->Object(key)) ReadService(*service, s);
      c.services[id] = std::move(s);
    }
  }
  r.Read("autostart", c.autostart);
  if (auto latest = r.Object("latest")) {
    Update u;
    latest->Read("version", u.version);
    latest->Read("notes", u.notes);
    latest->Read("url", u.url);
    latest->Read("sha256", u.sha256);
    latest->Read("size", u.size);
    latest->Read("sig", u.sig);
    // A new shared object; copies that hold the previous Update keep it.
    c.latest = std::make_shared<const Update>(std::move(u));
  }
  r.Read("ver", c.ver);
  r.Read("pauseOnBattery", c.pause_on_battery);
  r.Read("pauseOnMetered", c.pause_on_metered);
  r.Read("uploadLimitMbps", c.upload_limit_mbps);
  r.Read("lang", c.lang);
  // Returns the reader's first recorded failure, reworded; fields read before it stay updated in
  // `c`.
  return r.error() ? Corrupt(*r.error()) : Error();
}

}  // namespace velmora::store
