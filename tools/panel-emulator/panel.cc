/*
 * Emulates the panel's account, device and storage-service API with all state held in memory, and
 * adds test hooks for inspecting and changing that state. Handle is the only entry point and holds
 * mu_ for the whole call. It sends "/_emulator/" paths to Hook and "/api/app/v1/" paths to Api,
 * where a queued Failure may replace or delay the reply, and it logs every non-hook request.
 * Login, optionally followed by Login2FA, ends in SignIn, which creates a bearer token;
 * Authenticate maps that token back to a device id, and that id minus one indexes devices_.
 * Service routes escrow passwords and attach or detach devices, and attaching issues per-device
 * key pairs that later revocations invalidate.
 */
#include "panel.h"

#include <algorithm>
#include <cctype>
#include <charconv>

#include "common/random.h"
#include "common/sha256.h"
#include "common/strings.h"

namespace velmora::emulator {

namespace {

// Api receives the path with this prefix removed, so its routes are relative, such as
// "services/7/key".
constexpr std::string_view kApiRoot = "/api/app/v1/";
constexpr std::string_view kHookRoot = "/_emulator/";
// Record keeps only the newest 200 entries and drops the oldest first.
constexpr size_t kRequestLogSize = 200;
// Default for "bytes" in the fail hook: 5 MiB, inside the 64 to 256 MiB range that hook accepts.
constexpr size_t kDefaultOversize = 5 * 1024 * 1024;

// Lowers each byte with std::tolower. Nothing here sets a locale, so in the default C locale only
// A to Z change, and e-mail comparisons stay case-sensitive for any other letters.
std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Returns two hex characters per byte: 24 bytes give a 48-character challenge and 32 bytes give a
// 64-character token.
std::string RandomHex(size_t bytes) {
  Result<std::string> raw = RandomBytes(bytes);
  // The system's random source does not fail in practice; an emulator that
  // cannot get randomness has nothing sensible to hand out.
  if (raw.failed()) std::abort();
  return HexEncode(*raw);
}

Reply JsonReply(int status, const Json& body) {
  Reply r;
  r.status = status;
  r.body = DumpJson(body);
  return r;
}

// The given fields are copied after "ok", so a field named "ok" would overwrite it.
Reply Ok(Json fields = Json::object()) {
  Json body = Json::object();
  body["ok"] = true;
  for (auto it = fields.begin(); it != fields.end(); ++it) body[it.key()] = it.value();
  return JsonReply(200, body);
}

Reply Fail(int status, std::string_view code, std::string_view text) {
  Json body = Json::object();
  body["ok"] = false;
  body["error"] = text;
  body["code"] = code;
  return JsonReply(status, body);
}

Reply BadRequest(std::string_view text) { return Fail(400, "bad_request", text); }

Reply NotFoundRoute() { return Fail(404, "not_found", "İstenen adres bulunamadı."); }

Reply MethodNotAllowed() {
  return Fail(405, "method_not_allowed", "Bu adres bu istek yöntemini desteklemiyor.");
}

Reply Unauthorized() {
  return Fail(401, "unauthorized",
              "Oturum geçersiz ya da süresi dolmuş; lütfen yeniden giriş yapın.");
}

Reply ServiceNotFound() { return Fail(404, "not_found", "Hizmet bulunamadı."); }

// Reads a request body that must be a JSON object (an empty body counts as
// an empty object).
Result<Json> BodyObject(const std::string& body) {
  // An empty or whitespace-only body becomes {}, so a POST such as logout needs no body at all.
  if (TrimSpace(body).empty()) return Json::object();
  Result<Json> doc = ParseJson(body);
  if (doc.failed() || !doc->is_object()) {
    return Error::New("İstek gövdesi geçerli bir JSON nesnesi değil.");
  }
  return doc;
}

// A string member; absent or null gives "". Other types are refused.
Result<std::string> TextField(const Json& obj, std::string_view key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::string();
  if (!it->is_string()) return Error::New(StrCat(Quote(key), " alanı metin olmalı."));
  return it->get<std::string>();
}

// Non-integer numbers such as 1.5, and unsigned values above INT64_MAX, are refused rather than
// truncated.
Result<int64_t> IntField(const Json& obj, std::string_view key, int64_t fallback) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return fallback;
  if (!it->is_number_integer() ||
      (it->is_number_unsigned() && it->get<uint64_t>() > uint64_t{INT64_MAX})) {
    return Error::New(StrCat(Quote(key), " alanı tamsayı olmalı."));
  }
  return it->get<int64_t>();
}

// Declares var in the caller's scope and returns a 400 from the enclosing function, so these
// macros only work inside functions that return Reply.
#define TEXT_OR_400(var, obj, key)                         \
  std::string var;                                         \
  {                                                        \
    Result<std::string> r_ = TextField(obj, key);          \
    if (r_.failed()) return BadRequest(r_.error().text()); \
    var = std::move(*r_);                                  \
  }

#define INT_OR_400(var, obj, key, fallback)                \
  int64_t var = 0;                                         \
  {                                                        \
    Result<int64_t> r_ = IntField(obj, key, fallback);     \
    if (r_.failed()) return BadRequest(r_.error().text()); \
    var = *r_;                                             \
  }

// "services/123/attach" -> (123, "attach"); none when it does not match.
std::optional<std::pair<int64_t, std::string_view>> ServicePath(std::string_view route) {
  // The id may be at most 18 characters, so it always fits in int64_t. from_chars must consume
  // exactly up to the slash, so "services/12x/key" gives none. "services/7" without a second slash
  // also gives none, and "services/7/" gives action "", which ServiceRoute then rejects.
  constexpr std::string_view kPrefix = "services/";
  if (!StartsWith(route, kPrefix)) return std::nullopt;
  route.remove_prefix(kPrefix.size());
  size_t slash = route.find('/');
  if (slash == std::string_view::npos || slash == 0 || slash > 18) return std::nullopt;
  int64_t id = 0;
  auto [ptr, ec] = std::from_chars(route.data(), route.data() + slash, id);
  if (ec != std::errc() || ptr != route.data() + slash) return std::nullopt;
  return std::make_pair(id, route.substr(slash + 1));
}

// The request body as the log shows it: flat objects with any password
// masked; anything else only by size.
Json LoggedBody(const std::string& body) {
  // Only a top-level "password" is masked. Any object with a nested member, and any non-object
  // body, is logged only by size, so passwords inside nested members never reach the log. For
  // example, {"email":"a","password":"p"} is logged with "password" set to "***".
  if (body.empty()) return nullptr;
  Result<Json> doc = ParseJson(body);
  if (doc.ok() && doc->is_object()) {
    bool flat = true;
    for (auto it = doc->begin(); it != doc->end(); ++it) {
      if (it->is_structured()) flat = false;
    }
    if (flat) {
      Json out = *doc;
      if (out.contains("password")) out["password"] = "***";
      return out;
    }
  }
  return StrCat("<", body.size(), " bytes>");
}

}  // namespace

// services_ is keyed by id, so if two configured services share an id, the later one wins.
Panel::Panel(Config config) : config_(std::move(config)) {
  for (const ServiceConfig& s : config_.services) services_[s.id] = ServiceState{s};
  latest_ = config_.latest;
}

// The offset only grows, through the clock hook, and it moves challenge expiry and every recorded
// timestamp.
Time Panel::Now() const { return Time::Now() + std::chrono::seconds(clock_offset_seconds_); }

// The lock covers routing, state changes and logging, so requests from the server's worker threads
// are handled one at a time. The reply's stall is slept in main after this lock is released.
Reply Panel::Handle(const Request& req) {
  std::lock_guard<std::mutex> lock(mu_);
  Reply reply;
  // Hook requests skip failure injection and are not written to the request log.
  if (StartsWith(req.path, kHookRoot)) {
    return Hook(req, std::string_view(req.path).substr(kHookRoot.size()));
  }
  if (!StartsWith(req.path, kApiRoot)) {
    reply = NotFoundRoute();
  } else if (std::optional<Failure> failure = TakeFailure(req)) {
    Failure& f = *failure;
    // "Applied, then the reply lost": the request takes effect first.
    if (f.apply) reply = Api(req, std::string_view(req.path).substr(kApiRoot.size()));
    if (f.mode == "pass") {
      if (!f.apply) reply = Api(req, std::string_view(req.path).substr(kApiRoot.size()));
    } else if (f.mode == "cut") {
      reply.kind = Reply::Kind::kCut;
    } else if (f.mode == "oversize") {
      reply.kind = Reply::Kind::kOversize;
      reply.oversize_bytes = f.bytes;
    } else {
      reply = Reply();
      reply.status = f.status;
      reply.content_type = f.content_type;
      reply.body = f.body;
    }
    // The stall applies to every mode, including "pass".
    reply.stall = f.stall;
  } else {
    reply = Api(req, std::string_view(req.path).substr(kApiRoot.size()));
  }
  // Logs the Reply's status field. For cut and oversize, main sends 200 whatever this field holds.
  Record(req, reply.status);
  return reply;
}

Reply Panel::Api(const Request& req, std::string_view route) {
  // Only POST bodies are parsed. A malformed POST body returns 400 before routing, even on a path
  // that would otherwise be 404.
  bool post = req.method == "POST";
  bool get = req.method == "GET";
  Json body = Json::object();
  if (post) {
    Result<Json> parsed = BodyObject(req.body);
    if (parsed.failed()) return BadRequest(parsed.error().text());
    body = std::move(*parsed);
  }

  // The login routes come before Authenticate because they are how a token is obtained.
  if (route == "login") return post ? Login(body) : MethodNotAllowed();
  if (route == "login/2fa") return post ? Login2FA(body) : MethodNotAllowed();

  // Unknown paths get 404 even without a token, and known paths check the token (401) before the
  // method (405).
  bool known = route == "logout" || route == "services" || route == "heartbeat" ||
               ServicePath(route).has_value();
  if (!known) return NotFoundRoute();

  std::optional<int64_t> device_id = Authenticate(req);
  if (!device_id) return Unauthorized();

  if (route == "logout") {
    if (!post) return MethodNotAllowed();
    // The substring is in range because Authenticate already required more than seven characters
    // and a "bearer " prefix. Only this token is deactivated; its entry stays, so the state hook
    // still lists it.
    std::string token = req.authorization.substr(7);
    sessions_[token].active = false;
    return Ok();
  }
  if (route == "services") {
    if (!get) return MethodNotAllowed();
    // The device id is its position in devices_ plus one, as SignIn assigns it.
    const Device& dev = devices_[*device_id - 1];
    Json list = Json::array();
    for (const auto& [id, s] : services_) {
      // dev.email is the lowercased login key, so the owner is lowercased before comparing.
      if (Lower(s.config.owner) == dev.email) list.push_back(ServiceJson(s, dev.id));
    }
    Json out = Json::object();
    out["services"] = std::move(list);
    return Ok(std::move(out));
  }
  if (route == "heartbeat") {
    if (!post) return MethodNotAllowed();
    TEXT_OR_400(app_version, body, "app_version");
    TEXT_OR_400(platform, body, "platform");
    Device& dev = devices_[*device_id - 1];
    dev.last_heartbeat = Now();
    ++dev.heartbeats;
    // An empty or absent field keeps the device's previous value.
    if (!app_version.empty()) dev.app_version = app_version;
    if (!platform.empty()) dev.platform = platform;
    Json out = Json::object();
    out["latest"] = latest_;
    return Ok(std::move(out));
  }
  auto [service_id, action] = *ServicePath(route);
  return ServiceRoute(req, body, *device_id, service_id, action);
}

Reply Panel::Login(const Json& body) {
  TEXT_OR_400(email, body, "email");
  TEXT_OR_400(password, body, "password");
  TEXT_OR_400(device_name, body, "device_name");
  TEXT_OR_400(platform, body, "platform");
  TEXT_OR_400(app_version, body, "app_version");
  // The e-mail is trimmed and lowercased to form the account key; the password is compared exactly
  // as sent.
  std::string key = Lower(TrimSpace(email));
  if (key.empty() || password.empty()) {
    return Fail(422, "invalid_request", "E-posta adresi ve parola gerekli.");
  }
  if (TrimSpace(device_name).empty()) {
    return Fail(422, "invalid_request", "Cihaz adı gerekli.");
  }
  const AccountConfig* account = FindAccount(key);
  if (!account || account->password != password) {
    return Fail(401, "invalid_credentials", "E-posta adresi ya da parola hatalı.");
  }
  // No token is issued yet. The challenge holds the sign-in details until Login2FA accepts a code
  // or the challenge expires after kChallengeSeconds.
  if (account->otp) {
    std::string challenge = RandomHex(24);
    challenges_[challenge] = Challenge{key, device_name, platform, app_version,
                                       Now() + std::chrono::seconds(kChallengeSeconds)};
    Json out = Json::object();
    out["need_2fa"] = true;
    out["challenge"] = challenge;
    return Ok(std::move(out));
  }
  return SignIn(key, device_name, platform, app_version);
}

Reply Panel::Login2FA(const Json& body) {
  TEXT_OR_400(challenge, body, "challenge");
  TEXT_OR_400(code, body, "code");
  if (challenge.empty() || code.empty()) {
    return Fail(422, "invalid_request", "Doğrulama kodu gerekli.");
  }
  auto it = challenges_.find(challenge);
  // An unknown challenge is one that expired and was dropped, or one the
  // client never got from us; either way a new sign-in is needed.
  if (it == challenges_.end() || Now() >= it->second.expires) {
    if (it != challenges_.end()) challenges_.erase(it);
    return Fail(401, "challenge_expired", "Doğrulama süresi doldu, lütfen yeniden giriş yapın.");
  }
  // A copy, because the challenge entry is erased before SignIn uses these fields.
  const Challenge ch = it->second;
  const AccountConfig* account = FindAccount(ch.email);
  // If the account no longer has a second factor, the challenge is answered the same way as an
  // expired one.
  if (!account || !account->otp) {
    challenges_.erase(it);
    return Fail(401, "challenge_expired", "Doğrulama süresi doldu, lütfen yeniden giriş yapın.");
  }
  // The trimmed code is compared as text with the account's otp string. A wrong code leaves the
  // challenge in place, so the client can retry until it expires.
  std::string typed(TrimSpace(code));
  bool good = typed == *account->otp;
  if (!good) {
    auto& used = used_recovery_[ch.email];
    // Recovery codes are tracked per lowercased e-mail, and each is accepted once no matter which
    // challenge uses it.
    for (const std::string& r : account->recovery) {
      if (r == typed && !used.count(r)) {
        used.insert(r);  // a recovery code answers once
        good = true;
        break;
      }
    }
  }
  if (!good) return Fail(401, "invalid_code", "Doğrulama kodu hatalı.");
  challenges_.erase(it);
  return SignIn(ch.email, ch.device_name, ch.platform, ch.app_version);
}

Reply Panel::SignIn(const std::string& email, const std::string& device_name,
                    const std::string& platform, const std::string& app_version) {
  const AccountConfig* account = FindAccount(email);
  Device* dev = nullptr;
  // A device is identified by its (email, name) pair, so signing in again with the same device
  // name reuses the existing id.
  for (Device& d : devices_) {
    if (d.email == email && d.name == device_name) dev = &d;
  }
  if (!dev) {
    Device d;
    // Devices are never removed, so for every device id N, devices_[N-1] is that device.
    d.id = static_cast<int64_t>(devices_.size()) + 1;  // ids index devices_
    d.email = email;
    d.name = device_name;
    devices_.push_back(d);
    dev = &devices_.back();
  }
  dev->platform = platform;
  dev->app_version = app_version;
  dev->last_login = Now();
  // Each sign-in adds a new active token; earlier sessions of the same device stay active.
  std::string token = RandomHex(32);
  sessions_[token] = Session{dev->id, true};

  Json out = Json::object();
  out["token"] = token;
  out["need_2fa"] = false;
  // If no account matches, the name is empty and the e-mail is the key that was passed in.
  out["user"] = Json{{"name", account ? account->name : std::string()},
                     {"email", account ? account->email : email}};
  out["device"] = Json{{"id", dev->id}, {"name", dev->name}};
  return Ok(std::move(out));
}

Reply Panel::ServiceRoute(const Request& req, const Json& body, int64_t device_id,
                          int64_t service_id, std::string_view action) {
  // "key" accepts GET (read) and POST (change); "attach" and "detach" accept POST only.
  if (action != "key" && action != "attach" && action != "detach") return NotFoundRoute();
  bool post = req.method == "POST";
  if (action != "key" && !post) return MethodNotAllowed();
  if (action == "key" && !post && req.method != "GET") return MethodNotAllowed();

  const Device& dev = devices_[device_id - 1];
  auto it = services_.find(service_id);
  // A service owned by another account is reported exactly like a missing one.
  if (it == services_.end() || Lower(it->second.config.owner) != dev.email) {
    return ServiceNotFound();
  }
  ServiceConfig& svc = it->second.config;

  if (action == "key" && !post) {
    Json out = Json::object();
    out["mode"] = svc.key_mode;
    out["password"] = svc.escrow ? Json(*svc.escrow) : Json(nullptr);
    return Ok(std::move(out));
  }
  if (action == "key") {
    auto own = body.find("own");
    // "own" may be absent, null or a boolean; any other type is refused.
    if (own != body.end() && !own->is_null() && !own->is_boolean()) {
      return BadRequest("\"own\" alanı doğru/yanlış değeri olmalı.");
    }
    TEXT_OR_400(password, body, "password");
    // "own": true switches the service to own mode and clears the escrowed password. Sending a
    // password together with it gives 422.
    if (own != body.end() && own->is_boolean() && own->get<bool>()) {
      if (!password.empty()) {
        return Fail(422, "invalid_request", "Parola ile \"own\" birlikte gönderilemez.");
      }
      svc.key_mode = "own";
      svc.escrow.reset();
      escrow_history_.push_back({device_id, service_id, "own", ""});
      return Ok();
    }
    if (password.empty()) {
      return Fail(422, "invalid_request", "Emanete bırakılacak parola gerekli.");
    }
    svc.key_mode = "managed";
    svc.escrow = password;
    // The history keeps only the SHA-256 hex of the password, and an empty digest for own mode.
    escrow_history_.push_back({device_id, service_id, "managed", Sha256Hex(password)});
    return Ok();
  }
  if (action == "attach") {
    // Attaching requires the status to be exactly "active".
    if (svc.status != "active") {
      return Fail(403, "service_suspended",
                  "Bu hizmet askıya alınmış; yedekleme alanına erişilemiyor.");
    }
    // attachments_ is a set, and IssueKey returns any pair this device already holds that is not
    // revoked, so attaching twice gives the same keys.
    attachments_.insert({device_id, service_id});
    // A pair of this device's own, kept while it stays valid.
    const KeyPair& key = IssueKey(device_id, service_id);
    Json out = Json::object();
    out["service"] = ServiceJson(it->second, device_id);
    out["access_key"] = key.access_key;
    out["secret_key"] = key.secret_key;
    return Ok(std::move(out));
  }
  // Detach succeeds even when the device was not attached. It revokes only this device's pairs for
  // the service.
  attachments_.erase({device_id, service_id});
  RevokeKeys(service_id, device_id);
  return Ok();
}

Json Panel::ServiceJson(const ServiceState& state, int64_t device_id) const {
  const ServiceConfig& s = state.config;
  Json j = Json::object();
  j["id"] = s.id;
  j["since"] = s.since;
  j["key_mode"] = s.key_mode;
  j["name"] = s.name;
  j["size"] = s.size;
  j["status"] = s.status;
  j["used"] = s.used ? Json(*s.used) : Json(nullptr);
  j["quota"] = s.quota;
  // "attached" is reported for the requesting device only.
  j["attached"] = attachments_.count({device_id, s.id}) > 0;
  j["endpoint"] = s.endpoint;
  j["region"] = s.region;
  j["bucket"] = s.bucket;
  j["prefix"] = s.prefix;
  return j;
}

const AccountConfig* Panel::FindAccount(const std::string& email_lower) const {
  // A linear scan that lowercases each configured e-mail; the first match wins.
  for (const AccountConfig& a : config_.accounts) {
    if (Lower(a.email) == email_lower) return &a;
  }
  return nullptr;
}

const Panel::KeyPair& Panel::IssueKey(int64_t device_id, int64_t service_id) {
  for (const KeyPair& k : keys_) {
    if (k.device_id == device_id && k.service_id == service_id && !k.revoked) return k;
  }
  KeyPair k;
  // "VK" plus 18 hex digits, then uppercased, gives a 20-character access key. The secret is 40
  // lowercase hex digits.
  k.access_key = "VK" + RandomHex(9);
  for (char& c : k.access_key) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  k.secret_key = RandomHex(20);
  k.device_id = device_id;
  k.service_id = service_id;
  keys_.push_back(std::move(k));
  return keys_.back();
}

void Panel::RevokeKeys(int64_t service_id, std::optional<int64_t> device_id) {
  for (KeyPair& k : keys_) {
    // With no device id given, every device's pairs for the service are revoked.
    if (k.service_id == service_id && (!device_id || k.device_id == *device_id)) k.revoked = true;
  }
}

std::optional<Panel::Failure> Panel::TakeFailure(const Request& req) {
  for (auto it = failures_.begin(); it != failures_.end(); ++it) {
    // An empty method or path matches any request. The path is a substring match on the full
    // request path, so "services/7/key" matches "/api/app/v1/services/7/key". Failures are taken
    // in queue order, first match first.
    if (!it->method.empty() && it->method != req.method) continue;
    if (!it->path.empty() && req.path.find(it->path) == std::string::npos) continue;
    Failure f = std::move(*it);
    failures_.erase(it);
    return f;
  }
  return std::nullopt;
}

// Lists keys from the service config with device_id 0, then the issued pairs. A key shows as
// revoked if it was revoked or its service is gone, and as suspended if the service's status is
// not "active".
Json Panel::KeysJson() const {
  Json keys = Json::array();
  auto add = [&](const std::string& access, const std::string& secret, int64_t device,
                 int64_t service, bool revoked) {
    auto svc = services_.find(service);
    std::string state = "active";
    if (revoked || svc == services_.end()) {
      state = "revoked";
    } else if (svc->second.config.status != "active") {
      state = "suspended";
    }
    keys.push_back(Json{{"access_key", access},
                        {"secret_key", secret},
                        {"device_id", device},
                        {"service_id", service},
                        {"state", state}});
  };
  for (const auto& [id, st] : services_) {
    if (!st.config.access_key.empty()) {
      add(st.config.access_key, st.config.secret_key, 0, id, false);
    }
  }
  for (const KeyPair& k : keys_)
    add(k.access_key, k.secret_key, k.device_id, k.service_id, k.revoked);
  return keys;
}

std::optional<int64_t> Panel::Authenticate(const Request& req) const {
  // The scheme is matched case-insensitively with exactly one space, and a header of just "Bearer
  // " is refused.
  if (req.authorization.size() <= 7 || Lower(req.authorization.substr(0, 7)) != "bearer ") {
    return std::nullopt;
  }
  auto it = sessions_.find(req.authorization.substr(7));
  if (it == sessions_.end() || !it->second.active) return std::nullopt;
  return it->second.device_id;
}

void Panel::Record(const Request& req, int status) {
  Json entry = Json::object();
  entry["method"] = req.method;
  entry["path"] = req.path;
  entry["status"] = status;
  entry["user_agent"] = req.user_agent;
  // Only records that the header was present, not whether its token was valid.
  entry["authorized"] = !req.authorization.empty();
  entry["content_type"] = req.content_type;
  entry["body"] = LoggedBody(req.body);
  requests_.push_back(std::move(entry));
  while (requests_.size() > kRequestLogSize) requests_.pop_front();
}

Reply Panel::Hook(const Request& req, std::string_view route) {
  // "state" and "keys" answer GET only; every other hook needs POST.
  if (route == "state") {
    return req.method == "GET" ? Ok(StateJson()) : MethodNotAllowed();
  }
  if (route == "keys") {
    return req.method == "GET" ? Ok(Json{{"keys", KeysJson()}}) : MethodNotAllowed();
  }
  // A known hook called with the wrong method gets 405, and an unknown one gets 404.
  if (req.method != "POST") {
    bool known = route == "revoke" || route == "fail" || route == "clock" || route == "service" ||
                 route == "latest" || route == "rotate";
    return known ? MethodNotAllowed() : NotFoundRoute();
  }
  Result<Json> parsed = BodyObject(req.body);
  if (parsed.failed()) return BadRequest(parsed.error().text());
  const Json& body = *parsed;

  if (route == "revoke") {
    // {"device_id": N} or {"email": "...", "device_name": "..."}
    INT_OR_400(device_id, body, "device_id", 0);
    TEXT_OR_400(email, body, "email");
    TEXT_OR_400(device_name, body, "device_name");
    const Device* dev = nullptr;
    for (const Device& d : devices_) {
      // A nonzero device_id selects by id; otherwise the lowercased e-mail and the exact device
      // name are used, and the last match wins.
      if (device_id ? d.id == device_id : (d.email == Lower(email) && d.name == device_name)) {
        dev = &d;
      }
    }
    if (!dev) return Fail(404, "not_found", "Cihaz bulunamadı.");
    int revoked = 0;
    for (auto& [token, session] : sessions_) {
      if (session.device_id == dev->id && session.active) {
        session.active = false;
        ++revoked;
      }
    }
    return Ok(Json{{"device_id", dev->id}, {"revoked", revoked}});
  }
  if (route == "rotate") {
    // {"service": N}: every device's pair of the service is replaced by a
    // new one; the old pairs stop working.
    INT_OR_400(service_id, body, "service", 0);
    if (!services_.count(service_id)) return ServiceNotFound();
    // Only devices that held an unrevoked pair before this call get a new pair. Keys from the
    // service config are not touched.
    std::set<int64_t> devices;
    for (const KeyPair& k : keys_) {
      if (k.service_id == service_id && !k.revoked) devices.insert(k.device_id);
    }
    RevokeKeys(service_id, std::nullopt);
    for (int64_t d : devices) IssueKey(d, service_id);
    return Ok(Json{{"keys", KeysJson()}});
  }
  if (route == "fail") {
    // {"count": N, "mode": "status"|"cut"|"oversize"|"pass", "status": S, "body": "...",
    //  "content_type": "...", "bytes": B, "method": "POST", "path": "services/7/key",
    //  "stall_ms": T, "apply": true}; count 0 clears pending failures. Only
    // requests of the method and with the path part given are failed; "apply"
    // lets the request take effect before its reply fails; "pass" answers
    // normally after the stall.
    INT_OR_400(count, body, "count", 1);
    TEXT_OR_400(mode, body, "mode");
    TEXT_OR_400(method, body, "method");
    TEXT_OR_400(path, body, "path");
    INT_OR_400(stall_ms, body, "stall_ms", 0);
    bool apply = false;
    if (body.contains("apply")) {
      if (!body["apply"].is_boolean())
        return BadRequest("\"apply\" alanı doğru/yanlış değeri olmalı.");
      apply = body["apply"].get<bool>();
    }
    // This stall check runs before the remaining fields are parsed, so an error in those fields is
    // reported only after it passes.
    if (stall_ms < 0 || stall_ms > 600000) {
      return BadRequest("\"stall_ms\" 0 ile 600000 arasında olmalı.");
    }
    INT_OR_400(status, body, "status", 500);
    INT_OR_400(bytes, body, "bytes", static_cast<int64_t>(kDefaultOversize));
    TEXT_OR_400(content_type, body, "content_type");
    Result<std::string> text = TextField(body, "body");
    if (text.failed()) return BadRequest(text.error().text());
    if (mode.empty()) mode = "status";
    if (mode != "status" && mode != "cut" && mode != "oversize" && mode != "pass") {
      return BadRequest("\"mode\" alanı \"status\", \"cut\", \"oversize\" ya da \"pass\" olmalı.");
    }
    if (count < 0 || count > 10000) return BadRequest("\"count\" 0 ile 10000 arasında olmalı.");
    if (status < 100 || status > 599) return BadRequest("\"status\" 100 ile 599 arasında olmalı.");
    if (bytes < 64 || bytes > 256 * 1024 * 1024) {
      return BadRequest("\"bytes\" 64 ile 268435456 arasında olmalı.");
    }
    // A count of 0 clears the queue and queues nothing; a positive count appends to any failures
    // already pending.
    if (count == 0) failures_.clear();
    Failure f;
    f.mode = mode;
    f.status = static_cast<int>(status);
    // A "body" member, even null, replaces the default text; null gives an empty body.
    f.body = body.contains("body") ? *text : StrCat("HTTP ", status, " (emulated failure)\n");
    f.content_type = content_type.empty() ? "text/plain" : content_type;
    f.bytes = static_cast<size_t>(bytes);
    f.method = method;
    f.path = path;
    f.stall = std::chrono::milliseconds(stall_ms);
    f.apply = apply;
    for (int64_t i = 0; i < count; ++i) failures_.push_back(f);
    return Ok(Json{{"pending", failures_.size()}});
  }
  if (route == "clock") {
    // {"advance": seconds}
    INT_OR_400(advance, body, "advance", 0);
    // The upper bound is 3,153,600,000 seconds. Negative values are refused, so emulated time
    // never moves backwards.
    if (advance < 0 || advance > 100LL * 365 * 24 * 3600) {
      return BadRequest("\"advance\" 0 ile 100 yıl arasında saniye olmalı.");
    }
    clock_offset_seconds_ += advance;
    return Ok(Json{{"now", Now().Rfc3339Utc()}});
  }
  if (route == "service") {
    // {"id": N, "add"?: true, "delete"?: true, "owner"?, "name"?, "status"?,
    //  "used"? (int or null), "quota"?, "key_mode"?, "escrow"? (text or null),
    //  "endpoint"?, "region"?, "bucket"?, "prefix"?}
    INT_OR_400(id, body, "id", 0);
    // "add" and "delete" count only when they equal JSON true.
    const bool add = body.contains("add") && body["add"] == true;
    const bool remove = body.contains("delete") && body["delete"] == true;
    if (add) {
      // After adding, the edits below also apply to the new service, so one call can create a
      // service and set its fields.
      if (id <= 0 || services_.count(id)) {
        return BadRequest("Yeni hizmetin \"id\" alanı kullanılmamış pozitif bir sayı olmalı.");
      }
      TEXT_OR_400(owner, body, "owner");
      // The owner must be a configured account's e-mail, compared case-insensitively.
      if (!FindAccount(Lower(owner))) return BadRequest("\"owner\" bir hesabın e-postası olmalı.");
      ServiceConfig fresh;
      fresh.id = id;
      fresh.owner = owner;
      services_[id] = ServiceState{fresh};
    }
    auto it = services_.find(id);
    if (it == services_.end()) return ServiceNotFound();
    if (remove) {
      RevokeKeys(id, std::nullopt);
      // Removes this service's attachments for every device. Its revoked pairs stay in keys_, and
      // KeysJson lists them as revoked.
      for (auto a = attachments_.begin(); a != attachments_.end();) {
        a = a->second == id ? attachments_.erase(a) : std::next(a);
      }
      services_.erase(it);
      return Ok();
    }
    ServiceConfig& s = it->second.config;
    // Each text field changes only when present, and a null value sets it to "".
    for (auto [key, field] : {std::pair<const char*, std::string*>{"name", &s.name},
                              {"endpoint", &s.endpoint},
                              {"region", &s.region},
                              {"bucket", &s.bucket},
                              {"prefix", &s.prefix}}) {
      if (body.contains(key)) {
        TEXT_OR_400(value, body, key);
        *field = value;
      }
    }
    if (body.contains("status")) {
      TEXT_OR_400(status, body, "status");
      s.status = status;
    }
    if (body.contains("used")) {
      if (body["used"].is_null()) {
        s.used.reset();
      } else {
        INT_OR_400(used, body, "used", 0);
        s.used = used;
      }
    }
    if (body.contains("quota")) {
      INT_OR_400(quota, body, "quota", 0);
      s.quota = quota;
    }
    if (body.contains("key_mode")) {
      TEXT_OR_400(key_mode, body, "key_mode");
      s.key_mode = key_mode;
    }
    // Editing escrow here adds no entry to escrow_history_.
    if (body.contains("escrow")) {
      if (body["escrow"].is_null()) {
        s.escrow.reset();
      } else {
        TEXT_OR_400(escrow, body, "escrow");
        s.escrow = escrow;
      }
    }
    return Ok();
  }
  if (route == "latest") {
    // {"latest": null or a release record}
    Json latest = body.contains("latest") ? body["latest"] : Json(nullptr);
    Error bad = CheckLatest(latest, "latest");
    if (bad.failed()) return BadRequest(bad.text());
    latest_ = std::move(latest);
    return Ok();
  }
  return NotFoundRoute();
}

Json Panel::StateJson() const {
  Json accounts = Json::array();
  for (const AccountConfig& a : config_.accounts) {
    // recovery_left is the configured recovery codes minus those used for this lowercased e-mail.
    auto used = used_recovery_.find(Lower(a.email));
    size_t used_count = used == used_recovery_.end() ? 0 : used->second.size();
    accounts.push_back(Json{{"email", a.email},
                            {"name", a.name},
                            {"second_factor", a.otp.has_value()},
                            {"recovery_left", a.recovery.size() - used_count}});
  }
  Json devices = Json::array();
  for (const Device& d : devices_) {
    int active = 0;
    for (const auto& [token, s] : sessions_) {
      if (s.device_id == d.id && s.active) ++active;
    }
    devices.push_back(
        Json{{"id", d.id},
             {"email", d.email},
             {"name", d.name},
             {"platform", d.platform},
             {"app_version", d.app_version},
             {"last_login", d.last_login.IsZero() ? "" : d.last_login.Rfc3339Utc()},
             {"last_heartbeat", d.last_heartbeat.IsZero() ? "" : d.last_heartbeat.Rfc3339Utc()},
             {"heartbeats", d.heartbeats},
             {"active_sessions", active}});
  }
  // Tokens are never shown; tests compare their digests.
  Json sessions = Json::array();
  for (const auto& [token, s] : sessions_) {
    sessions.push_back(
        Json{{"device_id", s.device_id}, {"active", s.active}, {"token_sha256", Sha256Hex(token)}});
  }
  Json challenges = Json::array();
  for (const auto& [id, c] : challenges_) {
    challenges.push_back(Json{{"email", c.email},
                              {"device_name", c.device_name},
                              {"expires", c.expires.Rfc3339Utc()},
                              {"expired", Now() >= c.expires}});
  }
  Json attachments = Json::array();
  for (const auto& [device, service] : attachments_) {
    attachments.push_back(Json{{"device_id", device}, {"service_id", service}});
  }
  Json services = Json::array();
  for (const auto& [id, st] : services_) {
    const ServiceConfig& s = st.config;
    services.push_back(Json{{"id", s.id},
                            {"owner", s.owner},
                            {"status", s.status},
                            {"key_mode", s.key_mode},
                            {"escrow", s.escrow ? Json(*s.escrow) : Json(nullptr)},
                            {"used", s.used ? Json(*s.used) : Json(nullptr)},
                            {"quota", s.quota}});
  }
  // Escrowed passwords only as digests, like tokens.
  Json escrow_history = Json::array();
  for (const EscrowEvent& e : escrow_history_) {
    escrow_history.push_back(Json{{"device_id", e.device_id},
                                  {"service_id", e.service_id},
                                  {"mode", e.mode},
                                  {"password_sha256", e.password_sha256}});
  }
  Json requests = Json::array();
  // The request log is copied oldest first.
  for (const Json& r : requests_) requests.push_back(r);
  Json out = Json::object();
  out["now"] = Now().Rfc3339Utc();
  out["accounts"] = std::move(accounts);
  out["devices"] = std::move(devices);
  out["sessions"] = std::move(sessions);
  out["challenges"] = std::move(challenges);
  out["attachments"] = std::move(attachments);
  out["services"] = std::move(services);
  out["escrow_history"] = std::move(escrow_history);
  out["latest"] = latest_;
  out["pending_failures"] = failures_.size();
  out["requests"] = std::move(requests);
  return out;
}

}  // namespace velmora::emulator
