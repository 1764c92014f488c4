#include "store/config_json.h"

#include <charconv>
#include <limits>

#include "common/strings.h"

namespace velmora::store {

Json ToJson(const Schedule& s) {
  return Json{{"mode", s.mode}, {"hour", s.hour}, {"minute", s.minute}, {"weekday", s.weekday}};
}

Json ToJson(const FolderResult& r) {
  Json j;
  j["path"] = r.path;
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
  for (const auto& [id, s] : c.services) services[std::to_string(id)] = ToJson(s);
  j["services"] = std::move(services);
  j["autostart"] = c.autostart;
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

// Reads fields over existing values; the first type mismatch is kept and
// every later read is skipped, so one error names the first bad field.
class Reader {
 public:
  explicit Reader(const Json& obj, std::string where = "") : obj_(obj), where_(std::move(where)) {}

  bool ok() const { return err_.ok(); }
  Error err() const { return err_; }

  void Str(const char* key, std::string& out) { Read(key, out, &Json::is_string, "metin"); }
  void Bool(const char* key, bool& out) { Read(key, out, &Json::is_boolean, "true/false"); }
  // Only whole numbers that fit `T`: a larger one would be cut to another
  // value without a word.
  template <typename T>
  void Int(const char* key, T& out) {
    const Json* v = Find(key);
    if (!v) return;
    if (!v->is_number_integer()) return Fail(key, "tam sayı");
    using Limits = std::numeric_limits<T>;
    bool fits = v->is_number_unsigned()
                    ? v->get<uint64_t>() <= static_cast<uint64_t>(Limits::max())
                    : v->get<int64_t>() >= Limits::min() && v->get<int64_t>() <= Limits::max();
    if (!fits) {
      return Fail(key, StrCat(Limits::min(), " ile ", Limits::max(), " arasında bir tam sayı"));
    }
    out = v->is_number_unsigned() ? static_cast<T>(v->get<uint64_t>())
                                  : static_cast<T>(v->get<int64_t>());
  }
  void Time(const char* key, velmora::Time& out) {
    std::string text;
    const Json* v = Find(key);
    if (!v) return;
    if (!v->is_string()) return Fail(key, "zaman");
    auto t = velmora::Time::ParseRfc3339(v->get<std::string>());
    if (t.failed()) return Fail(key, "zaman");
    out = *t;
  }
  void StrList(const char* key, std::vector<std::string>& out) {
    const Json* v = Find(key);
    if (!v) return;
    if (v->is_null()) return out.clear();
    if (!v->is_array()) return Fail(key, "liste");
    std::vector<std::string> list;
    for (const auto& e : *v) {
      if (!e.is_string()) return Fail(key, "metin listesi");
      list.push_back(e.get<std::string>());
    }
    out = std::move(list);
  }
  // The value under `key` when it is an object; null when absent or null;
  // a type error otherwise.
  const Json* Object(const char* key) {
    const Json* v = Find(key);
    if (!v || v->is_null()) return nullptr;
    if (!v->is_object()) {
      Fail(key, "nesne");
      return nullptr;
    }
    return v;
  }
  const Json* Array(const char* key) {
    const Json* v = Find(key);
    if (!v || v->is_null()) return nullptr;
    if (!v->is_array()) {
      Fail(key, "liste");
      return nullptr;
    }
    return v;
  }
  void Adopt(const Error& e) {
    if (err_.ok()) err_ = e;
  }
  std::string Path(const std::string& key) const {
    return where_.empty() ? key : where_ + "." + key;
  }

 private:
  const Json* Find(const char* key) {
    if (!ok()) return nullptr;
    auto it = obj_.find(key);
    if (it == obj_.end()) return nullptr;
    return &*it;
  }
  template <typename T>
  void Read(const char* key, T& out, bool (Json::*is)() const noexcept, const char* want) {
    const Json* v = Find(key);
    if (!v) return;
    if (v->is_null()) return;  // null leaves the default, as absent keys do
    if (!((*v).*is)()) return Fail(key, want);
    out = v->get<T>();
  }
  void Fail(const char* key, std::string_view want) {
    err_ = Error::New(StrCat("\"", Path(key), "\" alanı ", want, " olmalı"));
  }

  const Json& obj_;
  std::string where_;
  Error err_;
};

Error DecodeSchedule(const Json& j, const std::string& where, Schedule& s) {
  Reader r(j, where);
  r.Str("mode", s.mode);
  r.Int("hour", s.hour);
  r.Int("minute", s.minute);
  r.Int("weekday", s.weekday);
  return r.err();
}

Error DecodeResult(const Json& j, const std::string& where, FolderResult& out) {
  if (!j.is_object()) return Error::New("\"" + where + "\" nesne olmalı");
  Reader r(j, where);
  r.Str("path", out.path);
  r.Str("id", out.id);
  r.Int("files", out.files);
  r.Int("bytes", out.bytes);
  r.Int("errors", out.errors);
  r.Bool("unchanged", out.unchanged);
  r.Str("error", out.error);
  return r.err();
}

Error DecodeService(const Json& j, const std::string& where, Service& s) {
  if (!j.is_object()) return Error::New("\"" + where + "\" nesne olmalı");
  Reader r(j, where);
  r.Int("id", s.id);
  r.Str("name", s.name);
  r.Str("size", s.size);
  r.Str("endpoint", s.endpoint);
  r.Str("region", s.region);
  r.Str("bucket", s.bucket);
  r.Str("prefix", s.prefix);
  r.Str("accessKey", s.access_key);
  r.Str("host", s.host);
  r.Str("user", s.user);
  r.Bool("ready", s.ready);
  r.Str("since", s.since);
  r.Bool("managed", s.managed);
  r.StrList("folders", s.folders);
  if (const Json* sch = r.Object("schedule")) {
    r.Adopt(DecodeSchedule(*sch, r.Path("schedule"), s.schedule));
  }
  r.Bool("realtime", s.realtime);
  r.Time("lastRun", s.last_run);
  r.Str("lastStatus", s.last_status);
  r.Str("lastError", s.last_error);
  if (const Json* results = r.Array("lastResults")) {
    s.last_results.clear();
    for (size_t i = 0; i < results->size() && r.ok(); ++i) {
      FolderResult fr;
      r.Adopt(
          DecodeResult((*results)[i], r.Path("lastResults") + "[" + std::to_string(i) + "]", fr));
      s.last_results.push_back(std::move(fr));
    }
  }
  r.Time("lastAttempt", s.last_attempt);
  r.Time("lastRealtime", s.last_realtime);
  return r.err();
}

}  // namespace

Error DecodeConfig(std::string_view text, Config& c) {
  ASSIGN_OR_RETURN(Json j, ParseJson(text));
  if (!j.is_object()) return Error::New("ayarlar bir JSON nesnesi değil");
  Reader r(j);
  r.Str("panelUrl", c.panel_url);
  r.Int("deviceId", c.device_id);
  r.Str("deviceName", c.device_name);
  r.Str("userName", c.user_name);
  r.Str("userEmail", c.user_email);
  r.Bool("revoked", c.revoked);
  if (const Json* services = r.Object("services")) {
    for (auto it = services->begin(); it != services->end() && r.ok(); ++it) {
      int64_t id = 0;
      const std::string& key = it.key();
      auto [end, ec] = std::from_chars(key.data(), key.data() + key.size(), id);
      if (ec != std::errc() || end != key.data() + key.size()) {
        r.Adopt(Error::New("\"services\" anahtarı sayı olmalı: " + key));
        break;
      }
      Service s;
      r.Adopt(DecodeService(it.value(), "services." + key, s));
      c.services[id] = std::move(s);
    }
  }
  r.Bool("autostart", c.autostart);
  if (const Json* latest = r.Object("latest")) {
    Update u;
    Reader lr(*latest, "latest");
    lr.Str("version", u.version);
    lr.Str("notes", u.notes);
    lr.Str("url", u.url);
    lr.Str("sha256", u.sha256);
    lr.Int("size", u.size);
    lr.Str("sig", u.sig);
    r.Adopt(lr.err());
    c.latest = std::make_shared<const Update>(std::move(u));
  }
  r.Int("ver", c.ver);
  r.Bool("pauseOnBattery", c.pause_on_battery);
  r.Bool("pauseOnMetered", c.pause_on_metered);
  r.Int("uploadLimitMbps", c.upload_limit_mbps);
  r.Str("lang", c.lang);
  return r.err();
}

}  // namespace velmora::store
