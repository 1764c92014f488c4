// The `/state` snapshot.
#include "agent/agent.h"
#include "agent/schedule.h"
#include "common/json.h"
#include "platform/system_info.h"
#include "store/config_json.h"

namespace velmora::agent {

namespace {

// Builds the snapshot's job object: each field goes under its camelCase key, times become local
// RFC 3339 text, and the restore counters are nested under "restore".
Json JobJson(const Job& j) {
  Json o;
  o["id"] = j.id;
  o["kind"] = j.kind;
  o["serviceId"] = j.service_id;
  o["started"] = j.started.Rfc3339Local();
  o["finished"] = j.finished.Rfc3339Local();
  o["running"] = j.running;
  o["error"] = j.error;
  o["manual"] = j.manual;
  o["trigger"] = j.trigger;
  o["files"] = j.files;
  o["hashed"] = j.hashed;
  o["cached"] = j.cached;
  o["uploaded"] = j.uploaded;
  o["estFiles"] = j.est_files;
  o["estBytes"] = j.est_bytes;
  o["current"] = j.current;
  o["errors"] = j.errors;
  o["errList"] = j.err_list;
  // A job with no results leaves the key out rather than writing an empty value.
  if (!j.results.empty()) o["results"] = store::ToJson(j.results);
  o["restore"] = Json{{"files", j.restore.files},   {"bytes", j.restore.bytes},
                      {"total", j.restore.total},   {"skipped", j.restore.skipped},
                      {"errors", j.restore.errors}, {"target", j.restore.target}};
  return o;
}

// Real-time status of one service. Watching folders arrives with real-time
// protection; until then a service that wants it reports "off" with no
// pending changes rather than claiming to watch.
Json RealtimeJson(const store::Service&) {
  return Json{{"state", "off"}, {"pending", 0}, {"retry", Time().Rfc3339Local()}};
}

}  // namespace

// Reads the store's config first and then the current job, and takes one clock reading that every
// service's next-run time is computed against.
std::string Agent::StateJson() {
  store::Config c = st_->Get();  // store lock first, never together with mu_
  auto job = CurrentJob();
  Time now = Time::Now();

  Json s;
  s["version"] = version_;
  // Being logged in needs both a nonzero device id and a token; either one alone reports false.
  s["loggedIn"] = c.device_id != 0 && HasToken();
  s["revoked"] = c.revoked;
  s["userName"] = c.user_name;
  s["userEmail"] = c.user_email;
  s["deviceName"] = c.device_name;
  s["panelUrl"] = c.panel_url;
  s["autostart"] = c.autostart;
  Json services = Json::array();
  for (const auto& [id, svc] : c.services) {
    Json v = store::ToJson(svc);
    v["nextRun"] = NextRun(svc, now).Rfc3339Local();
    v["rt"] = RealtimeJson(svc);
    services.push_back(std::move(v));
  }
  s["services"] = std::move(services);
  // With no current job, the key is still present but null.
  s["job"] = job ? JobJson(*job) : Json(nullptr);
  // An update is offered only when a latest release is stored and its version is newer than the
  // running one; otherwise the key is null.
  s["update"] =
      (c.latest && Newer(c.latest->version, version_)) ? store::ToJson(*c.latest) : Json(nullptr);
  s["settings"] = Json{{"pauseOnBattery", c.pause_on_battery},
                       {"pauseOnMetered", c.pause_on_metered},
                       {"uploadLimitMbps", c.upload_limit_mbps},
                       {"lang", c.lang}};
  // These values are read when the snapshot is built, not taken from the config.
  s["onBattery"] = on_battery_.Get();
  s["meteredSupported"] = platform::MeteredSupported();
  s["platform"] = platform::PlatformName();
  return DumpJson(s);
}

}  // namespace velmora::agent
