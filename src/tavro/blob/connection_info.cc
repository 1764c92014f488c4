/*
 * Keeps a process-wide table of storage back ends by type name, guarded by a mutex. Storage
 * creation and connection-info parsing both require the type to be in that table. Connection info
 * is written back as a JSON object of type and config; the display form first applies the back
 * end's own redaction, then blanks secret-looking fields by key name.
 */
#include "tavro/blob/connection_info.h"

#include <cctype>
#include <map>
#include <mutex>

#include "common/json.h"
#include "common/strings.h"

namespace tavro::blob {

namespace {

struct Registry {
  std::mutex mu;
  std::map<std::string, BackendEntry, std::less<>> entries;
};

Registry& TheRegistry() {
  // Never deleted, so registration and lookups stay valid for the life of the process.
  static Registry* r = new Registry();
  return *r;
}

// Copies the entry out under the lock, so its create, default and redact functions run without
// holding it.
bool Lookup(std::string_view type, BackendEntry* out) {
  Registry& r = TheRegistry();
  std::lock_guard<std::mutex> lock(r.mu);
  auto it = r.entries.find(type);
  if (it == r.entries.end()) return false;
  *out = it->second;
  return true;
}

}  // namespace

void RegisterBackend(BackendEntry entry) {
  Registry& r = TheRegistry();
  std::lock_guard<std::mutex> lock(r.mu);
  std::string type = entry.type;
  // Registering a type again replaces its earlier entry.
  r.entries[type] = std::move(entry);
}

bool IsBackendRegistered(std::string_view type) {
  BackendEntry e;
  return Lookup(type, &e);
}

Result<StoragePtr> NewStorage(const Context& ctx, std::string_view type, std::string_view config,
                              bool is_create) {
  BackendEntry e;
  if (!Lookup(type, &e)) return Error::New(velmora::StrCat("unknown storage type: ", type));
  return e.create(ctx, config, is_create);
}

Result<ConnectionInfo> ParseConnectionInfo(std::string_view json) {
  auto doc = velmora::ParseJson(json);
  // Bad JSON and JSON that is not an object fail with the same outer message.
  if (doc.failed() || !doc->is_object()) {
    Error cause = doc.failed() ? doc.error() : Error::New("not a JSON object");
    return cause.Wrap("error unmarshaling connection info JSON");
  }
  ConnectionInfo info;
  info.type = velmora::JsonString(*doc, "type");
  BackendEntry e;
  // The type must be registered before parsing, since only its entry supplies the default config.
  if (!Lookup(info.type, &e)) {
    return Error::New(velmora::StrCat("storage type '", info.type, "' not registered"));
  }
  auto it = doc->find("config");
  // A missing or null config takes the back end's default, or "{}" when it has none.
  if (it == doc->end() || it->is_null()) {
    info.config = e.default_config ? e.default_config() : "{}";
  } else if (it->is_object()) {
    info.config = velmora::DumpJson(*it);
  } else {
    return Error::New("config is not an object").Wrap("unable to unmarshal config");
  }
  return info;
}

namespace {
// An empty or unparsable config is written as an empty object.
std::string Document(const ConnectionInfo& info, std::string_view config) {
  velmora::Json doc = velmora::Json::object();
  doc["type"] = info.type;
  auto cfg = velmora::ParseJson(config.empty() ? "{}" : config);
  doc["config"] = cfg.ok() ? *cfg : velmora::Json::object();
  return velmora::DumpJson(doc);
}
}  // namespace

std::string ConnectionInfoToJson(const ConnectionInfo& info) { return Document(info, info.config); }

namespace {
// Blanks fields whose names mark them as secrets, whatever the back end.
void BlankSecretFields(velmora::Json& j) {
  if (!j.is_object()) return;
  for (auto it = j.begin(); it != j.end(); ++it) {
    std::string key;
    // Lowercasing lets keys such as "apiToken" or "SecretKey" match.
    for (char c : it.key())
      key.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    bool secret = key.find("secret") != std::string::npos ||
                  key.find("token") != std::string::npos ||
                  key.find("password") != std::string::npos;
    if (secret && it.value().is_string()) {
      // Empty strings stay empty, so {"password":""} is kept as is while {"password":"x"} becomes
      // "***".
      if (!it.value().get<std::string>().empty()) it.value() = "***";
    } else {
      // Anything else is searched further; the recursion only goes into nested objects.
      BlankSecretFields(it.value());
    }
  }
}
}  // namespace

std::string ConnectionInfoForDisplay(const ConnectionInfo& info) {
  BackendEntry e;
  std::string config = info.config;
  // The back end's own redaction runs first; the name-based blanking then runs over whatever it
  // returns.
  if (Lookup(info.type, &e) && e.redact) config = e.redact(config);
  auto cfg = velmora::ParseJson(config.empty() ? "{}" : config);
  velmora::Json c = cfg.ok() ? *cfg : velmora::Json::object();
  BlankSecretFields(c);
  return Document(info, velmora::DumpJson(c));
}

}  // namespace tavro::blob
