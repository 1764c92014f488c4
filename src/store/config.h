// The records of the settings file "ayarlar.json".
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/time.h"

namespace velmora::store {

// When a service is backed up on its own.
struct Schedule {
  std::string mode;  // "manual", "hourly", "every4h", "daily", "weekly"
  int hour = 0;      // 0..23
  int minute = 0;    // 0..59
  int weekday = 0;   // 0 = Sunday .. 6 = Saturday

  // The next run after a run that ended at `last` (zero = never ran); the
  // zero time for "manual" and unknown modes.
  Time Next(Time last, Time now) const;
};

// Outcome of backing up one folder.
struct FolderResult {
  std::string path;
  std::string id;  // snapshot manifest id; omitted from JSON when empty
  int64_t files = 0;
  int64_t bytes = 0;
  int64_t errors = 0;
  bool unchanged = false;
  std::string error;  // omitted when empty
};

// A release the panel announced.
struct Update {
  std::string version;
  std::string notes;
  std::string url;
  std::string sha256;
  int64_t size = 0;
  std::string sig;
};

// One attached File Backup service.
struct Service {
  int64_t id = 0;
  std::string name;
  std::string size;
  std::string endpoint;
  std::string region;
  std::string bucket;
  std::string prefix;
  std::string access_key;
  std::string host;
  std::string user;
  bool ready = false;
  std::string since;
  bool managed = false;
  std::vector<std::string> folders;
  Schedule schedule;
  bool realtime = false;
  Time last_run;
  std::string last_status;
  std::string last_error;
  std::vector<FolderResult> last_results;
  Time last_attempt;
  Time last_realtime;
};

struct Config {
  std::string panel_url;
  int64_t device_id = 0;
  std::string device_name;
  std::string user_name;
  std::string user_email;
  bool revoked = false;
  std::map<int64_t, Service> services;
  bool autostart = true;
  std::shared_ptr<const Update> latest;  // shared read-only between copies
  int ver = 0;
  bool pause_on_battery = false;
  bool pause_on_metered = false;
  int64_t upload_limit_mbps = 0;
  std::string lang;
};

// Two-space indented JSON with the stored key order.
std::string EncodeConfig(const Config& c);
// Decodes `text` over `c`: keys absent from the text keep their values in
// `c`, unknown keys are ignored. On error `c` may be partly updated.
Error DecodeConfig(std::string_view text, Config& c);

}  // namespace velmora::store
